/*
 * Writes a built JsonDocument back out as compact or pretty JSON text without recursion. In the
 * document's flat node array a container node is followed by its subtree, and its `a` field holds
 * the index just past that subtree. run walks it with a stack of Frames, one per open container,
 * each holding the next child index and that end index. write_value prints a scalar at once; for a
 * non-empty container it prints the opening bracket and pushes a Frame for run to walk. Text
 * builds up in the caller's string and, when a drain is given, is handed to it in batches of at
 * least 64 KiB.
 */
#include <bit>
#include <charconv>
#include <functional>
#include <string>
#include <vector>

#include "json_node.hpp"
#include "rova_rudo/json_value.hpp"

namespace rova_rudo {

using namespace json_detail;

class JsonDocWriter {
public:
    // Only references are stored, so the document, the output string and both callbacks must
    // outlive the writer.
    JsonDocWriter(const JsonDocument& d, JsonStyle style, std::string& out,
                  const std::function<void(std::string&)>& drain, const std::function<bool()>& stop)
        : d_(d), pretty_(style == JsonStyle::Pretty), out_(out), drain_(drain), stop_(stop) {}

    void run() {
        write_value(0);
        while (!stack_.empty()) {
            Frame& f = stack_.back();
            // A frame is finished once next reaches its end index. is_object is copied first
            // because pop_back invalidates f. After the pop, stack_.size() is the closed
            // container's own depth, so a top-level container closes on a bare newline.
            if (f.next >= f.end) {
                bool is_object = f.is_object;
                stack_.pop_back();
                if (pretty_) newline_indent(stack_.size());
                out_ += is_object ? '}' : ']';
                continue;
            }
            std::uint64_t value;
            if (f.is_object) {
                const Node& key = d_.nodes_[f.next];
                value = f.next + 1;
                // The next member follows the original value's subtree even when the redirect
                // below supplies a later value, so `after` is taken before that lookup.
                std::uint64_t after = subtree_end(value);
                // A hidden repeated key writes nothing and leaves `first` as it was, so the next
                // shown member still gets no leading comma.
                if (key.b & kSkipFlag) {
                    f.next = after;
                    continue;
                }
                separator(f);
                write_json_string(out_, text_of(key));
                out_ += pretty_ ? ": " : ":";
                // redirect_ is keyed by the key node's index, so the lookup has to use f.next
                // before it moves on; the mapped index is a later duplicate's value node.
                if (!d_.redirect_.empty()) {
                    if (auto it = d_.redirect_.find(f.next); it != d_.redirect_.end()) value = it->second;
                }
                f.next = after;
            } else {
                value = f.next;
                f.next = subtree_end(value);
                separator(f);
            }
            write_value(value);  // may push a frame: `f` is not used after this
            // Draining happens only between values, and stop is asked only after a drain; with no
            // drain the walk runs to the end.
            if (drain_ && out_.size() >= (std::size_t{1} << 16)) {
                drain_(out_);
                if (stop_ && stop_()) return;
            }
        }
    }

private:
    struct Frame {
        std::uint64_t next;
        std::uint64_t end;
        bool is_object;
        bool first;
    };

    std::string_view text_of(const Node& n) const {
        std::string_view base = (n.b & kDecodedFlag) ? std::string_view(d_.arena_) : d_.source_;
        return base.substr(n.a, payload(n));
    }
    std::uint64_t subtree_end(std::uint64_t i) const {
        const Node& n = d_.nodes_[i];
        return is_container(kind_of(n)) ? n.a : i + 1;
    }
    // kBreak + 1 starts at the newline, so depth 2 appends a newline and four spaces.
    void newline_indent(std::size_t depth) { out_.append(kBreak.data() + 1, 1 + depth * 2); }
    void separator(Frame& f) {
        if (pretty_) {
            // stack_.size() already counts this child's own frame, so children sit one level
            // deeper than their brackets. With two frames open, a first child gets a newline and
            // four spaces, and a later child gets ",\n" and four spaces.
            std::size_t skip = f.first ? 1 : 0;
            out_.append(kBreak.data() + skip, 2 - skip + stack_.size() * 2);
        } else if (!f.first) {
            out_ += ',';
        }
        f.first = false;
    }

    void write_value(std::uint64_t i) {
        const Node& n = d_.nodes_[i];
        char buf[32];
        switch (kind_of(n)) {
            case Kind::Null: out_ += "null"; break;
            case Kind::Bool: out_ += n.a ? "true" : "false"; break;
            case Kind::UInt: {
                auto r = std::to_chars(buf, buf + sizeof buf, n.a);
                out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
                break;
            }
            case Kind::Int: {
                // An Int node keeps the signed value's bits in `a`; the cast reads them back.
                auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(n.a));
                out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
                break;
            }
            case Kind::Float:
                // A number that no double holds exactly is copied from the source text.
                if (n.b & kAsWrittenFlag) {
                    out_ += d_.source_.substr(n.a, payload(n));
                } else {
                    write_json_double(out_, std::bit_cast<double>(n.a));
                }
                break;
            case Kind::String:
                if (n.b & kDecodedFlag) {
                    write_json_string(out_, text_of(n));
                } else {
                    // Undecoded text holds no quote, backslash or control byte.
                    out_ += '"';
                    out_ += text_of(n);
                    out_ += '"';
                }
                break;
            case Kind::Array:
            case Kind::Object: {
                bool is_object = kind_of(n) == Kind::Object;
                out_ += is_object ? '{' : '[';
                // An empty container closes at once as "{}" or "[]" and pushes no frame, so every
                // frame has at least one child node.
                if (payload(n) == 0) {
                    out_ += is_object ? '}' : ']';
                } else {
                    stack_.push_back(Frame{i + 1, n.a, is_object, true});
                }
                break;
            }
        }
    }

    const JsonDocument& d_;
    bool pretty_;
    std::string& out_;
    const std::function<void(std::string&)>& drain_;
    const std::function<bool()>& stop_;
    std::vector<Frame> stack_;
};

void write_json(const JsonDocument& doc, JsonStyle style, std::string& out,
                const std::function<void(std::string&)>& drain, const std::function<bool()>& stop) {
    JsonDocWriter w(doc, style, out, drain, stop);
    w.run();
}

}  // namespace rova_rudo

/*
 * Strips whitespace outside strings from JSON containers, buffers all output in an 8 KiB writer,
 * and formats search matches for printing. A match enters at emit_search_match, which drops a
 * repeat of the previous path, minifies containers, optionally cuts values, and builds a plain,
 * JSON Lines or JSON record. Every record byte passes through write_capped, which enforces
 * max_output before the bytes reach BufferedWriter. The writer copies small writes into its buffer
 * and drains to a descriptor or a capture string when it fills, widening a pipe once on its first
 * overflow. The first write failure other than a closed pipe is kept process-wide, for main to
 * turn into exit 3.
 */
#include "cli/emitter.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/io.hpp"
#include "platform/utf8.hpp"
#include "rova_rudo/json_value.hpp"
#include "rova_rudo/util.hpp"
#include "tape_parser/simd.hpp"

namespace cli {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

namespace detail {

// A quote opens a string and the next unescaped one closes it; in a string a
// backslash keeps the byte after it, outside one it is a byte like any other.
std::uint64_t kept_bytes_in_turn(const char* b, StringState& st) {
    // Bit i set means byte i is kept; only whitespace outside a string leaves its bit clear. For a
    // block starting `{ "a b" }`, bytes 1 and 7 are dropped and the space at 4 is kept.
    std::uint64_t kept = 0;
    for (unsigned i = 0; i < 64; ++i) {
        const char c = b[i];
        if (st.in_string) {
            // The byte after a backslash is taken whole, so an escaped quote neither closes the
            // string nor starts another escape.
            if (st.escaped) st.escaped = false;
            else if (c == '\\') st.escaped = true;
            else if (c == '"') st.in_string = false;
        } else if (c == '"') {
            st.in_string = true;
        } else if (is_space(c)) {
            // continue skips the bit set below, so this is the only case that drops a byte.
            continue;
        }
        kept |= std::uint64_t{1} << i;
    }
    return kept;
}

// The string masks hold when every backslash is inside a string; when one is
// not (invalid JSON), the block is taken in turn.
std::uint64_t kept_bytes(const char* b, StringState& st) {
    namespace simd = tape_parser::simd;
    const auto block = simd::Block64::load(b);
    const std::uint64_t backslash = block.eq('\\');
    const std::uint64_t quote = block.eq('"');
    const std::uint64_t space = simd::whitespace_mask64(b);
    // With no quote or backslash, the block keeps the string state it began in. Inside a string
    // every byte is kept, outside only non-whitespace, and an escape carried in ends at byte 0.
    if ((backslash | quote) == 0) {
        st.escaped = false;
        return st.in_string ? ~std::uint64_t{0} : ~space;
    }
    // carry starts as the escape state handed in; st.escaped takes its updated value for the next
    // block below.
    bool carry = st.escaped;
    const std::uint64_t escaped = simd::escaped_bytes(backslash, carry);
    // Escaped quotes are removed first, so only real quotes toggle the in-string mask, which
    // begins from the block's entry state.
    const std::uint64_t inside = simd::in_string_mask(quote & ~escaped, st.in_string);
    // The masks assume every backslash escapes inside a string. st is still unchanged at this
    // point, so the scalar walk restarts from the block's true entry state.
    if ((backslash & ~inside) != 0) return kept_bytes_in_turn(b, st);
    // Bit 63 of the mask says whether the block ends inside a string, which is where the next
    // block starts.
    st.in_string = inside >> 63 != 0;
    st.escaped = carry;
    // Dropped bytes are exactly the whitespace outside strings.
    return ~(space & ~inside);
}

}  // namespace detail

void for_each_minified_run(std::string_view text, const std::function<void(std::string_view)>& run) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t start = 0;  // where the current run began
    detail::StringState st;
    char tail[64];
    for (std::size_t at = 0; at < n; at += 64) {
        const char* b = p + at;
        std::uint64_t dropped;
        // Full blocks are read in place; a short last block is copied first, so the 64-byte load
        // never reads past the text.
        if (n - at >= 64) {
            dropped = ~detail::kept_bytes(b, st);
        } else {
            // The last bytes, padded with whitespace that is never written.
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, b, n - at);
            // Bits from n - at upward are cleared, so the padding neither counts as dropped nor
            // splits a run. With 10 trailing bytes, only bits 0 to 9 can be dropped.
            dropped = ~detail::kept_bytes(tail, st) & _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n - at));
        }
        // Each run of dropped bytes ends the run before it.
        while (dropped != 0) {
            // from is the first byte of a dropped stretch, so the kept bytes since start end
            // there; an empty run is not passed on.
            const unsigned from = tape_parser::simd::first_bit(dropped);
            if (at + from > start) run(text.substr(start, at + from - start));
            const std::uint64_t kept_after = ~dropped & (~std::uint64_t{0} << from);
            // to is the first kept byte after the stretch. It is 64 when the stretch reaches the
            // block's end, and start then lands on the next block's first byte.
            const unsigned to = kept_after == 0 ? 64 : tape_parser::simd::first_bit(kept_after);
            start = at + to;
            // Clearing the bits below to leaves only later dropped stretches. The to == 64 case
            // avoids a shift by 64, which C++ leaves undefined.
            dropped &= to == 64 ? 0 : ~std::uint64_t{0} << to;
        }
        // A run that has reached kMinifiedRunBytes is cut at a block boundary so the caller keeps
        // pace with the input; the last block is left to the final call.
        if (at + 64 - start >= kMinifiedRunBytes && at + 64 < n) {
            run(text.substr(start, at + 64 - start));
            start = at + 64;
        }
    }
    // Text that is empty or ends in dropped bytes has start == n here, so no empty run is passed.
    if (start < n) run(text.substr(start));
}

using rova_rudo::EmitMode;
using rova_rudo::MatchShape;
using rova_rudo::ScalarKind;

// ---------------------------------------------------------------- writer

namespace {
// Shared by every writer and thread; holds only the first failure worth reporting, or 0.
std::atomic<int> g_output_write_error{0};
}  // namespace

int output_write_error() { return g_output_write_error.load(); }

void note_output_failure(int err) {
    int expected = 0;
    // The exchange succeeds only while nothing is stored, so later failures never replace the
    // first.
    if (err != EPIPE) g_output_write_error.compare_exchange_strong(expected, err);
}

BufferedWriter::BufferedWriter(int fd) : fd_(fd) {}
BufferedWriter::BufferedWriter(std::string* capture) : capture_(capture) {}
// A writer going out of scope still delivers its buffered bytes, unless an earlier failure set fd_
// to -1.
BufferedWriter::~BufferedWriter() { flush(); }

void BufferedWriter::drain(const char* p, std::size_t n) {
    if (capture_) {
        capture_->append(p, n);
        return;
    }
    // write may take only part of the bytes, so the loop continues until all of them are taken.
    while (n > 0 && fd_ >= 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // Standard output handed over in non-blocking mode (a pipe
                // whose other user set it), full for now: wait for room, as a
                // blocking write would.
                if (platform::wait_until_ready(fd_, true)) continue;
            }
            // The rest is dropped; a full disk (not a closed pipe) is reported
            // when the command ends, so it cannot pass for success.
            note_output_failure(errno);
            // With fd_ at -1, every later drain does nothing; failed_ is what the long loops poll
            // to stop their work.
            fd_ = -1;
            failed_ = true;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void BufferedWriter::flush_full() {
    // Widening happens at most once per writer, the first time output overflows the buffer. A
    // capture writer has fd_ -1 and never widens.
    if (!widened_ && fd_ >= 0) {
        widened_ = true;
        platform::widen_pipe(fd_);
    }
    flush();
}

void BufferedWriter::write_past_end(std::string_view bytes) {
    flush_full();
    // A write at least a buffer long bypasses the buffer; a smaller one refills the now empty
    // buffer. With 8000 bytes used, a 500-byte write flushes the 8000 and copies the 500.
    if (bytes.size() >= kCapacity) {
        drain(bytes.data(), bytes.size());
    } else {
        std::memcpy(buf_, bytes.data(), bytes.size());
        used_ = bytes.size();
    }
}

void BufferedWriter::flush() {
    if (used_ == 0) return;
    drain(buf_, used_);
    // used_ is reset even after a failed drain, so dropped bytes are never retried.
    used_ = 0;
}

// ---------------------------------------------------------------- text helpers

namespace {

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[1;31m";
constexpr std::string_view kReset = "\x1b[0m";

// Appends `s` as a JSON string, each ill-formed UTF-8 subsequence first
// replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view s) {
    // Valid text is escaped directly; only invalid text pays for a repaired copy.
    if (platform::is_valid_utf8(s)) {
        rova_rudo::write_json_string(out, s);
        return;
    }
    std::string fixed;
    fixed.reserve(s.size() + 8);
    platform::append_replacing_invalid_sequences(fixed, s);
    rova_rudo::write_json_string(out, fixed);
}

bool is_container(MatchShape s) { return s == MatchShape::Object || s == MatchShape::Array; }

// The preview: up to 80 bytes around the match, on whole characters when the
// text is UTF-8, marked with an ellipsis where text was left out.
std::string make_preview(std::string_view text, std::optional<std::uint64_t> offset, ScalarKind kind) {
    const std::size_t n = text.size();
    std::size_t start = 0, end = n;
    // A text of 80 bytes or fewer is shown whole.
    if (n > 80) {
        // A match at offset 25 or later gets a window from 24 bytes before it to 56 bytes after.
        // Offset 100 in a 300-byte text gives bytes 76 to 156; a window past the end slides back
        // to the last 80 bytes.
        if (offset && *offset >= 25) {
            start = static_cast<std::size_t>(*offset - 24);
            end = static_cast<std::size_t>(*offset + 56);
            if (*offset + 56 > n || end < start) {
                start = n - 80;
                end = n;
            }
        } else {
            // A match before byte 25, or one with no offset, shows the first 80 bytes.
            start = 0;
            end = 80;
        }
        // In valid UTF-8, start moves forward and end moves back to character boundaries, so the
        // window may lose a few bytes. Invalid text keeps the raw byte window.
        if (platform::is_valid_utf8(text)) {
            while (start < n && platform::is_utf8_continuation(static_cast<unsigned char>(text[start]))) ++start;
            while (end < n && end > start && platform::is_utf8_continuation(static_cast<unsigned char>(text[end])))
                --end;
        }
        // If moving start forward passed end, the window is empty.
        if (end < start) end = start;
    }
    std::string p;
    p.reserve(end - start + 8);
    // The quotes of a string scalar go outside the ellipsis marks.
    if (kind == ScalarKind::String) p += '"';
    if (start != 0) p += rova_rudo::kEllipsis;
    // The window's bytes themselves become UTF-8 when the whole preview is
    // escaped as a JSON string; the marks are valid already.
    p.append(text.substr(start, end - start));
    if (end < n) p += rova_rudo::kEllipsis;
    if (kind == ScalarKind::String) p += '"';
    return p;
}

}  // namespace

// ---------------------------------------------------------------- emitter

ResultEmitter::ResultEmitter(BufferedWriter& w, EmitterSettings settings) : settings_(std::move(settings)), writer_(w) {
    record_buffer_.reserve(256);
    minify_buffer_.reserve(256);
}

void ResultEmitter::begin_output() {
    // With count_only the total is the only output, so no opening bracket is written.
    if (settings_.format == OutputFormat::Json && !settings_.count_only) writer_.put('[');
}

void ResultEmitter::begin_file(std::string name) {
    // Forgetting the last path lets a new file's first match be reported even when its path equals
    // the previous file's last.
    reported_path_.clear();
    file_prefix_ = std::move(name);
}

void ResultEmitter::end_output() {
    if (settings_.count_only) {
        // The total excludes repeats, which emit_search_match drops before counting.
        writer_.write(std::to_string(match_count_));
        writer_.put('\n');
    } else if (settings_.format == OutputFormat::Json) {
        writer_.write("]\n");
    }
    writer_.flush();
}

bool ResultEmitter::cap_reached() const {
    // truncated_ covers a record the cap already cut; the byte test covers a cap that the last
    // write met exactly.
    return truncated_ || (settings_.max_output && bytes_written_ >= *settings_.max_output);
}

void ResultEmitter::write_highlighted_path(std::string_view path) {
    // write_plain calls this only with a non-empty term, so term[0] exists.
    const std::string& term = *settings_.highlight;
    const char first = term[0];
    const char first_up = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 32) : first;
    // A path containing neither case of the term's first letter cannot hold the term, so it is
    // written unchanged.
    if (path.find(first) == std::string_view::npos && path.find(first_up) == std::string_view::npos) {
        write_capped(path);
        write_capped("\n");
        return;
    }
    std::string buf;
    buf.reserve(path.size() + 16);
    std::size_t i = 0;
    while (i < path.size()) {
        const char c = path[i];
        // Separators are copied as they are, so a term can match only within one segment.
        if (c == '.' || c == '[' || c == ']') {
            buf += c;
            ++i;
            continue;
        }
        std::size_t j = i;
        bool digits = true;
        while (j < path.size() && path[j] != '.' && path[j] != '[' && path[j] != ']') {
            if (path[j] < '0' || path[j] > '9') digits = false;
            ++j;
        }
        const std::string_view seg = path.substr(i, j - i);
        // All-digit segments are never highlighted: in .a[12].b the 12 stays plain even for the
        // term "1".
        if (digits) buf += seg;
        else highlight_ascii_ci(buf, seg, term);
        i = j;
    }
    buf += '\n';
    // The whole line, escape sequences included, counts against max_output.
    write_capped(buf);
}

void highlight_ascii_ci(std::string& out, std::string_view text, std::string_view term) {
    const std::size_t n = text.size(), m = term.size();
    // A term longer than the text, or an empty term, cannot match, so the text is copied whole.
    if (n < m || m == 0) {
        out += text;
        return;
    }
    std::size_t i = 0;
    while (i + m <= n) {
        bool eq = true;
        for (std::size_t k = 0; k < m; ++k) {
            // Only the text is folded, since the term is lower case already: "ABC" matches "abc".
            if (platform::ascii_lower(text[i + k]) != term[k]) {
                eq = false;
                break;
            }
        }
        if (eq) {
            out += kRed;
            out += text.substr(i, m);
            out += kReset;
            // Skipping past a match keeps occurrences apart: "aa" is marked twice in "aaaa", not
            // three times.
            i += m;
        } else {
            out += text[i];
            ++i;
        }
    }
    // The fewer than m bytes left cannot hold the term and are copied plain.
    out += text.substr(i);
}

void ResultEmitter::write_capped(std::string_view bytes) {
    // After a cut, every later write is dropped, so nothing follows the cut record.
    if (truncated_) return;
    if (!settings_.max_output) {
        writer_.write(bytes);
        bytes_written_ += bytes.size();
        return;
    }
    if (bytes_written_ >= *settings_.max_output) {
        truncated_ = true;
        return;
    }
    const std::uint64_t remaining = *settings_.max_output - bytes_written_;
    // Only what fits is written. With a cap of 100, 95 bytes written and a 10-byte record, 5 bytes
    // go out and truncated_ is set.
    const std::size_t n = remaining < bytes.size() ? static_cast<std::size_t>(remaining) : bytes.size();
    writer_.write(bytes.substr(0, n));
    bytes_written_ += n;
    if (remaining < bytes.size()) truncated_ = true;
}

void ResultEmitter::write_plain(std::string_view path, std::string_view text, ScalarKind kind, MatchShape shape) {
    // Assignment mode turns a container into one line per leaf. The lines are built before the
    // prefix, so an empty container writes nothing at all.
    const bool flattened = settings_.emit == EmitMode::Assignment && is_container(shape);
    if (flattened) {
        rova_rudo::flatten_value(text, path, settings_.max_value_bytes, record_buffer_);
        // An empty container has no line for the prefix to stand before; a
        // prefix alone would run into the next record's line.
        if (record_buffer_.empty()) return;
    }
    // With several files, each record starts with "name:", coloured cyan when colour is on.
    if (file_prefix_) {
        if (settings_.color_on) {
            write_capped(kCyan);
            write_capped(*file_prefix_);
            write_capped(kReset);
            write_capped(kCyan);
            write_capped(":");
            write_capped(kReset);
        } else {
            write_capped(*file_prefix_);
            write_capped(":");
        }
    }
    if (flattened) {
        // The file prefix stands before only the first of the flattened lines.
        write_capped(record_buffer_);
        return;
    }
    // Only a string scalar is quoted; containers and other scalars are written bare.
    const bool string_scalar = kind == ScalarKind::String && !is_container(shape);
    switch (settings_.emit) {
        case EmitMode::Path:
            if (settings_.color_on && settings_.highlight && !settings_.highlight->empty()) {
                write_highlighted_path(path);
            } else {
                write_capped(path);
                write_capped("\n");
            }
            return;
        case EmitMode::Value: write_value_line(text, string_scalar && !settings_.raw); return;
        case EmitMode::Assignment:
            write_capped(path);
            write_capped(" = ");
            // Assignment keeps the quotes on strings even with raw.
            write_value_line(text, kind == ScalarKind::String);
            return;
        case EmitMode::Object:
        case EmitMode::Parent: write_value_line(text, false); return;
    }
}

void ResultEmitter::write_value_line(std::string_view text, bool quoted) {
    if (quoted) write_capped("\"");
    write_capped(text);
    if (quoted) write_capped("\"");
    write_capped("\n");
}

bool ResultEmitter::emit_search_match(std::string_view path, std::string_view text, ScalarKind kind, MatchShape shape,
                                      std::optional<std::uint64_t> offset) {
    // 1. A key and its value, or several hits in one string, share a path.
    const EmitMode mode = settings_.emit;
    // Only keys and scalars in path, value and assignment modes are checked for a repeat. A repeat
    // is neither counted nor a reason to stop.
    if (!is_container(shape) && (mode == EmitMode::Path || mode == EmitMode::Value || mode == EmitMode::Assignment) &&
        reported_path_.repeats(path))
        return false;
    ++match_count_;
    // Counting still records the path, so repeats stay uncounted, and the cap never stops a count.
    if (settings_.count_only) {
        reported_path_.record(path);
        return false;
    }
    // This match is already counted even though nothing more is written; a failed writer also
    // stops the search.
    if (cap_reached() || writer_.failed()) return true;

    // Containers are minified in every mode but assignment, whose flattening reads the text as it
    // came.
    if (is_container(shape) && settings_.emit != EmitMode::Assignment) {
        minify_buffer_.clear();
        for_each_minified_run(text, [this](std::string_view run) { minify_buffer_ += run; });
        // text now views minify_buffer_, which must stay untouched until the record is written.
        text = minify_buffer_;
    }
    // A container written as assignments is flattened first and each leaf cut on its own; cutting
    // the container's text first would drop the leaves past the cut.
    const bool flattened = is_container(shape) && settings_.emit == EmitMode::Assignment &&
                           (settings_.format == OutputFormat::Plain || !settings_.envelope);
    std::optional<std::string> cut;
    if (settings_.max_value_bytes && !flattened) {
        // A result comes back only when something was cut, so uncut text stays a view of its
        // source.
        cut = rova_rudo::truncate_with_ellipsis(text, *settings_.max_value_bytes);
        if (cut) text = *cut;
    }

    if (settings_.format == OutputFormat::Plain) {
        write_plain(path, text, kind, shape);
    } else if (flattened) {
        rova_rudo::flatten_value(text, path, settings_.max_value_bytes, record_buffer_);
        std::string line;
        line.reserve(256);
        std::string_view rest = record_buffer_;
        // Each flattened line becomes its own JSON string element or JSON Lines record; empty
        // lines are skipped.
        while (!rest.empty()) {
            const std::size_t nl = rest.find('\n');
            const std::string_view l = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (l.empty()) continue;
            line.clear();
            // first_json_element_ places commas across all matches and files, so the array stays
            // well-formed.
            if (settings_.format == OutputFormat::Json && !first_json_element_) line += ',';
            first_json_element_ = false;
            append_json_string(line, l);
            if (settings_.format == OutputFormat::JsonLines) line += '\n';
            // Each line meets the cap on its own, so the cap can fall between two lines of one
            // container.
            write_capped(line);
        }
    } else {
        if (settings_.format == OutputFormat::Json) {
            // The comma goes through write_capped, so it counts toward max_output.
            if (!first_json_element_) write_capped(",");
            first_json_element_ = false;
        }
        std::string& r = record_buffer_;
        r.clear();
        // An envelope is an object with file (when several are searched), path and preview, plus
        // the compact container under object or array.
        if (settings_.envelope) {
            r += '{';
            if (file_prefix_) {
                r += "\"file\":";
                append_json_string(r, *file_prefix_);
                r += ',';
            }
            r += "\"path\":";
            append_json_string(r, path);
            r += ",\"preview\":";
            append_json_string(r, make_preview(text, offset, kind));
            if (is_container(shape)) {
                r += shape == MatchShape::Object ? ",\"object\":" : ",\"array\":";
                // Text that reformat_json does not accept is embedded as a JSON string, so the
                // record stays valid JSON.
                if (!rova_rudo::reformat_json(text, rova_rudo::JsonStyle::Compact, r)) append_json_string(r, text);
            }
            r += '}';
        } else {
            switch (settings_.emit) {
                case EmitMode::Path: append_json_string(r, path); break;
                case EmitMode::Value:
                    // A string scalar's text is put between quotes as given, without
                    // append_json_string.
                    if (kind == ScalarKind::String && !is_container(shape)) {
                        r += '"';
                        r += text;
                        r += '"';
                    } else {
                        r += text;
                    }
                    break;
                // The plain "path = value" line is emitted as one JSON string: .a = "x" becomes
                // ".a = \"x\"".
                case EmitMode::Assignment: {
                    std::string content;
                    content.reserve(path.size() + text.size() + 5);
                    content += path;
                    content += " = ";
                    if (kind == ScalarKind::String) content += '"';
                    content += text;
                    if (kind == ScalarKind::String) content += '"';
                    append_json_string(r, content);
                    break;
                }
                case EmitMode::Object:
                case EmitMode::Parent: r += text; break;
            }
        }
        // Only JSON Lines ends each record with a line feed; JSON output stays on one line until
        // end_output.
        if (settings_.format == OutputFormat::JsonLines) r += '\n';
        write_capped(r);
    }

    // Recorded only after a record was written; matches that return early at the cap never reach
    // here.
    reported_path_.record(path);
    // True stops the engine once this record has met or crossed the cap.
    return cap_reached();
}

}  // namespace cli

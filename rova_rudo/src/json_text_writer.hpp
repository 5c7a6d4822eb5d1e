// The writer that goes straight from checked text to its re-formatted
// output, without a document.
#pragma once

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json_node.hpp"
#include "json_number.hpp"
#include "json_string.hpp"
#include "rova_rudo/byte_search.hpp"
#include "rova_rudo/json_value.hpp"
#include "rova_rudo/parser.hpp"
#include "tape_parser/simd.hpp"

namespace rova_rudo::json_detail {

namespace simd = tape_parser::simd;

// Writes text that JsonStrictParser::check found valid and free of repeated
// keys, straight from its bytes in one forward pass: the same output as
// parsing it into a document and writing that, without the document.
class JsonTextWriter {
public:
    // The buffer output gathers in; one kept by the caller serves writer
    // after writer (fresh pages are slow to touch).
    using Buffer = std::unique_ptr<char[]>;

    JsonTextWriter(std::string_view text, JsonStyle style, std::string& out,
                   const std::function<void(std::string&)>& drain, const std::function<bool()>& stop)
        : JsonTextWriter(text, style, out, drain, stop, own_buf_) {}
    JsonTextWriter(std::string_view text, JsonStyle style, std::string& out,
                   const std::function<void(std::string&)>& drain, const std::function<bool()>& stop, Buffer& buf)
        : s_(text.data()),
          n_(text.size()),
          pretty_(style == JsonStyle::Pretty),
          out_(out),
          drain_(drain),
          stop_(stop),
          base_(buffer_in(buf)),
          o_(base_) {}

    void run() {
        skip_ws();
        if (write_value(0)) spill();
    }

    // For the elements of a top array written one at a time: the "[" (when
    // `bracket`; a writer of later elements leaves it out) and the array as
    // the one open container.
    void begin_elements(bool bracket) {
        if (bracket) put('[');
        depth_.assign(1, 0);
    }
    // With pos after the array's "[" or a comma: the separator (`first`:
    // none, as before the array's first element) and the element; pos ends
    // after it. False when `stop` ended the writing.
    bool element(std::size_t& pos, bool first) {
        pos_ = pos;
        member(first, false);
        if (!write_value(1)) return false;
        pos = pos_;
        return true;
    }
    // The "]" after the last element.
    void end_elements() {
        depth_.clear();
        if (pretty_) put_break(1, 1);
        put(']');
    }
    // Moves what is gathered to `out` and, with `to_drain`, on to the drain;
    // false when `stop` then says the reader is gone.
    bool hand_over(bool to_drain) {
        spill();
        if (!to_drain || !drain_) return true;
        drain_(out_);
        return !(stop_ && stop_());
    }

private:
    // Output gathers in a buffer of its own and goes to `out_` (and the
    // drain) once past kFlushAt bytes, tested after each value: a token's
    // bytes are copied into the buffer with one bound test, and the slack
    // lets most values that cross kFlushAt end in the buffer.
    static constexpr std::size_t kFlushAt = std::size_t{1} << 16;
    static constexpr std::size_t kSlack = 4096;
    static constexpr std::size_t kBufSize = kFlushAt + kSlack;

    // Writes the value at pos_ (whitespace skipped), inside the `base`
    // containers open in depth_; pos_ ends after it. False when `stop` ended
    // the writing.
    bool write_value(std::size_t base) {
        for (;;) {
            // A value starts at pos_ (whitespace skipped).
            const char c = s_[pos_];
            if (c == '{' || c == '[') {
                const bool is_object = c == '{';
                ++pos_;
                skip_ws();
                put(c);
                if (s_[pos_] == (is_object ? '}' : ']')) {
                    put(s_[pos_++]);
                } else {
                    depth_.push_back(is_object);
                    member(true, is_object);
                    continue;
                }
            } else if (c == '"') {
                write_string();
            } else if (c == 't' || c == 'n') {
                put(s_ + pos_, 4);
                pos_ += 4;
            } else if (c == 'f') {
                put(s_ + pos_, 5);
                pos_ += 5;
            } else {
                write_number();
            }
            if (static_cast<std::size_t>(o_ - base_) >= kFlushAt) {
                spill();
                if (drain_) {
                    drain_(out_);
                    if (stop_ && stop_()) return false;
                }
            }
            // After a value: close containers until a member follows.
            for (;;) {
                if (depth_.size() == base) return true;
                skip_ws();
                if (s_[pos_] == ',') {
                    ++pos_;
                    member(false, depth_.back());
                    break;
                }
                const bool is_object = depth_.back();
                depth_.pop_back();
                ++pos_;
                if (pretty_) put_break(1, 1 + depth_.size() * 2);
                put(is_object ? '}' : ']');
            }
        }
    }

    static char* buffer_in(Buffer& buf) {
        if (!buf) buf.reset(new char[kBufSize]);
        return buf.get();
    }
    std::size_t room() const { return static_cast<std::size_t>(base_ + kBufSize - o_); }
    void spill() {
        out_.append(base_, static_cast<std::size_t>(o_ - base_));
        o_ = base_;
    }
    // The token writers, inlined where they are called: most copy a few
    // bytes of a size known there.
    [[gnu::always_inline]] void put(char c) {
        if (room() == 0) spill();
        *o_++ = c;
    }
    [[gnu::always_inline]] void put(const char* p, std::size_t k) {
        if (k > room()) {
            spill();
            if (k > kBufSize) {
                out_.append(p, k);
                return;
            }
        }
        std::memcpy(o_, p, k);
        o_ += k;
    }
    // kBreak's bytes [from, from + k), copied 32 at a time (kBreak holds the
    // last block's tail).
    [[gnu::always_inline]] void put_break(std::size_t from, std::size_t k) {
        if (k + 32 > room()) spill();
        for (std::size_t i = 0; i < k; i += 32)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o_ + i),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kBreak.data() + from + i)));
        o_ += k;
    }
    void skip_ws() { pos_ = skip_whitespace(s_, n_, pos_); }
    // The separator before a member or element and, in an object, its key
    // and colon; leaves pos_ at the value. Inlined into the value loop, its
    // one hot caller.
    [[gnu::always_inline]] void member(bool first, bool is_object) {
        if (pretty_) {
            const std::size_t skip = first ? 1 : 0;
            put_break(skip, 2 - skip + depth_.size() * 2);
        } else if (!first) {
            put(',');
        }
        skip_ws();
        if (is_object) {
            write_string();
            skip_ws();
            ++pos_;  // the colon
            if (pretty_) put(": ", 2);
            else put(':');
            skip_ws();
        }
    }
    void write_string() {
        const std::size_t quote = pos_;
        std::size_t p = quote + 1;
        // Checked text holds no byte that needs an escape, and its escapes
        // other than \/ and \u are already in the writers' form: such a
        // string is written as it stands, quotes included.
        for (;;) {
            if (p + 32 <= n_) {
                const auto b = simd::Block32::load(s_ + p);
                const std::uint32_t m = b.eq('"') | b.eq('\\');
                if (m == 0) {
                    p += 32;
                    continue;
                }
                p += simd::first_bit(m);
            } else {
                while (s_[p] != '"' && s_[p] != '\\') ++p;
            }
            if (s_[p] == '"') break;
            if (s_[p + 1] == 'u' || s_[p + 1] == '/') return write_decoded_string(quote, p);
            p += 2;
        }
        const std::size_t k = p + 1 - quote;
        if (k <= 32 && quote + 32 <= n_ && room() >= 32) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o_),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s_ + quote)));
            o_ += k;
        } else {
            put(s_ + quote, k);
        }
        pos_ = p + 1;
    }
    // A string with a \u or \/ escape, the first at p: its body decoded,
    // then written in the writers' form.
    void write_decoded_string(std::size_t quote, std::size_t p) {
        const auto* u = reinterpret_cast<const unsigned char*>(s_);
        scratch_.clear();
        std::size_t q = quote + 1;
        while (q < p) {
            if (s_[q] == '\\') (void)decode_escape(u, n_, q, scratch_);
            else scratch_ += s_[q++];
        }
        while (s_[p] != '"') {
            if (s_[p] == '\\') {
                (void)decode_escape(u, n_, p, scratch_);
            } else {
                const std::size_t k = find_either_byte(std::string_view(s_ + p, n_ - p), '"', '\\');
                scratch_.append(s_ + p, k);
                p += k;
            }
        }
        pos_ = p + 1;
        escaped_.clear();
        write_json_string(escaped_, scratch_);
        put(escaped_.data(), escaped_.size());
    }
    void write_number() {
        const std::size_t start = pos_;
        bool integer = true;
        while (pos_ < n_) {
            const char c = s_[pos_];
            if (c >= '0' && c <= '9') {
            } else if (c == '.' || c == 'e' || c == 'E') {
                integer = false;
            } else if (c != '-' && c != '+') {
                break;
            }
            ++pos_;
        }
        const char* first = s_ + start;
        const char* last = s_ + pos_;
        const std::string_view text(first, pos_ - start);
        // An integer is written as it stands (within 64 bits it reads back
        // so; past them a double would drop digits); "-0" and the others go
        // through a double, as the reader stores them, unless the double
        // does not hold their value.
        if (integer && text != "-0") {
            put(first, text.size());
            return;
        }
        double d = 0;
        auto r = std::from_chars(first, last, d);
        if (r.ec == std::errc::result_out_of_range) d = std::strtod(std::string(text).c_str(), nullptr);
        const ShortestDecimal shortest = shortest_decimal(d);
        if (same_value(text, shortest)) {
            scratch_.clear();
            write_shortest(scratch_, shortest);
            put(scratch_.data(), scratch_.size());
        } else {
            put(first, text.size());
        }
    }

    const char* s_;
    std::size_t n_;
    std::size_t pos_ = 0;
    bool pretty_;
    std::string& out_;
    const std::function<void(std::string&)>& drain_;
    const std::function<bool()>& stop_;
    Buffer own_buf_;
    char* base_;                       // the buffer
    char* o_;                          // the end of the output in it
    std::vector<std::uint8_t> depth_;  // the open containers: object (1) or array (0)
    std::string scratch_;              // a decoded string body, or a number's digits
    std::string escaped_;
};

}  // namespace rova_rudo::json_detail

/*
 * Reads JSON strictly in one iterative pass, either building a JsonDocument or only checking the
 * text. walk_value drives both modes. It opens containers onto stack_ and reads scalars. After
 * each complete value it counts that value in the innermost container and expects a comma or the
 * container's closing bracket. When building, each value appends a node, a container's node is
 * patched at close with its subtree end and member count, and repeated keys are resolved so the
 * writer shows the last value at the first key's place. When checking, keys_ holds key hashes
 * instead of node indices, and a repeated key fails the check with repeated_key_ set.
 */
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "json_node.hpp"
#include "json_number.hpp"
#include "json_string.hpp"
#include "json_strict_parser.hpp"
#include "rova_rudo/byte_search.hpp"
#include "rova_rudo/fx_hash.hpp"

namespace rova_rudo {

using namespace json_detail;

// Leaves pos_ just past the closing quote. A built string node holds a source offset, or an arena
// offset plus kDecodedFlag when an escape was decoded. When checking, only a key leaves anything
// behind: its hash and its opening quote's position.
bool JsonStrictParser::parse_string(bool is_key) {
    // pos_ at the opening quote. Most strings are short ASCII without an
    // escape: their closing quote is the first special byte of the next 32.
    if (pos_ + 33 <= n_) {
        const std::size_t body = pos_ + 1;
        const std::size_t end = find_string_special(s_, body, body + 32);
        // If the window's first special byte is the closing quote, nothing in the string needs
        // decoding or UTF-8 checking. Otherwise the loop below reads the string again from its
        // start.
        if (end < body + 32 && s_[end] == '"') {
            if (!build_) {
                if (is_key) {
                    keys_.push_back(fx_hash_bytes({reinterpret_cast<const char*>(s_ + body), end - body}));
                    key_quotes_.push_back(pos_);
                }
            } else {
                doc_.nodes_.push_back(make_node(Kind::String, body, end - body));
            }
            pos_ = end + 1;
            return true;
        }
    }
    // copied_to marks how much raw text has already gone into the arena once decoding has begun.
    std::size_t start = ++pos_;
    bool decoded = false;
    std::size_t arena_start = doc_.arena_.size();
    std::size_t copied_to = start;  // raw bytes before this are in the arena (when decoded)
    for (;;) {
        pos_ = find_string_special(s_, pos_, n_);
        if (pos_ >= n_) return fail("EOF while parsing a string");
        unsigned char c = s_[pos_];
        if (c == '"') break;
        if (c >= 0x80) {
            // Text in other scripts: checked by blocks up to the next quote,
            // backslash or control byte, and what is left of the run (its
            // last bytes, or the fault to report) a character at a time.
            pos_ = skip_checked_text(s_, pos_, n_);
            // Bytes the block check leaves are walked one UTF-8 sequence at a time, so a malformed
            // sequence is reported where it starts.
            while (pos_ < n_ && s_[pos_] >= 0x80) {
                const platform::Utf8Step st = platform::utf8_step({reinterpret_cast<const char*>(s_), n_}, pos_);
                if (!st.well_formed) return fail("invalid unicode code point");
                pos_ += st.length;
            }
            continue;
        }
        if (c < 0x20) return fail("control character while parsing a string");
        // A backslash: from here on the text is decoded into the arena.
        if (!decoded) {
            decoded = true;
            copied_to = start;
        }
        // The raw run since the last escape is copied before each escape, and the final run is
        // copied at the closing quote.
        doc_.arena_.append(reinterpret_cast<const char*>(s_ + copied_to), pos_ - copied_to);
        // decode_escape advances pos_ past the escape; a non-empty result is the error message.
        if (std::string_view what = decode_escape(s_, n_, pos_, doc_.arena_); !what.empty()) return fail(what);
        copied_to = pos_;
    }
    // pos_ at the closing quote.
    if (!build_) {
        if (is_key) {
            // A decoded key is completed in the arena only long enough to hash it; the resize
            // below removes it, so checking leaves the arena as it was.
            if (decoded) doc_.arena_.append(reinterpret_cast<const char*>(s_ + copied_to), pos_ - copied_to);
            const std::string_view text =
                decoded ? std::string_view(doc_.arena_).substr(arena_start)
                        : std::string_view(reinterpret_cast<const char*>(s_ + start), pos_ - start);
            keys_.push_back(fx_hash_bytes(text));
            key_quotes_.push_back(start - 1);
        }
        doc_.arena_.resize(arena_start);
    } else if (decoded) {
        doc_.arena_.append(reinterpret_cast<const char*>(s_ + copied_to), pos_ - copied_to);
        doc_.nodes_.push_back(make_node(Kind::String, arena_start, doc_.arena_.size() - arena_start));
        doc_.nodes_.back().b |= kDecodedFlag;
    } else {
        doc_.nodes_.push_back(make_node(Kind::String, start, pos_ - start));
    }
    ++pos_;
    return true;
}

// Checks the JSON number grammar: no leading zero before further digits, and a digit after '.' and
// after the exponent sign.
bool JsonStrictParser::parse_number() {
    std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    auto digit_at = [&](std::size_t i) { return i < n_ && s_[i] >= '0' && s_[i] <= '9'; };
    if (!digit_at(pos_)) return fail("invalid number");
    if (s_[pos_] == '0') {
        ++pos_;
        if (digit_at(pos_)) return fail("invalid number");
    } else {
        while (digit_at(pos_)) ++pos_;
    }
    bool is_float = false;
    if (pos_ < n_ && s_[pos_] == '.') {
        ++pos_;
        if (!digit_at(pos_)) return fail("invalid number");
        while (digit_at(pos_)) ++pos_;
        is_float = true;
    }
    bool has_exponent = false;
    if (pos_ < n_ && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < n_ && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        if (!digit_at(pos_)) return fail("invalid number");
        while (digit_at(pos_)) ++pos_;
        is_float = true;
        has_exponent = true;
    }
    // Checking: only a number that could exceed the double range (an
    // exponent, or 300 characters and more) needs converting.
    if (!build_ && !has_exponent && pos_ - start < 300) return true;
    const char* first = reinterpret_cast<const char*>(s_ + start);
    const char* last = reinterpret_cast<const char*>(s_ + pos_);
    // An integer that overflows uint64 or int64 falls through to the double path and is kept as
    // written below.
    if (!is_float && build_) {
        if (!negative) {
            std::uint64_t v = 0;
            auto r = std::from_chars(first, last, v);
            if (r.ec == std::errc() && r.ptr == last) {
                doc_.nodes_.push_back(make_node(Kind::UInt, v, 0));
                return true;
            }
        } else if (pos_ - start != 2 || s_[start + 1] != '0') {  // "-0" is the double -0.0
            std::int64_t v = 0;
            auto r = std::from_chars(first, last, v);
            if (r.ec == std::errc() && r.ptr == last) {
                doc_.nodes_.push_back(make_node(Kind::Int, static_cast<std::uint64_t>(v), 0));
                return true;
            }
        }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // from_chars reports out of range for both overflow and underflow. strtod on a null-terminated
    // copy gives the rounded underflow value or an infinity, and an infinity fails with pos_ moved
    // back to the number's start.
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow rounds towards zero or a subnormal; overflow is an error.
        std::string copy(first, last);
        d = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != last) {
        return fail("invalid number");
    }
    if (std::isinf(d)) {
        pos_ = start;
        return fail("number out of range");
    }
    if (!build_) return true;
    // An integer past 64 bits, or a decimal no double holds exactly, keeps
    // its digits: the writer prints its text.
    const bool minus_zero = negative && pos_ - start == 2;  // "-0" is the double -0.0
    // "1e2" reads as 100, whose digits "1" with point 3 match the text, so its bits are stored and
    // it prints as 100.0. "0.10000000000000000001" has over 17 significant digits and keeps its
    // text. "-0" skips the integer path, matches zero, and is stored as -0.0.
    if ((!is_float && !minus_zero) || !same_value(std::string_view(first, pos_ - start), shortest_decimal(d))) {
        doc_.nodes_.push_back(make_node(Kind::Float, start, pos_ - start));
        doc_.nodes_.back().b |= kAsWrittenFlag;
    } else {
        doc_.nodes_.push_back(make_node(Kind::Float, std::bit_cast<std::uint64_t>(d), 0));
    }
    return true;
}

bool JsonStrictParser::parse_literal(std::string_view word, Kind kind, std::uint64_t value) {
    // The length test runs first, so memcmp compares only bytes inside the text.
    if (n_ - pos_ < word.size() || std::memcmp(s_ + pos_, word.data(), word.size()) != 0) return fail("expected ident");
    pos_ += word.size();
    if (build_) doc_.nodes_.push_back(make_node(kind, value, 0));
    return true;
}

bool JsonStrictParser::parse_key_and_colon() {
    skip_ws();
    if (pos_ >= n_) return fail("EOF while parsing an object");
    if (s_[pos_] != '"') return fail("key must be a string");
    // When building, keys_ records the index the key's string node is about to get, for
    // resolve_duplicate_keys.
    if (build_) keys_.push_back(doc_.nodes_.size());
    if (!parse_string(true)) return false;
    skip_ws();
    if (pos_ >= n_) return fail("EOF while parsing an object");
    if (s_[pos_] != ':') return fail("expected `:`");
    ++pos_;
    return true;
}

bool JsonStrictParser::open_container(bool is_object) {
    // around_ counts the containers that enclose a value checked alone. With around_ 0 the 128th
    // open container fails; with around_ 1 the 127th fails.
    if (around_ + stack_.size() + 1 >= kMaxDepth) return fail("recursion limit exceeded");
    stack_.push_back(Open{doc_.nodes_.size(), 0, keys_.size(), is_object});
    if (build_) doc_.nodes_.push_back(make_node(is_object ? Kind::Object : Kind::Array, 0, 0));
    ++pos_;
    return true;
}

bool JsonStrictParser::close_container() {
    Open o = stack_.back();
    stack_.pop_back();
    if (!build_) {
        if (o.is_object) {
            // Only an object with two or more members can repeat a key. Cutting keys_ and
            // key_quotes_ back to the mark leaves each enclosing object's lists holding just its
            // own members.
            if (o.count > 1 && repeats_a_key(o)) {
                repeated_key_ = true;
                return fail("repeated key");
            }
            keys_.resize(o.keys_mark);
            key_quotes_.resize(o.keys_mark);
        }
        ++pos_;
        return true;
    }
    Node& n = doc_.nodes_[o.node];
    // `a` becomes the index past the subtree's last node, which the writer uses to skip the
    // subtree. The payload is the member or element count, and 0 marks an empty container.
    n.a = doc_.nodes_.size();
    n.b |= o.count;
    if (o.is_object) {
        if (o.count > 1) resolve_duplicate_keys(o);
        keys_.resize(o.keys_mark);
    }
    ++pos_;
    return true;
}

// An escape-free key is returned as a view into the source. Otherwise it is decoded into scratch
// and the view points there, so comparing two keys needs two scratch strings.
std::string_view JsonStrictParser::key_text(std::size_t quote, std::string& scratch) const {
    // The key was read once already, so it is well formed.
    const std::size_t start = quote + 1;
    std::size_t p = start;
    while (s_[p] != '"' && s_[p] != '\\') ++p;
    if (s_[p] == '"') return {reinterpret_cast<const char*>(s_ + start), p - start};
    scratch.assign(reinterpret_cast<const char*>(s_ + start), p - start);
    while (s_[p] != '"') {
        if (s_[p] == '\\') {
            (void)decode_escape(s_, n_, p, scratch);
        } else {
            scratch += static_cast<char>(s_[p]);
            ++p;
        }
    }
    return scratch;
}

bool JsonStrictParser::repeats_a_key(const Open& o) {
    const std::uint64_t* hashes = keys_.data() + o.keys_mark;
    const std::size_t* quotes = key_quotes_.data() + o.keys_mark;
    const std::size_t count = keys_.size() - o.keys_mark;
    std::string a, b;
    auto same = [&](std::size_t i, std::size_t j) {
        // Equal hashes are confirmed by text, so a hash collision alone does not count as a
        // repeat.
        return hashes[i] == hashes[j] && key_text(quotes[i], a) == key_text(quotes[j], b);
    };
    if (count <= 16) {
        for (std::size_t j = 1; j < count; ++j)
            for (std::size_t i = 0; i < j; ++i)
                if (same(i, j)) return true;
        return false;
    }
    // More members: an open-addressing table of member positions, at most
    // half full, slots chosen by the hash's top bits. (Positions are 32-bit:
    // an object too large for that is left to the document, like a repeat.)
    if (count >= kNoSlot) return true;
    // The table has at least twice as many slots as members: 17 members give bit_width(33) = 6,
    // which is 64 slots. Collisions probe linearly.
    const int bits = std::bit_width(count * 2 - 1);
    const std::size_t mask = (std::size_t{1} << bits) - 1;
    key_slots_.assign(mask + 1, kNoSlot);
    for (std::size_t j = 0; j < count; ++j) {
        std::size_t slot = static_cast<std::size_t>(hashes[j] >> (64 - bits));
        for (; key_slots_[slot] != kNoSlot; slot = (slot + 1) & mask)
            if (same(key_slots_[slot], j)) return true;
        key_slots_[slot] = static_cast<std::uint32_t>(j);
    }
    return false;
}

// Hides each later duplicate key with kSkipFlag and points redirect_ from the first occurrence's
// key node to the later value node. Each later repeat overwrites that entry, so
// {"a":1,"a":2,"a":3} is written as {"a":3}.
void JsonStrictParser::resolve_duplicate_keys(const Open& o) {
    const std::uint64_t* keys = keys_.data() + o.keys_mark;
    const std::size_t count = keys_.size() - o.keys_mark;
    // Members are compared by hash first; the few with equal hashes by text.
    // A member whose key appeared before is hidden, and the first occurrence
    // takes this later value (the node right after the key).
    dup_scratch_.clear();
    for (std::size_t j = 0; j < count; ++j)
        dup_scratch_.push_back({fx_hash_bytes(string_text(doc_.nodes_[keys[j]])), j});
    // Sorting by (hash, position) groups equal hashes into runs that stay in member order; 16 or
    // fewer members are compared in member order directly.
    if (count > 16) std::sort(dup_scratch_.begin(), dup_scratch_.end());
    auto same_key = [&](std::size_t i, std::size_t j) {
        return dup_scratch_[i].first == dup_scratch_[j].first &&
               string_text(doc_.nodes_[keys[dup_scratch_[i].second]]) ==
                   string_text(doc_.nodes_[keys[dup_scratch_[j].second]]);
    };
    auto resolve = [&](std::size_t lo, std::size_t hi) {  // entries [lo, hi) in member order
        for (std::size_t j = lo + 1; j < hi; ++j) {
            for (std::size_t i = lo; i < j; ++i) {
                const std::uint64_t first_key = keys[dup_scratch_[i].second];
                // A hidden key is passed over as a target, so each repeat maps onto the unhidden
                // first occurrence.
                if ((doc_.nodes_[first_key].b & kSkipFlag) || !same_key(i, j)) continue;
                const std::uint64_t later_key = keys[dup_scratch_[j].second];
                doc_.nodes_[later_key].b |= kSkipFlag;
                doc_.redirect_[first_key] = later_key + 1;
                break;
            }
        }
    };
    if (count <= 16) {
        resolve(0, count);
        return;
    }
    // Sorted by (hash, position): runs of equal hashes, each in member order.
    for (std::size_t lo = 0; lo < count;) {
        std::size_t hi = lo + 1;
        while (hi < count && dup_scratch_[hi].first == dup_scratch_[lo].first) ++hi;
        if (hi - lo > 1) resolve(lo, hi);
        lo = hi;
    }
}

platform::Result<JsonDocument, JsonSyntaxError> JsonStrictParser::run(std::string_view text) {
    doc_.source_ = text;
    doc_.nodes_.reserve(std::min<std::size_t>(n_ / 4 + 4, std::size_t{1} << 20));
    if (!walk()) return platform::Err{err_};
    return std::move(doc_);
}

JsonStrictParser::Check JsonStrictParser::check() {
    build_ = false;
    if (walk()) return Check::Valid;
    return repeated_key_ ? Check::RepeatedKey : Check::Invalid;
}

// Checks one value at pos without requiring the text to end after it. On success pos moves just
// past the value; on failure it is unchanged.
JsonStrictParser::Check JsonStrictParser::check_value(std::size_t& pos, std::size_t around) {
    build_ = false;
    around_ = around;
    pos_ = pos;
    // A failed check may have left its open containers and keys behind.
    stack_.clear();
    keys_.clear();
    key_quotes_.clear();
    repeated_key_ = false;
    if (!walk_value()) return repeated_key_ ? Check::RepeatedKey : Check::Invalid;
    pos = pos_;
    return Check::Valid;
}

// The whole text must be exactly one value, with only whitespace after it.
bool JsonStrictParser::walk() {
    if (!walk_value()) return false;
    skip_ws();
    if (pos_ != n_) return fail("trailing characters");
    return true;
}

bool JsonStrictParser::walk_value() {
    skip_ws();
    bool ok = true;
    for (;;) {
        // A value is expected at pos_.
        if (pos_ >= n_) {
            ok = fail("EOF while parsing a value");
            break;
        }
        switch (s_[pos_]) {
            case '{':
                ok = open_container(true);
                if (!ok) break;
                skip_ws();
                if (pos_ < n_ && s_[pos_] == '}') {
                    ok = close_container();
                } else {
                    // A non-empty object reads its first key and colon here, then loops back to
                    // read that member's value.
                    ok = parse_key_and_colon();
                    if (ok) {
                        skip_ws();
                        continue;
                    }
                }
                break;
            case '[':
                ok = open_container(false);
                if (!ok) break;
                skip_ws();
                if (pos_ < n_ && s_[pos_] == ']') {
                    ok = close_container();
                } else {
                    // A non-empty array loops straight back to read its first element.
                    continue;
                }
                break;
            case '"': ok = parse_string(); break;
            case 't': ok = parse_literal("true", Kind::Bool, 1); break;
            case 'f': ok = parse_literal("false", Kind::Bool, 0); break;
            case 'n': ok = parse_literal("null", Kind::Null, 0); break;
            default:
                if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) ok = parse_number();
                else ok = fail("expected value");
        }
        if (!ok) break;
        // After a complete value: continue the innermost container.
        bool need_value = false;
        // Each pass counts the finished value in the innermost container. A closing bracket
        // finishes that container, so the next pass counts it as its parent's value. The loop
        // stops when a comma calls for another value or the stack empties.
        while (!stack_.empty() && !need_value) {
            Open& top = stack_.back();
            ++top.count;
            skip_ws();
            if (pos_ >= n_) {
                ok = fail(top.is_object ? "EOF while parsing an object" : "EOF while parsing a list");
                break;
            }
            unsigned char c = s_[pos_];
            if (c == ',') {
                ++pos_;
                if (top.is_object) {
                    ok = parse_key_and_colon();
                    if (!ok) break;
                }
                skip_ws();
                need_value = true;
            } else if (c == (top.is_object ? '}' : ']')) {
                ok = close_container();
                if (!ok) break;
            } else {
                ok = fail(top.is_object ? "expected `,` or `}`" : "expected `,` or `]`");
                break;
            }
        }
        if (!ok || need_value) {
            if (!ok) break;
            continue;
        }
        break;  // the top-level value is complete
    }
    return ok;
}

platform::Result<JsonDocument, JsonSyntaxError> parse_json_strict(std::string_view text) {
    JsonStrictParser p(text);
    return p.run(text);
}

}  // namespace rova_rudo

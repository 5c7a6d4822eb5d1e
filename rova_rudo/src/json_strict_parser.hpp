// The strict reader: builds a JsonDocument, or only checks the text (for
// the writer that goes straight from the bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_node.hpp"
#include "rova_rudo/json_value.hpp"
#include "rova_rudo/parser.hpp"

namespace rova_rudo {

class JsonStrictParser {
public:
    explicit JsonStrictParser(std::string_view text)
        : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

    platform::Result<JsonDocument, JsonSyntaxError> run(std::string_view text);

    // The same reading without building the document: whether the text is
    // strict JSON, and whether an object repeats a key (the one case a
    // writer cannot handle in a single forward pass). Stops at the first
    // repeated key.
    enum class Check : std::uint8_t { Invalid, Valid, RepeatedKey };
    Check check();
    // check() for one value from `pos` (whitespace before it skipped) that
    // stands inside `around` open containers, which count towards the
    // nesting limit; what follows the value is not looked at. `pos` ends
    // after the value when it is valid.
    Check check_value(std::size_t& pos, std::size_t around);

private:
    struct Open {
        std::uint64_t node;
        std::uint64_t count;
        std::size_t keys_mark;  // where this object's keys begin in keys_
        bool is_object;
    };

    bool fail(std::string_view what) {
        err_ = JsonSyntaxError{pos_, what};
        return false;
    }
    void skip_ws() { pos_ = skip_whitespace(reinterpret_cast<const char*>(s_), n_, pos_); }
    bool walk();
    bool walk_value();
    bool parse_string(bool is_key = false);
    bool parse_number();
    bool parse_literal(std::string_view word, json_detail::Kind kind, std::uint64_t value);
    bool parse_key_and_colon();
    bool open_container(bool is_object);
    bool close_container();
    void resolve_duplicate_keys(const Open& o);
    bool repeats_a_key(const Open& o);
    std::string_view key_text(std::size_t quote, std::string& scratch) const;
    std::string_view string_text(const json_detail::Node& n) const {
        std::string_view base = (n.b & json_detail::kDecodedFlag) ? std::string_view(doc_.arena_) : doc_.source_;
        return base.substr(n.a, json_detail::payload(n));
    }

    const unsigned char* s_;
    std::size_t n_;
    std::size_t pos_ = 0;
    JsonSyntaxError err_;
    JsonDocument doc_;
    std::vector<Open> stack_;
    std::vector<std::uint64_t> keys_;      // key node indices (checking: key hashes) of the open objects
    std::vector<std::size_t> key_quotes_;  // checking: offset of each key in keys_
    static constexpr std::uint32_t kNoSlot = UINT32_MAX;
    std::vector<std::uint32_t> key_slots_;                            // checking: the repeated-key table of one object
    std::vector<std::pair<std::uint64_t, std::size_t>> dup_scratch_;  // (key hash, member position)
    std::size_t around_ = 0;                                          // open containers outside the text being read
    bool build_ = true;
    bool repeated_key_ = false;
};

}  // namespace rova_rudo

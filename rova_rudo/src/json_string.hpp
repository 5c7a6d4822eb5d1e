// JSON strings: finding where a string's plain run ends, checking its
// UTF-8 a block at a time, decoding its escapes, and escaping text for the
// writers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rova_rudo::json_detail {

// Offset of the first byte at or after `i` that is a quote, a backslash, a
// control byte or a non-ASCII byte; `n` when there is none.
std::size_t find_string_special(const unsigned char* s, std::size_t i, std::size_t n);

// From s[i], at a character boundary: the end of the longest run of whole
// 32-byte blocks (and of the block that holds the string's next quote,
// backslash or control byte, up to that byte) that is valid UTF-8 and
// holds none of those bytes, backed off to its last character boundary; i
// itself when the run has a fault, which the caller then finds one
// character at a time.
std::size_t skip_checked_text(const unsigned char* s, std::size_t i, std::size_t n);

// Decodes the escape whose backslash is at s[pos] into `out` and moves pos
// past it. On a fault returns what is wrong, with pos where it was noticed.
std::string_view decode_escape(const unsigned char* s, std::size_t n, std::size_t& pos, std::string& out);

// Appends `text` (decoded bytes) escaped as a JSON string body, without
// the quotes.
void append_escaped_body(std::string& out, std::string_view text);

}  // namespace rova_rudo::json_detail

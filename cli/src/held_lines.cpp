/*
 * Rewrites the record numbers that begin each held line (".[" then the digits) so that record r
 * reads first + r. settle does this inside the held bytes, closing up the gaps, but only when no
 * new number is wider than the old one. write_numbered writes the new numbers out and leaves the
 * bytes unchanged. Both find a number's old width from records[r].number, so settle updates those
 * numbers only after moving the bytes.
 */
#include "cli/held_lines.hpp"

#include <cassert>
#include <charconv>
#include <cstring>

namespace cli {

namespace {

// The decimal digits of n.
unsigned digits(std::uint32_t n) {
    // Starts at one, so 0 and 9 give 1 and 10 gives 2.
    unsigned d = 1;
    for (; n >= 10; n /= 10) ++d;
    return d;
}

// Writes the n bytes at `from` to `to`, n at most 16, without a call.
void copy_short(char* to, const char* from, std::size_t n) {
    // Two copies that may overlap cover the run: for n = 11, bytes 0 to 7 and bytes 3 to 10 are
    // copied.
    if (n >= 8) {
        std::uint64_t a, b;
        std::memcpy(&a, from, 8);
        std::memcpy(&b, from + n - 8, 8);
        std::memcpy(to, &a, 8);
        std::memcpy(to + n - 8, &b, 8);
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, from, 4);
        std::memcpy(&b, from + n - 4, 4);
        std::memcpy(to, &a, 4);
        std::memcpy(to + n - 4, &b, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    }
}

std::uint32_t number(std::uint32_t first, std::size_t r) { return first + static_cast<std::uint32_t>(r); }

std::string_view spell(std::uint32_t n, char (&to)[16]) {
    // A uint32 has at most ten decimal digits, so the 16-byte buffer always holds it.
    return {to, static_cast<std::size_t>(std::to_chars(to, to + sizeof to, n).ptr - to)};
}

}  // namespace

void HeldLines::settle(std::uint32_t first) {
    if (numbered_from(first)) return;
    // Gives up if any number would widen: a record written as 9 that becomes 10 needs a byte its
    // lines lack.
    for (std::size_t r = 0; r < records.size(); ++r)
        if (digits(number(first, r)) > digits(records[r].number)) return;
    char* const b = data();
    char spelled[16];
    std::size_t to = 0;  // each line moves down, or stays
    for (std::size_t r = 0; r < records.size(); ++r) {
        const std::string_view num = spell(number(first, r), spelled);
        const std::size_t wrote = digits(records[r].number);
        for (std::size_t line = records[r].first_line; line < lines_end(r); ++line) {
            // ".[", the number written, and the rest from the "]".
            const std::size_t rest = starts[line] + 2 + wrote;
            const std::size_t n = line_end(line) - rest;
            // No number is wider than the one it replaces, so no line moves
            // up over bytes not yet read.
            assert(to + 2 + num.size() <= rest);
            starts[line] = static_cast<std::uint32_t>(to);
            if (to + 2 + num.size() != rest) std::memmove(b + to + 2 + num.size(), b + rest, n);
            b[to] = '.';
            b[to + 1] = '[';
            copy_short(b + to + 2, num.data(), num.size());
            // With old number 100 and new 5, ".[100]x" becomes ".[5]x", two bytes lower.
            to += 2 + num.size() + n;
        }
    }
    size = to;
    for (std::size_t r = 0; r < records.size(); ++r) records[r].number = number(first, r);
}

void HeldLines::write_numbered(BufferedWriter& writer, std::uint32_t first) const {
    char spelled[16];
    for (std::size_t r = 0; r < records.size(); ++r) {
        const std::string_view num = spell(number(first, r), spelled);
        const std::size_t wrote = digits(records[r].number);
        for (std::size_t line = records[r].first_line; line < lines_end(r); ++line) {
            const std::size_t rest = starts[line] + 2 + wrote;
            writer.write(".[");
            writer.write(num);
            writer.write(std::string_view(data() + rest, line_end(line) - rest));
        }
    }
}

std::uint32_t guess_first_record(std::uint64_t at, std::uint64_t start, std::uint64_t handed_end,
                                 std::uint32_t handed) {
    // Extrapolates from the handed span's density: 1000 records over bytes 0 to 500, asked at byte
    // 1500, gives 1000 + 2 × 1000 = 3000, capped at 2^31.
    if (handed == 0 || at <= handed_end || handed_end <= start) return handed;
    const double per_byte = static_cast<double>(handed) / static_cast<double>(handed_end - start);
    const double guess = handed + per_byte * static_cast<double>(at - handed_end);
    return guess < double{1u << 31} ? static_cast<std::uint32_t>(guess) : 1u << 31;
}

}  // namespace cli

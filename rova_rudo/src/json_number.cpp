/*
 * Turns a finite double into its shortest round-trip decimal digits and point position, tests
 * whether a JSON number's text denotes exactly those digits, and prints them in the writers'
 * layout. The parser uses same_value to keep a number as a double only when printing it back loses
 * nothing. write_json_double composes shortest_decimal and write_shortest.
 */
#include "json_number.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rova_rudo/json_value.hpp"

namespace rova_rudo {

namespace json_detail {

// to_chars with a format but no precision gives the shortest text that reads back to v. For
// example, 1234.5 becomes "1.2345e+03": digits "12345", exponent 3, point 4, that is 0.12345 x
// 10^4. Zero gives digits "0" with point 1.
ShortestDecimal shortest_decimal(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    ShortestDecimal d;
    if (sci.front() == '-') {
        d.negative = true;
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    for (char c : sci.substr(0, e_pos))
        if (c != '.') d.digits[d.count++] = c;
    int exp10 = 0;
    std::string_view e = sci.substr(e_pos + 1);
    // from_chars rejects a leading '+', so it is removed first.
    if (e.front() == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp10);
    d.point = exp10 + 1;
    return d;
}

// Collects the significant digits with leading and trailing zeros dropped, then places the point
// from the digits before '.', the first nonzero digit and the exponent. For "0.0125": sig "125",
// integer_digits 1, first 2, so the point is 1 - 2 + 0 = -1, as for 1.25e-02. The sign is not
// compared.
bool same_value(std::string_view text, const ShortestDecimal& d) {
    std::size_t i = text.front() == '-' ? 1 : 0;
    char sig[24];
    int count = 0;
    std::int64_t pending_zeros = 0;  // zeros after the last nonzero digit
    std::int64_t seen = 0;           // mantissa digits read
    std::int64_t first = -1;         // index of the first nonzero digit
    std::int64_t integer_digits = -1;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        const char c = text[i];
        if (c == '.') {
            integer_digits = seen;
            continue;
        }
        if (c != '0') {
            if (first < 0) first = seen;
            // More significant digits than a shortest double has: not its value.
            if (count + pending_zeros + 1 > 17) return false;
            for (; pending_zeros > 0; --pending_zeros) sig[count++] = '0';
            sig[count++] = c;
        } else if (first >= 0) {
            // Zeros are held back until a later nonzero digit flushes them, so "100.0" keeps sig
            // "1" with point 3, matching 1e+02.
            ++pending_zeros;
        }
        ++seen;
    }
    if (integer_digits < 0) integer_digits = seen;
    if (first < 0) return d.count == 1 && d.digits[0] == '0';  // zero, of either sign
    std::int64_t exponent = 0;
    if (i < text.size()) {
        ++i;
        bool minus = false;
        if (text[i] == '+' || text[i] == '-') minus = text[i++] == '-';
        for (; i < text.size(); ++i) {
            // Past 10^9 the exponent stops growing, so it cannot overflow; a value that large
            // never equals an int point.
            if (exponent < 1000000000) exponent = exponent * 10 + (text[i] - '0');
        }
        if (minus) exponent = -exponent;
    }
    return count == d.count && std::memcmp(sig, d.digits, static_cast<std::size_t>(count)) == 0 &&
           integer_digits - first + exponent == d.point;
}

void write_shortest(std::string& out, const ShortestDecimal& d) {
    if (d.negative) out += '-';
    const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
    const int n = d.count;
    const int kk = d.point;
    // The layout is chosen by point kk and digit count n. For 100 (n 1, kk 3) the digits are
    // padded to "100.0". For 1.5 (n 2, kk 1) they are split as "1.5". For 0.00001 (kk -4) the
    // result is "0.0000" followed by "1". Any other case, such as 1e-7 (kk -6), uses exponent kk -
    // 1. Zero prints as "0.0".
    if (n <= kk && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - n), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        char eb[16];
        auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
        out.append(eb, static_cast<std::size_t>(er.ptr - eb));
    }
}

}  // namespace json_detail

void write_json_double(std::string& out, double v) {
    json_detail::write_shortest(out, json_detail::shortest_decimal(v));
}

}  // namespace rova_rudo

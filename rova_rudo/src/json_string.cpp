#include "json_string.hpp"

#include <string>

#include "platform/utf8.hpp"
#include "rova_rudo/json_value.hpp"
#include "tape_parser/simd.hpp"

namespace rova_rudo {

namespace simd = tape_parser::simd;

namespace json_detail {

namespace {

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// UTF-8 checked 32 bytes at a time by the published lookup method (Keiser
// and Lemire): three table lookups, on the high and low nibble of each
// byte's predecessor and the high nibble of the byte itself, flag every
// fault a pair of bytes can show, and the second and third bytes after a
// three- or four-byte lead must be continuation bytes. No library on the
// build's list offers this check on a caller's own blocks.
class Utf8Blocks {
public:
    // Takes the next 32 bytes of the text.
    void add(__m256i block) {
        const __m256i prev1 = before<1>(block);
        const __m256i nibble = _mm256_set1_epi8(0x0F);
        const __m256i byte1_high =
            _mm256_shuffle_epi8(kByte1High, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
        const __m256i byte1_low = _mm256_shuffle_epi8(kByte1Low, _mm256_and_si256(prev1, nibble));
        const __m256i byte2_high =
            _mm256_shuffle_epi8(kByte2High, _mm256_and_si256(_mm256_srli_epi16(block, 4), nibble));
        const __m256i pairs = _mm256_and_si256(_mm256_and_si256(byte1_high, byte1_low), byte2_high);
        // 0x80 where the byte two after a three- or four-byte lead, or three
        // after a four-byte lead, stands: it must be a second continuation.
        const __m256i third = _mm256_subs_epu8(before<2>(block), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
        const __m256i fourth = _mm256_subs_epu8(before<3>(block), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
        const __m256i must =
            _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
        error_ = _mm256_or_si256(error_, _mm256_xor_si256(must, pairs));
        prev_ = block;
    }
    // Whether the bytes taken so far hold a fault (a character cut off at
    // their end is not one).
    bool fault() const { return !_mm256_testz_si256(error_, error_); }

private:
    static constexpr char kTooShort = 1 << 0;  // a lead not followed by a continuation
    static constexpr char kTooLong = 1 << 1;   // a continuation after ASCII
    static constexpr char kOverlong3 = 1 << 2;
    static constexpr char kTooLarge = 1 << 3;
    static constexpr char kSurrogate = 1 << 4;
    static constexpr char kOverlong2 = 1 << 5;
    static constexpr char kTooLarge1000 = 1 << 6;
    static constexpr char kOverlong4 = 1 << 6;
    static constexpr char kTwoConts = static_cast<char>(1 << 7);
    static constexpr char kCarry = kTooShort | kTooLong | kTwoConts;
    static constexpr char kLarge = kCarry | kTooLarge | kTooLarge1000;

    // The table lookups, by nibble (both 128-bit lanes alike).
    static inline const __m256i kByte1High = _mm256_setr_epi8(
        kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts, kTwoConts,
        kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
        kTooShort | kTooLarge | kTooLarge1000 | kOverlong4, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
        kTooLong, kTooLong, kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
        kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
    static inline const __m256i kByte1Low = _mm256_setr_epi8(
        kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge, kLarge,
        kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge,
        kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge, kLarge,
        kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge);
    static constexpr char kCont8 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
    static constexpr char kCont9 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
    static constexpr char kContAB = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
    static inline const __m256i kByte2High = _mm256_setr_epi8(
        kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kCont8, kCont9, kContAB,
        kContAB, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
        kTooShort, kTooShort, kTooShort, kCont8, kCont9, kContAB, kContAB, kTooShort, kTooShort, kTooShort, kTooShort);

    // The block shifted by N bytes, the previous block's last bytes in front.
    template <int N>
    __m256i before(__m256i block) const {
        return _mm256_alignr_epi8(block, _mm256_permute2x128_si256(prev_, block, 0x21), 16 - N);
    }

    __m256i prev_ = _mm256_setzero_si256();
    __m256i error_ = _mm256_setzero_si256();
};

constexpr char kHex[] = "0123456789abcdef";

// Offset of the first byte at or after `i` that is a quote, a backslash, a
// control byte or (with `kNonAscii`) a byte of 0x80 or above; `n` when
// there is none.
template <bool kNonAscii>
std::size_t find_in_string(const unsigned char* s, std::size_t i, std::size_t n) {
    using simd::Block32;
    const __m256i quote = Block32::splat('"');
    const __m256i bslash = Block32::splat('\\');
    const __m256i ctl_max = Block32::splat(0x1F);
    const __m256i space = Block32::splat(0x20);
    while (i + 32 <= n) {
        const auto b = Block32::load(s + i);
        // Signed compare: bytes 0x00-0x1F and 0x80-0xFF are all "less than" 0x20.
        const std::uint32_t mask =
            b.eq(quote) | b.eq(bslash) | (kNonAscii ? b.below_signed(space) : b.at_most(ctl_max));
        if (mask) return i + simd::first_bit(mask);
        i += 32;
    }
    for (; i < n; ++i) {
        unsigned char c = s[i];
        if (c == '"' || c == '\\' || c < 0x20 || (kNonAscii && c >= 0x80)) return i;
    }
    return n;
}

}  // namespace

std::size_t find_string_special(const unsigned char* s, std::size_t i, std::size_t n) {
    return find_in_string<true>(s, i, n);
}

std::size_t skip_checked_text(const unsigned char* s, std::size_t i, std::size_t n) {
    using simd::Block32;
    const __m256i quote = Block32::splat('"');
    const __m256i bslash = Block32::splat('\\');
    const __m256i ctl_max = Block32::splat(0x1F);
    Utf8Blocks utf8;
    std::size_t p = i;
    while (p + 32 <= n) {
        const auto b = Block32::load(s + p);
        if (const std::uint32_t special = b.eq(quote) | b.eq(bslash) | b.at_most(ctl_max)) {
            // The bytes from the special one on count as ASCII: a character
            // cut off by it is then a fault.
            const unsigned k = simd::first_bit(special);
            const __m256i keep =
                _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(k)),
                                  _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                                   20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31));
            utf8.add(_mm256_and_si256(b.v, keep));
            return utf8.fault() ? i : p + k;
        }
        utf8.add(b.v);
        if (utf8.fault()) return i;
        p += 32;
    }
    // Back off from a character the last block cut off.
    std::size_t k = p;
    while (k > i && p - k < 3 && platform::is_utf8_continuation(s[k - 1])) --k;
    if (k > i) {
        const unsigned char lead = s[k - 1];
        const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (p - (k - 1) < need) p = k - 1;
    }
    return p;
}

std::string_view decode_escape(const unsigned char* s, std::size_t n, std::size_t& pos, std::string& out) {
    if (pos + 1 >= n) return "EOF while parsing a string";
    unsigned char e = s[pos + 1];
    pos += 2;
    switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            auto read_hex4 = [&](std::uint32_t& v) {
                if (pos + 4 > n) return false;
                v = 0;
                for (int i = 0; i < 4; ++i) {
                    int h = hex_value(s[pos + i]);
                    if (h < 0) return false;
                    v = v * 16 + static_cast<std::uint32_t>(h);
                }
                pos += 4;
                return true;
            };
            std::uint32_t cp = 0;
            if (!read_hex4(cp)) return "invalid escape";
            if (cp >= 0xDC00 && cp <= 0xDFFF) return "lone trailing surrogate in hex escape";
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (pos + 2 > n || s[pos] != '\\' || s[pos + 1] != 'u') return "unexpected end of hex escape";
                pos += 2;
                std::uint32_t lo = 0;
                if (!read_hex4(lo)) return "invalid escape";
                if (lo < 0xDC00 || lo > 0xDFFF) return "lone leading surrogate in hex escape";
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            platform::append_utf8_code_point(out, cp);
            break;
        }
        default: pos -= 1; return "invalid escape";
    }
    return {};
}

void append_escaped_body(std::string& out, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t done = 0;
    for (;;) {
        std::size_t i = find_in_string<false>(s, done, n);
        out.append(text.data() + done, i - done);
        if (i == n) return;
        unsigned char c = s[i];
        done = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(u, 6);
            }
        }
    }
}

}  // namespace json_detail

void write_json_string(std::string& out, std::string_view text) {
    out += '"';
    json_detail::append_escaped_body(out, text);
    out += '"';
}

}  // namespace rova_rudo

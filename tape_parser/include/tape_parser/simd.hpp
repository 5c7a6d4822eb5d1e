// The few vector operations the byte scanners use, over 16- and 32-byte
// blocks (the build targets AVX2, BMI1 and BMI2; nothing is tested at run
// time). `Block<W>` holds W bytes; its masks have bit i set for byte i.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace tape_parser::simd {

template <int W>
struct Block;

template <>
struct Block<32> {
    __m256i v;
    static Block load(const void* p) { return {_mm256_loadu_si256(static_cast<const __m256i*>(p))}; }
    static __m256i splat(char c) { return _mm256_set1_epi8(c); }
    std::uint32_t eq(__m256i c) const {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, c)));
    }
    std::uint32_t eq(char c) const { return eq(splat(c)); }
    // 0xFF in each byte equal to the byte in `c`, else 0, for combining
    // several tests (with | and &) before one movemask.
    __m256i lanes_eq(__m256i c) const { return _mm256_cmpeq_epi8(v, c); }
    // Bytes below `c` compared as signed: with c = 0x20, control bytes and
    // every byte from 0x80.
    std::uint32_t below_signed(__m256i c) const {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(c, v)));
    }
    // Bytes at most `c` compared as unsigned.
    std::uint32_t at_most(__m256i c) const {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, c), c)));
    }
};

template <>
struct Block<16> {
    __m128i v;
    static Block load(const void* p) { return {_mm_loadu_si128(static_cast<const __m128i*>(p))}; }
    static __m128i splat(char c) { return _mm_set1_epi8(c); }
    std::uint32_t eq(__m128i c) const { return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c))); }
    std::uint32_t eq(char c) const { return eq(splat(c)); }
};

// Two 32-byte halves, for the 64-byte blocks whose masks fill a word.
template <>
struct Block<64> {
    Block<32> lo, hi;
    static Block load(const void* p) { return {Block<32>::load(p), Block<32>::load(static_cast<const char*>(p) + 32)}; }
    std::uint64_t eq(char c) const { return lo.eq(c) | std::uint64_t{hi.eq(c)} << 32; }
};

using Block64 = Block<64>;
using Block32 = Block<32>;
using Block16 = Block<16>;

// Bit i of a byte mask for each byte of `v` (the top bit of each byte).
inline std::uint32_t movemask(__m256i v) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(v)); }
inline std::uint32_t movemask(__m128i v) { return static_cast<std::uint32_t>(_mm_movemask_epi8(v)); }

// Whether any bit of `v` is set.
inline bool any(__m256i v) { return _mm256_testz_si256(v, v) == 0; }

// Index of the lowest set bit; the width when none is set.
inline unsigned first_bit(std::uint32_t m) { return _tzcnt_u32(m); }
inline unsigned first_bit(std::uint64_t m) { return static_cast<unsigned>(_tzcnt_u64(m)); }
// `m` with every bit from `n` up cleared.
inline std::uint32_t low_bits(std::uint32_t m, unsigned n) { return _bzhi_u32(m, n); }

// Bit i set when byte i of the 32 at p is JSON whitespace (space, tab, LF,
// CR): a byte is whitespace when the table entry its low nibble selects is
// the byte itself. The other entries are 0x80, which no byte selects (bytes
// from 0x80 select zero).
inline std::uint32_t whitespace_mask32(const void* p) {
    constexpr char o = static_cast<char>(0x80);
    const __m256i tab = _mm256_setr_epi8(' ', o, o, o, o, o, o, o, o, '\t', '\n', o, o, '\r', o, o,  //
                                         ' ', o, o, o, o, o, o, o, o, '\t', '\n', o, o, '\r', o, o);
    const __m256i v = Block32::load(p).v;
    return movemask(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(tab, v), v));
}

// The same for the 64 bytes at p.
inline std::uint64_t whitespace_mask64(const void* p) {
    return whitespace_mask32(p) | std::uint64_t{whitespace_mask32(static_cast<const char*>(p) + 32)} << 32;
}

// The strings of a 64-byte block of JSON text, from its masks (bit i for
// byte i), in three steps: the bytes its backslashes escape, then the
// unescaped quotes, then their running parity. Backslashes are taken as
// escapes wherever they are, so a caller whose text may hold one outside a
// string checks that none lies outside the in-string mask.

// The bytes escaped by `backslash`: each run of backslashes escapes the byte
// after it when the run's length is odd, found by one carry through the
// runs. `carry` is whether the block's first byte is escaped by a run that
// ended the block before, and becomes whether the next block's is.
inline std::uint64_t escaped_bytes(std::uint64_t backslash, bool& carry) {
    constexpr std::uint64_t kEven = 0x5555555555555555;
    const std::uint64_t first = carry ? 1 : 0;
    const std::uint64_t unescaped = backslash & ~first;
    const std::uint64_t follows = unescaped << 1 | first;
    const std::uint64_t odd_starts = unescaped & ~kEven & ~follows;
    std::uint64_t even_runs = 0;
    carry = __builtin_add_overflow(odd_starts, unescaped, &even_runs);
    return (kEven ^ even_runs << 1) & follows;
}

// Bit i of the result is the XOR of bits 0 to i of `x`.
inline std::uint64_t prefix_xor(std::uint64_t x) {
    for (unsigned k = 1; k < 64; k <<= 1) x ^= x << k;
    return x;
}

// The bytes inside strings, each from its opening quote up to (not with) its
// closing one, given the unescaped quotes and whether the block starts in a
// string.
inline std::uint64_t in_string_mask(std::uint64_t unescaped_quotes, bool in_string) {
    const std::uint64_t inside = prefix_xor(unescaped_quotes);
    return in_string ? ~inside : inside;
}

// A JSON string body at `body` whose closing quote is among its first W
// bytes with no backslash before it: true, with `len` the body's length
// (the common short string, taken without a scan). At least W bytes must be
// readable at `body`.
template <int W>
inline bool short_string_end(const void* body, unsigned& len) {
    const auto b = Block<W>::load(body);
    const std::uint32_t quotes = b.eq('"');
    len = first_bit(quotes);  // W when there is none
    return quotes != 0 && low_bits(b.eq('\\'), len) == 0;
}

}  // namespace tape_parser::simd

#include "rova_rudo/byte_search.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tape_parser/simd.hpp"
#include "platform/utf8.hpp"

namespace rova_rudo {

namespace {

namespace simd = tape_parser::simd;
using simd::Block32;

inline Block32 load32(const char* p) { return Block32::load(p); }

}  // namespace

std::size_t find_either_byte(std::string_view hay, char a, char b) {
    const char* p = hay.data();
    const std::size_t n = hay.size();
    if (n < 32) {
        for (std::size_t i = 0; i < n; ++i)
            if (p[i] == a || p[i] == b) return i;
        return kNotFound;
    }
    const __m256i va = Block32::splat(a);
    const __m256i vb = Block32::splat(b);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const Block32 x = load32(p + i);
        const Block32 y = load32(p + i + 32);
        const __m256i hx = x.lanes_eq(va) | x.lanes_eq(vb);
        const __m256i hy = y.lanes_eq(va) | y.lanes_eq(vb);
        if (simd::any(hx | hy)) {
            const std::uint32_t mx = simd::movemask(hx);
            if (mx) return i + simd::first_bit(mx);
            return i + 32 + simd::first_bit(simd::movemask(hy));
        }
    }
    for (; i + 32 <= n; i += 32) {
        const Block32 x = load32(p + i);
        const std::uint32_t m = x.eq(va) | x.eq(vb);
        if (m) return i + simd::first_bit(m);
    }
    if (i < n) {
        // One last load that ends at the end of `hay`; the bytes it shares
        // with the previous load are already known to miss, so shift them out.
        const std::size_t j = n - 32;
        const Block32 x = load32(p + j);
        const std::uint32_t m = (x.eq(va) | x.eq(vb)) >> (i - j);
        if (m) return i + simd::first_bit(m);
    }
    return kNotFound;
}

std::size_t find_high_byte(std::string_view hay) {
    const char* p = hay.data();
    const std::size_t n = hay.size();
    std::size_t i = 0;
    // The top bit of each byte is its lane's sign: no comparison needed.
    for (; i + 64 <= n; i += 64) {
        const __m256i x = load32(p + i).v;
        const __m256i y = load32(p + i + 32).v;
        if (simd::movemask(x | y)) {
            const std::uint32_t mx = simd::movemask(x);
            if (mx) return i + simd::first_bit(mx);
            return i + 32 + simd::first_bit(simd::movemask(y));
        }
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) >= 0x80) return i;
    return kNotFound;
}

namespace {

// Rough frequency of a byte in JSON text (higher = more common). Filtering on
// the two rarest needle bytes keeps false candidates few; a plain first/last
// byte choice degrades badly on needles that begin and end with a quote.
// The in-memory engine picks probes once per key and scalar, so the ranks
// sit in a table built at compile time.
struct ByteRanks {
    std::uint8_t r[256];
    constexpr ByteRanks() : r() {
        for (int b = 0; b < 256; ++b) {
            std::uint8_t v = 100;  // other punctuation
            if (b >= 'a' && b <= 'z') v = 150;
            else if (b >= 'A' && b <= 'Z') v = 140;
            else if (b == '\t' || b == '\r') v = 130;
            else if (b >= 0x80) v = 120;
            else if (b < 0x20) v = 0;
            r[b] = v;
        }
        // Most common first, as measured on a mix of real documents.
        const char common[] = " 0912,\"e3.6758t4oain\nrsl:udc-pm][hgfb/\\wy_v{}k";
        for (int i = static_cast<int>(sizeof common) - 2; i >= 0; --i)
            r[static_cast<std::uint8_t>(common[i])] = static_cast<std::uint8_t>(255 - i);
    }
};
constexpr ByteRanks kByteRanks;

inline std::uint8_t byte_rank(std::uint8_t b) { return kByteRanks.r[b]; }

// For needles of two bytes or more: the two positions to filter on, i1 < i2.
void pick_probes(std::string_view needle, std::size_t& i1, std::size_t& i2) {
    std::size_t a = 0, b = 1;
    if (byte_rank(static_cast<std::uint8_t>(needle[b])) < byte_rank(static_cast<std::uint8_t>(needle[a])))
        std::swap(a, b);
    // a is the rarest so far, b the second rarest.
    for (std::size_t i = 2; i < needle.size(); ++i) {
        const std::uint8_t r = byte_rank(static_cast<std::uint8_t>(needle[i]));
        if (r < byte_rank(static_cast<std::uint8_t>(needle[a]))) {
            b = a;
            a = i;
        } else if (r < byte_rank(static_cast<std::uint8_t>(needle[b]))) {
            b = i;
        }
    }
    i1 = std::min(a, b);
    i2 = std::max(a, b);
}

std::size_t search(std::string_view hay, std::string_view needle, std::size_t i1, std::size_t i2) {
    const std::size_t n = needle.size();
    const std::size_t h = hay.size();
    if (n == 0) return 0;
    if (h < n) return kNotFound;
    const char* p = hay.data();
    const char* nd = needle.data();
    if (n == 1) {
        const void* r = std::memchr(p, nd[0], h);
        return r ? static_cast<std::size_t>(static_cast<const char*>(r) - p) : kNotFound;
    }
    // Candidates are the positions whose two probe bytes both match the
    // needle's; 32 positions are filtered per step, the rest compared in full.
    const std::size_t last_start = h - n;  // the last position a match can begin at
    const char c1 = nd[i1], c2 = nd[i2];
    std::size_t i = 0;
    if (last_start >= 31) {
        const __m256i v1 = Block32::splat(c1);
        const __m256i v2 = Block32::splat(c2);
        // Two blocks per step while candidates are rare: one test decides
        // that 64 positions hold none.
        for (; i + 63 <= last_start; i += 64) {
            const __m256i a = load32(p + i + i1).lanes_eq(v1) & load32(p + i + i2).lanes_eq(v2);
            const __m256i b = load32(p + i + 32 + i1).lanes_eq(v1) & load32(p + i + 32 + i2).lanes_eq(v2);
            if (!simd::any(a | b)) continue;
            std::uint64_t m = simd::movemask(a) | (std::uint64_t{simd::movemask(b)} << 32);
            while (m) {
                const std::size_t k = i + simd::first_bit(m);
                if (std::memcmp(p + k, nd, n) == 0) return k;
                m &= m - 1;
            }
        }
        for (; i + 31 <= last_start; i += 32) {
            std::uint32_t m = load32(p + i + i1).eq(v1) & load32(p + i + i2).eq(v2);
            while (m) {
                const std::size_t k = i + simd::first_bit(m);
                if (std::memcmp(p + k, nd, n) == 0) return k;
                m &= m - 1;
            }
        }
        if (i <= last_start) {
            // Final block aligned to end at last_start; skip positions seen before.
            const std::size_t j = last_start - 31;
            std::uint32_t m = (load32(p + j + i1).eq(v1) & load32(p + j + i2).eq(v2)) >> (i - j);
            while (m) {
                const std::size_t k = i + simd::first_bit(m);
                if (std::memcmp(p + k, nd, n) == 0) return k;
                m &= m - 1;
            }
        }
        return kNotFound;
    }
    for (; i <= last_start; ++i)
        if (p[i + i1] == c1 && p[i + i2] == c2 && std::memcmp(p + i, nd, n) == 0) return i;
    return kNotFound;
}

}  // namespace

namespace {

inline std::uint8_t upper_ascii(std::uint8_t b) {
    return (b >= 'a' && b <= 'z') ? static_cast<std::uint8_t>(b - 0x20) : b;
}

// How many leading bytes of h and the needle agree once folded (n when all).
std::size_t folded_prefix(const char* h, const char* lowered, std::size_t n) {
    std::size_t i = 0;
    while (i < n && platform::ascii_lower(static_cast<std::uint8_t>(h[i])) ==
                        platform::ascii_lower(static_cast<std::uint8_t>(lowered[i])))
        ++i;
    return i;
}

// Positions whose first byte and probe byte match in either case.
inline std::uint32_t nocase_mask(const char* p, std::size_t j, __m256i f_lo, __m256i f_up, __m256i s_lo, __m256i s_up) {
    const Block32 a = load32(p);
    const Block32 b = load32(p + j);
    return simd::movemask((a.lanes_eq(f_lo) | a.lanes_eq(f_up)) & (b.lanes_eq(s_lo) | b.lanes_eq(s_up)));
}

// The filtered search compares each candidate in full, so on text where
// nearly every position is a candidate that agrees far into the needle (a
// long needle over a run of one letter) it would cost text x needle bytes.
// The bytes compared are counted against those the scan has passed; past
// this budget the search goes on with one that is linear whatever the text.
struct VerifyBudget {
    std::size_t spent = 0;
    bool exceeded(std::size_t passed, std::size_t n) const { return spent > 2 * passed + 4 * n + 256; }
};

// A position found, none (kNotFound), or the position from which the
// linear search must go on because the budget ran out.
struct FilteredHit {
    std::size_t at;
    bool gave_up;
};

// The first occurrence at or after `from` (n >= 2, from + n <= hay size), by
// the vectorised filter on the first byte and the probe byte.
FilteredHit filtered_nocase(std::string_view hay, std::string_view lowered, std::size_t j, std::size_t from,
                            VerifyBudget& budget) {
    const std::size_t n = lowered.size();
    const char* p = hay.data();
    const char* nd = lowered.data();
    const std::size_t last_start = hay.size() - n;
    // Verifies candidate k: true when the search ends there.
    FilteredHit hit{kNotFound, false};
    auto verify = [&](std::size_t k) {
        const std::size_t agree = folded_prefix(p + k, nd, n);
        if (agree == n) {
            hit = {k, false};
            return true;
        }
        budget.spent += agree + 1;
        if (budget.exceeded(k, n)) {
            hit = {k + 1, true};
            return true;
        }
        return false;
    };
    const std::uint8_t first = platform::ascii_lower(static_cast<std::uint8_t>(nd[0]));
    const std::uint8_t second = platform::ascii_lower(static_cast<std::uint8_t>(nd[j]));
    std::size_t i = from;
    if (last_start >= 31) {
        const __m256i f_lo = Block32::splat(static_cast<char>(first));
        const __m256i f_up = Block32::splat(static_cast<char>(upper_ascii(first)));
        const __m256i s_lo = Block32::splat(static_cast<char>(second));
        const __m256i s_up = Block32::splat(static_cast<char>(upper_ascii(second)));
        for (; i + 31 <= last_start; i += 32) {
            std::uint32_t m = nocase_mask(p + i, j, f_lo, f_up, s_lo, s_up);
            while (m) {
                if (verify(i + simd::first_bit(m))) return hit;
                m &= m - 1;
            }
        }
        if (i <= last_start) {
            const std::size_t b = last_start - 31;
            std::uint32_t m = nocase_mask(p + b, j, f_lo, f_up, s_lo, s_up) >> (i - b);
            while (m) {
                if (verify(i + simd::first_bit(m))) return hit;
                m &= m - 1;
            }
        }
        return hit;
    }
    if (last_start - i >= 8 && hay.size() - i <= 96) {
        // Keys and most values are this short: filter every start at once on
        // a zero-padded copy (reads of the copy stay within its 128 bytes:
        // the probe is below n) and verify on the text itself. With fewer
        // starts the byte loop below is cheaper than the copy.
        alignas(32) char copy[128] = {};
        std::memcpy(copy, p + i, hay.size() - i);
        std::uint32_t m = nocase_mask(copy, j, _mm256_set1_epi8(static_cast<char>(first)),
                                      _mm256_set1_epi8(static_cast<char>(upper_ascii(first))),
                                      _mm256_set1_epi8(static_cast<char>(second)),
                                      _mm256_set1_epi8(static_cast<char>(upper_ascii(second))));
        m &= static_cast<std::uint32_t>((std::uint64_t{2} << (last_start - i)) - 1);  // starts i to last_start (< 31)
        while (m) {
            if (verify(i + static_cast<std::size_t>(__builtin_ctz(m)))) return hit;
            m &= m - 1;
        }
        return hit;
    }
    for (; i <= last_start; ++i)
        if (platform::ascii_lower(static_cast<std::uint8_t>(p[i])) == first && verify(i)) return hit;
    return hit;
}

// Knuth-Morris-Pratt over folded bytes from `from`: every occurrence,
// overlapping ones included, in time linear in the text and the needle. It
// reads every byte where the filter skips most, so it only takes over from
// the filtered search once that has spent its budget. on_match(at) answers
// whether to go on.
template <class OnMatch>
void kmp_nocase(std::string_view hay, std::string_view lowered, std::size_t from, OnMatch on_match) {
    const std::size_t n = lowered.size();
    std::string nd(n, '\0');
    for (std::size_t q = 0; q < n; ++q)
        nd[q] = static_cast<char>(platform::ascii_lower(static_cast<std::uint8_t>(lowered[q])));
    // border[q]: length of the longest proper border of nd[0..q].
    std::vector<std::size_t> border(n, 0);
    for (std::size_t q = 1, k = 0; q < n; ++q) {
        while (k > 0 && nd[q] != nd[k]) k = border[k - 1];
        if (nd[q] == nd[k]) ++k;
        border[q] = k;
    }
    std::size_t q = 0;
    for (std::size_t i = from; i < hay.size(); ++i) {
        const char c = static_cast<char>(platform::ascii_lower(static_cast<std::uint8_t>(hay[i])));
        while (q > 0 && c != nd[q]) q = border[q - 1];
        if (c == nd[q]) ++q;
        if (q == n) {
            if (!on_match(i + 1 - n)) return;
            q = border[n - 1];
        }
    }
}

}  // namespace

std::size_t ascii_nocase_probe(std::string_view lowered) {
    const std::size_t n = lowered.size();
    if (n < 2) return 0;
    // Besides the first byte, filter on the rarest other needle byte.
    const char* nd = lowered.data();
    std::size_t j = 1;
    for (std::size_t i = 2; i < n; ++i)
        if (byte_rank(platform::ascii_lower(static_cast<std::uint8_t>(nd[i]))) <
            byte_rank(platform::ascii_lower(static_cast<std::uint8_t>(nd[j]))))
            j = i;
    return j;
}

std::size_t find_ascii_nocase(std::string_view hay, std::string_view lowered) {
    return find_ascii_nocase(hay, lowered, ascii_nocase_probe(lowered));
}

std::size_t find_ascii_nocase(std::string_view hay, std::string_view lowered, std::size_t j) {
    const std::size_t n = lowered.size();
    if (n == 0) return 0;
    if (hay.size() < n) return kNotFound;
    if (n == 1) {
        const std::uint8_t first = platform::ascii_lower(static_cast<std::uint8_t>(lowered[0]));
        return find_either_byte(hay, static_cast<char>(first), static_cast<char>(upper_ascii(first)));
    }
    VerifyBudget budget;
    const FilteredHit hit = filtered_nocase(hay, lowered, j, 0, budget);
    if (!hit.gave_up) return hit.at;
    std::size_t found = kNotFound;
    kmp_nocase(hay, lowered, hit.at, [&](std::size_t at) {
        found = at;
        return false;
    });
    return found;
}

void find_all_ascii_nocase(std::string_view hay, std::string_view lowered, std::size_t j,
                           std::vector<std::uint64_t>& out) {
    const std::size_t n = lowered.size();
    if (n == 0 || hay.size() < n) return;
    if (n == 1) {
        const std::uint8_t first = platform::ascii_lower(static_cast<std::uint8_t>(lowered[0]));
        for (std::size_t pos = 0; pos < hay.size();) {
            const std::size_t k =
                find_either_byte(hay.substr(pos), static_cast<char>(first), static_cast<char>(upper_ascii(first)));
            if (k == kNotFound) return;
            out.push_back(pos + k);
            pos += k + 1;
        }
        return;
    }
    // One budget for the whole scan: occurrences found count as spent too.
    VerifyBudget budget;
    for (std::size_t pos = 0; pos + n <= hay.size();) {
        FilteredHit hit = filtered_nocase(hay, lowered, j, pos, budget);
        if (!hit.gave_up) {
            if (hit.at == kNotFound) return;
            out.push_back(hit.at);
            budget.spent += n;
            hit = {hit.at + 1, budget.exceeded(hit.at, n)};
        }
        if (hit.gave_up) {
            kmp_nocase(hay, lowered, hit.at, [&](std::size_t at) {
                out.push_back(at);
                return true;
            });
            return;
        }
        pos = hit.at;
    }
}

std::size_t find_substring(std::string_view hay, std::string_view needle) {
    std::size_t i1 = 0, i2 = 0;
    if (needle.size() >= 2) pick_probes(needle, i1, i2);
    return search(hay, needle, i1, i2);
}

SubstringFinder::SubstringFinder(std::string_view needle) : needle_(needle) {
    if (needle_.size() >= 2) pick_probes(needle_, i1_, i2_);
}

std::size_t SubstringFinder::find(std::string_view hay) const { return search(hay, needle_, i1_, i2_); }

}  // namespace rova_rudo

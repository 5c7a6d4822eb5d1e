// A cheap test that a text may hold a match of a regular expression, taken
// from the expression's own prefilter: RE2 names strings (atoms, lowered)
// of which at least one occurs in the lowered text of every match. Only the
// all-ASCII atoms are searched for, with A-Z folded: a text that is all
// ASCII lowers to its ASCII lowering, so an atom it holds is ASCII and is
// found so. A text with any byte at or above 0x80 always passes, since its
// match may rest on a non-ASCII atom or on a character that lowers to ASCII
// (the Kelvin sign to k, a dotted capital I to i, a long s folding with s).
// Exact on raw bytes: the gate fails a text only if the expression cannot
// match it, so a search may ask the expression only where the gate passes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rova_rudo/byte_search.hpp"

namespace rova_rudo {

// The shortest needle worth a search: shorter atoms are too common in text
// to leave out many texts.
inline constexpr std::size_t kGateMinNeedle = 3;

class RegexGate {
public:
    // The gate for the lowered atoms of an expression's prefilter; nullptr
    // when there are none (the expression may match any text) or too many
    // to search for.
    static std::shared_ptr<const RegexGate> from_atoms(const std::vector<std::string>& atoms);

    std::size_t needle_count() const { return lowered_.size(); }
    const std::string& needle(std::size_t i) const { return lowered_[i]; }
    std::size_t probe(std::size_t i) const { return probes_[i]; }
    // The most bytes a hit covers: the longest needle's length, at least 1.
    std::size_t longest() const { return longest_; }

    // Whether `text` holds a needle or a byte at or above 0x80.
    bool passes(std::string_view text) const;

private:
    std::vector<std::string> lowered_;  // A-Z lowered; none holds another
    std::vector<std::size_t> probes_;   // as ascii_nocase_probe of each
    std::size_t longest_ = 1;
};

// The hits of a gate in one haystack, asked for in ascending order: each
// needle's next occurrence and the next high byte are kept between calls,
// so that a walk over every hit searches for each needle once per hit of
// its own rather than once per hit of any.
class GateScan {
public:
    GateScan(const RegexGate& gate, std::string_view hay);

    // The first position at or after `from` where a needle starts (all of
    // it inside the haystack) or a byte at or above 0x80 stands; kNotFound
    // when none. `from` may not go down from one call to the next.
    std::size_t next(std::size_t from);

private:
    const RegexGate& gate_;
    std::string_view hay_;
    std::vector<std::size_t> at_;  // per needle, then the high bytes: the last hit found, or kNotFound
};

}  // namespace rova_rudo

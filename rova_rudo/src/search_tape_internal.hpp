// What the tape search's roads share: the raw scan for candidates and the
// candidate loop that verifies them on a tape. Internal to rova_rudo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "rova_rudo/matcher.hpp"
#include "rova_rudo/search_request.hpp"
#include "tape_parser/tape.hpp"

namespace rova_rudo::tape_search {

// A raw scan for a user's expression itself cannot stand in for
// per-scalar matching when the matcher sees only a scalar's own bytes: ^ and
// $ would anchor at the file's ends and a greedy pattern would run across
// neighbouring values; an empty needle has no raw occurrence at all. Those
// queries test every scalar entry instead, but for an expression with a
// gate that an input of `input_bytes` is worth, whose hits are the
// candidates.
bool needs_scalar_scan(const TextMatcher& m, std::uint64_t input_bytes);

// Start offsets, in `hay`, of the raw occurrences of `matcher` (of its gate's
// hits for a user's expression), as the candidate loop takes them:
// collapsed (at most one per string and per stretch between strings) when
// `collapse`.
std::vector<std::uint64_t> scan_offsets(std::string_view hay, const TextMatcher& matcher, bool collapse);

// Whether the raw scans collapse their hits (always, but in tests).
bool collapse_candidates();

// The candidate loop: locates each candidate (an absolute offset, ascending)
// on `tape`, whose entries hold offsets into `data`, keeps it only inside a
// string scalar, classifies it as key or value, verifies it on the scalar's
// own bytes and hands it to `sink` with its printed path, a path repeated
// from the report before it once, up to the query's limit. With
// `scalar_scan` (as needs_scalar_scan says of the query's prefilter) every
// string entry is tested instead and the candidates are ignored, the
// entries from `first_entry` up to `end_entry` only. Returns the number of
// matches handed on.
std::uint64_t verify_candidates(const tape_parser::Tape& tape, const std::uint8_t* data,
                                const std::vector<std::uint64_t>& candidates, bool scalar_scan,
                                const QueryMatchers& matchers, const SearchQuery& query, MatchSink& sink,
                                std::size_t first_entry = 0, std::size_t end_entry = SIZE_MAX);

}  // namespace rova_rudo::tape_search

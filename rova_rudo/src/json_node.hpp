// The strictly parsed value's layout: one 16-byte node per scalar, a
// container followed by its subtree, the kind and flags in the top bits.
// Shared by the reader that builds it and the writer that walks it; and
// the writers' line breaks, bounded by the same nesting limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rova_rudo/json_value.hpp"

namespace rova_rudo::json_detail {

using Kind = JsonDocument::Kind;
using Node = JsonDocument::Node;

constexpr int kKindShift = 61;
constexpr std::uint64_t kDecodedFlag = std::uint64_t{1} << 60;  // string text lives in the arena
// A number whose value a double cannot hold (a = offset, payload = length of
// its text): written as it stands. The bit is kDecodedFlag's: one marks
// strings only, the other numbers only.
constexpr std::uint64_t kAsWrittenFlag = kDecodedFlag;
constexpr std::uint64_t kSkipFlag = std::uint64_t{1} << 59;  // key of a member overridden by an earlier position
constexpr std::uint64_t kPayloadMask = (std::uint64_t{1} << 59) - 1;
// Entering the 128th open container fails, as the reference reader does.
constexpr std::size_t kMaxDepth = 128;

inline Kind kind_of(const Node& n) { return static_cast<Kind>(n.b >> kKindShift); }
inline std::uint64_t payload(const Node& n) { return n.b & kPayloadMask; }
inline Node make_node(Kind k, std::uint64_t a, std::uint64_t b_payload) {
    return Node{a, (static_cast<std::uint64_t>(k) << kKindShift) | b_payload};
}
inline bool is_container(Kind k) { return k == Kind::Array || k == Kind::Object; }

// ",\n" and two spaces per level, sliced from one constant: the reader
// bounds nesting at 127, so 2 + 2 * 127 bytes always suffice; 32 more let
// the text writer copy a slice in whole 32-byte blocks.
constexpr std::string_view kBreak =
    ",\n"
    "                                                                                                    "
    "                                                                                                    "
    "                                                                                        ";
static_assert(kBreak.size() >= 2 + 2 * kMaxDepth + 32);

}  // namespace rova_rudo::json_detail

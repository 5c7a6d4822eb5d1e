#include "rova_rudo/regex_gate.hpp"

#include <algorithm>

namespace rova_rudo {

namespace {

// Each needle costs a search of the text or document of its own: past this
// many the expression is asked of every text instead.
constexpr std::size_t kMaxNeedles = 8;
// A longer needle leaves out hardly more texts than its prefix does.
constexpr std::size_t kLongestNeedle = 32;
// Past this many distinct atoms, too many to be covered by a few, the
// needles that hold others are not looked for.
constexpr std::size_t kMaxCovering = 64;

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::shared_ptr<const RegexGate> RegexGate::from_atoms(const std::vector<std::string>& atoms) {
    if (atoms.empty()) return nullptr;
    std::vector<std::string> ascii;
    std::size_t longest = 0;
    for (const std::string& a : atoms) {
        if (!is_ascii(a) || a.empty()) continue;
        ascii.push_back(a);
        longest = std::max(longest, a.size());
    }
    // A text that holds an atom holds its prefixes: a needle is searched
    // for by at most its first kLongestNeedle bytes and, when there are too
    // many atoms (a class after a literal makes one per member), by their
    // prefixes of one length, fewer, the longest that are few enough.
    for (std::size_t len = std::min(longest, kLongestNeedle);; --len) {
        std::vector<std::string> cut;
        for (const std::string& a : ascii) cut.push_back(a.substr(0, len));
        // A needle that holds another is found only where the other is: the
        // shorter one alone says as much.
        std::sort(cut.begin(), cut.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        cut.erase(std::unique(cut.begin(), cut.end()), cut.end());
        if (cut.size() <= kMaxCovering) {
            auto gate = std::make_shared<RegexGate>();
            for (const std::string& a : cut) {
                const bool covered = std::any_of(gate->lowered_.begin(), gate->lowered_.end(),
                                                 [&](const std::string& b) { return a.find(b) != std::string::npos; });
                if (covered) continue;
                gate->lowered_.push_back(a);
                gate->probes_.push_back(ascii_nocase_probe(a));
                gate->longest_ = std::max(gate->longest_, a.size());
            }
            if (gate->lowered_.size() <= kMaxNeedles) return gate;
        }
        if (len <= kGateMinNeedle) return nullptr;
    }
}

bool RegexGate::passes(std::string_view text) const {
    for (std::size_t i = 0; i < lowered_.size(); ++i)
        if (find_ascii_nocase(text, lowered_[i], probes_[i]) != kNotFound) return true;
    return find_high_byte(text) != kNotFound;
}

GateScan::GateScan(const RegexGate& gate, std::string_view hay) : gate_(gate), hay_(hay) {
    at_.resize(gate.needle_count() + 1);
    for (std::size_t i = 0; i < gate.needle_count(); ++i)
        at_[i] = find_ascii_nocase(hay, gate.needle(i), gate.probe(i));
    at_.back() = find_high_byte(hay);
}

std::size_t GateScan::next(std::size_t from) {
    if (from >= hay_.size()) return kNotFound;
    const std::string_view rest = hay_.substr(from);
    std::size_t best = kNotFound;
    for (std::size_t i = 0; i < at_.size(); ++i) {
        std::size_t& a = at_[i];
        if (a < from) {
            const std::size_t k = i < gate_.needle_count() ? find_ascii_nocase(rest, gate_.needle(i), gate_.probe(i))
                                                           : find_high_byte(rest);
            a = k == kNotFound ? kNotFound : from + k;
        }
        best = std::min(best, a);
    }
    return best;
}

}  // namespace rova_rudo

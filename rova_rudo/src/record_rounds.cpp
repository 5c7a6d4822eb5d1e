#include "rova_rudo/record_rounds.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/pages.hpp"
#include "rova_rudo/byte_search.hpp"
#include "tape_parser/builder.hpp"

namespace rova_rudo {

namespace {

// The first offset at or after `at` that follows a line feed and holds "{"
// or "[", where a record likely starts (the inner lines of a pretty record
// are indented or start with "}" or "]"); the document's length if none.
std::uint64_t next_line_start(std::string_view d, std::uint64_t at) {
    while (at < d.size()) {
        const std::size_t nl = d.find('\n', at);
        if (nl == std::string_view::npos || nl + 1 >= d.size()) break;
        if (d[nl + 1] == '{' || d[nl + 1] == '[') return nl + 1;
        at = nl + 1;
    }
    return d.size();
}

// How far a guess at an element start is looked into: a value longer than
// this is taken as it is.
constexpr std::uint64_t kLook = 4096;

// How many guesses that do not end in a comma a cut looks at before it
// gives up: an array's elements seldom hold more than one each.
constexpr unsigned kMisses = 256;

// Whether the value that a guess puts at `p` likely ends in a comma, as an
// element that more elements follow does, and, when `then` is not 0, the
// value after the comma starts with `then`: false when it plainly does not,
// as where the guess stands at the closing quote of a string that ends in a
// comma (`"a,","b"`), at an object's key, at a number inside a string
// (`"1,5"`) or at the last element of a deeper array. Strings and brackets
// are followed within kLook bytes, and anything longer counts as ending so.
bool ends_in_comma(std::string_view d, std::uint64_t p, char then) {
    const std::uint64_t end = std::min<std::uint64_t>(d.size(), p + kLook);
    std::uint64_t q = p;
    std::uint64_t depth = 0;
    do {
        const char b = d[q];
        if (b == '"') {
            for (++q; q < end && d[q] != '"'; ++q) {
                if (d[q] == '\\') ++q;
                else if (static_cast<std::uint8_t>(d[q]) < 0x20) return false;  // never raw in a string
            }
        } else if (b == '[' || b == '{') {
            ++depth;
        } else if (b == ']' || b == '}') {
            if (depth-- == 0) return false;
        } else if (depth == 0) {
            // A number or a literal: up to the first byte that ends it.
            while (q + 1 < end && (std::isalnum(static_cast<unsigned char>(d[q + 1])) || d[q + 1] == '.' ||
                                   d[q + 1] == '-' || d[q + 1] == '+'))
                ++q;
        }
        ++q;
    } while (depth > 0 && q < end);
    q = skip_whitespace(d.data(), end, q);
    if (q >= end) return true;
    if (d[q] != ',') return false;
    if (then == 0) return true;
    ++q;
    q = skip_whitespace(d.data(), end, q);
    return q >= end || d[q] == then;
}

// The first offset at or after `at` that follows a comma and the whitespace
// after it and starts with `lead` (as array_element_lead gives it), where
// an element likely starts; the document's length if none. An object's
// lead, its first key, is rare elsewhere and is taken wherever it follows a
// comma. The other leads are common inside elements too, so a guess at one
// must also look like an element that ends in a comma: an array's, its "["
// and the whitespace after it, exactly (a pretty document's deeper arrays
// are indented further), and another array after the comma (a deeper array
// is seldom followed by one: rows hold scalars); a scalar's, a byte that
// starts a value of its kind. Those are looked for after each comma (a run
// of brackets has none to stop at) up to `give_up`, and up to kMisses
// guesses that fail, only: an array whose later elements are mostly of
// another kind (a string, then objects whose keys follow commas) is walked
// in turn rather than searched to its end for a guess.
std::uint64_t next_element_start(std::string_view d, std::uint64_t at, std::string_view lead, std::uint64_t give_up) {
    if (lead.empty()) return d.size();  // nothing to look for: the rest is one slice
    const char kind = lead[0];
    if (kind == '{') {
        while (at < d.size()) {
            const std::size_t p = find_substring(d.substr(at), lead);
            if (p == kNotFound) break;
            std::uint64_t q = at + p;
            while (q > 0 && is_json_whitespace(static_cast<std::uint8_t>(d[q - 1]))) --q;
            if (q > 0 && d[q - 1] == ',') return q;
            at += p + 1;
        }
        return d.size();
    }
    // Whether an element of the lead's kind starts at e.
    auto starts = [&](std::uint64_t e) {
        if (e >= d.size()) return false;
        const char b = d[e];
        if (kind == '[') {
            if (d.compare(e, lead.size(), lead) != 0) return false;
            const std::uint64_t after = e + lead.size();
            return lead.size() == 1 || after >= d.size() || !is_json_whitespace(static_cast<std::uint8_t>(d[after]));
        }
        if (kind == '"') return b == '"';
        if (kind == '-' || (kind >= '0' && kind <= '9')) return b == '-' || (b >= '0' && b <= '9');
        return b == 't' || b == 'f' || b == 'n';
    };
    give_up = std::min<std::uint64_t>(give_up, d.size());
    unsigned misses = 0;
    while (at < give_up) {
        const std::size_t p = d.substr(at, give_up - at).find(',');
        if (p == std::string_view::npos) break;
        const std::uint64_t comma = at + p;
        const std::uint64_t e = skip_whitespace(d.data(), d.size(), comma + 1);
        at = comma + 1;
        if (!starts(e)) continue;
        if (ends_in_comma(d, e, kind == '[' ? '[' : 0)) return comma + 1;
        if (++misses == kMisses) break;
    }
    return d.size();
}

}  // namespace

std::string_view array_element_lead(std::string_view d, std::uint64_t bracket) {
    JsonCursor first(d, bracket + 1);
    skip_whitespace(first);
    if (first.pos >= d.size()) return {};
    const char b = d[first.pos];
    if (b == '[') {
        JsonCursor inner(d, first.pos + 1);
        skip_whitespace(inner);
        return d.substr(first.pos, inner.pos - first.pos);
    }
    if (b == '"' || b == '-' || (b >= '0' && b <= '9') || b == 't' || b == 'f' || b == 'n')
        return d.substr(first.pos, 1);
    if (b != '{') return {};
    const std::size_t colon = d.find(':', first.pos);
    if (colon == std::string_view::npos || colon - first.pos > 64) return {};
    return d.substr(first.pos, colon + 1 - first.pos);
}

std::optional<RecordArray> find_record_array(std::string_view d, std::uint64_t at, unsigned threads,
                                             std::size_t slice) {
    if (at >= d.size() || d[at] != '[' || !RoundPlan::worth_it(d.size(), threads, slice)) return std::nullopt;
    const std::string_view lead = array_element_lead(d, at);
    if (lead.empty()) return std::nullopt;
    return RecordArray{at, lead};
}

std::optional<WrappedArray> find_wrapped_array(std::string_view d, std::uint64_t at, unsigned threads,
                                               std::size_t slice) {
    tape_parser::TapeBuilderState state;
    tape_parser::Tape tape;
    tape_parser::ParseStats stats;
    return find_wrapped_array(d, at, threads, slice, state, tape, stats);
}

std::optional<WrappedArray> find_wrapped_array(std::string_view d, std::uint64_t at, unsigned threads,
                                               std::size_t slice, tape_parser::TapeBuilderState& state,
                                               tape_parser::Tape& tape, tape_parser::ParseStats& stats) {
    if (at >= d.size() || d[at] != '{') return std::nullopt;
    const std::size_t close = d.rfind(']');
    if (close == std::string_view::npos || close <= at) return std::nullopt;
    const auto* data = reinterpret_cast<const std::uint8_t*>(d.data());
    std::uint64_t fed = at;  // the builder has read the bytes from `at` up to here
    std::uint64_t open = at;
    for (;;) {
        const void* b = std::memchr(data + open + 1, '[', close - open - 1);
        if (!b) return std::nullopt;
        open = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(b) - data);
        if (open > d.size() / 64 || !build_tape_chunk(data + fed, open - fed, fed, false, state, tape, stats).ok())
            return std::nullopt;
        fed = open;
        // In the wrapper's own members, a key read and its value due, no
        // token pending, and objects with a lead begin: an array of scalars
        // or of arrays (a list of tags, a pair of coordinates) is far more
        // often a small member before the array of records than that array.
        const bool at_member_value = state.stack.size() == 1 && state.stack[0].child_counter % 2 == 1 &&
                                     state.pending_kind == tape_parser::PendingKind::None && !state.in_string &&
                                     !state.escape_pending && state.unicode_pending == 0;
        if (at_member_value && array_element_lead(d, open).starts_with('{')) break;
    }
    if (!RoundPlan::worth_it(close - open, threads, slice)) return std::nullopt;
    return WrappedArray{{open, array_element_lead(d, open)}, close};
}

std::optional<std::uint64_t> RoundPlan::cut(std::uint64_t from) const {
    const std::uint64_t left = document_.size() - from;
    if (left < min_step(slice_)) return std::nullopt;
    // Slices shrink towards the end, so that the threads finish about
    // together, but not below the least worth a hand-off.
    const std::uint64_t step = std::min<std::uint64_t>(slice_, std::max(left / threads_, min_step(slice_)));
    const std::uint64_t until = array_ ? next_element_start(document_, from + step, lead_, from + step + 4 * slice_)
                                       : next_line_start(document_, from + step);
    // An element start found behind a long run of whitespace may lie at or
    // before `from`; any bound is sound (the slice after it is dropped when
    // it does not start a record), but every slice must move on.
    return until > from ? until : from + step;
}

void RoundPlan::give_back(std::uint64_t from, std::uint64_t to) const {
    if (!map_ || to <= from) return;
    constexpr std::uint64_t kFolio = std::uint64_t{2} << 20;
    const auto at = static_cast<std::uint64_t>(document_.data() - map_);  // the document's offset in the file
    const std::uint64_t first = std::max(at, (at + from) / kFolio * kFolio) - at;
    const std::uint64_t end = std::min<std::uint64_t>(document_.size(), (at + to + kFolio - 1) / kFolio * kFolio - at);
    platform::release_read_pages(document_.data() + first, end - first);
}

}  // namespace rova_rudo

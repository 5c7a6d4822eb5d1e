#include "rova_rudo/search_tape.hpp"

#include <re2/re2.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <variant>

#include "platform/fault.hpp"
#include "platform/file_kind.hpp"
#include "platform/io.hpp"
#include "platform/mmap.hpp"
#include "platform/system.hpp"
#include "platform/whole_file.hpp"
#include "rova_rudo/byte_search.hpp"
#include "rova_rudo/parser.hpp"
#include "rova_rudo/path.hpp"
#include "rova_rudo/regex_gate.hpp"
#include "search_tape_internal.hpp"
#include "tape_parser/parse.hpp"
#include "tape_parser/settings.hpp"
#include "tape_parser/streaming.hpp"

namespace rova_rudo {

using tape_parser::kNoParent;
using tape_parser::Tape;
using tape_parser::TapeEntry;
using tape_parser::TapeKind;
using tape_search::needs_scalar_scan;
using tape_search::scan_offsets;
using tape_search::verify_candidates;

namespace {

// The raw hits of a scan, as the candidate loop takes them. When collapsing,
// a hit is dropped if no double quote that may open a string stands between
// it and the hit kept before it (both included): only a string entry can
// match, and a hit in a string body other than the kept hit's would have
// that body's opening quote between them. So the dropped hit lies in the
// kept hit's string, whose one verification the loop does once for the
// first hit, or in no string at all, and the list holds at most one hit per
// string and per stretch between strings, however many raw occurrences the
// input holds. No backslash stands outside a string, so a quote after one
// opens nothing and is passed over (a long string of escaped quotes stays
// one candidate).
class CandidateList {
public:
    explicit CandidateList(bool collapse) : collapse_(collapse) {}

    bool collapses() const { return collapse_; }
    // Hit `at`, in ascending order; `hay` holds the input's bytes from
    // offset `base` on, `at` among them.
    void add(std::string_view hay, std::uint64_t base, std::uint64_t at) {
        if (at < drops_below(hay, base)) return;
        out_.push_back(at);
        clear_until_ = at;
        quote_found_ = false;
        open_ = true;
    }
    // Hits below this offset would be dropped; the look ahead for a quote
    // goes as far as `hay` (the input's bytes from `base` on) if need be.
    std::uint64_t drops_below(std::string_view hay, std::uint64_t base) {
        if (!collapse_ || !open_) return 0;
        if (!quote_found_) look_ahead(hay, base);
        return clear_until_;
    }
    // Before the bytes of `hay` are dropped: the look ahead takes them in.
    void reach(std::string_view hay, std::uint64_t base) { (void)drops_below(hay, base); }
    std::vector<std::uint64_t>& offsets() { return out_; }

private:
    // Moves clear_until_ over the bytes of `hay` up to the first quote that
    // may open a string (quote_found_ then), or to the end of `hay`.
    void look_ahead(std::string_view hay, std::uint64_t base) {
        const std::uint64_t end = base + hay.size();
        // Bytes no longer at hand: as if a quote stood there, which only keeps a hit more.
        if (clear_until_ < base) {
            quote_found_ = true;
            return;
        }
        for (std::uint64_t from = clear_until_; from < end;) {
            const void* q = std::memchr(hay.data() + (from - base), '"', end - from);
            if (!q) break;
            const std::uint64_t at = base + static_cast<std::uint64_t>(static_cast<const char*>(q) - hay.data());
            // The byte before a quote at the bytes' start is not at hand.
            if (at == base || hay[at - 1 - base] != '\\') {
                clear_until_ = at;
                quote_found_ = true;
                return;
            }
            from = at + 1;
        }
        clear_until_ = std::max(clear_until_, end);
    }

    std::vector<std::uint64_t> out_;
    bool collapse_;
    bool open_ = false;  // a hit is kept
    // From the last hit kept up to here stands no quote that may open a
    // string; quote_found_ when one stands here.
    std::uint64_t clear_until_ = 0;
    bool quote_found_ = false;
};

// For a matcher whose raw hits are scanned for block by block (a literal, an
// ASCII case-insensitive text, an expression's gate), the most bytes one hit
// covers, which consecutive blocks overlap by less one; 0 for any other.
std::size_t scan_span(const TextMatcher& m) {
    switch (m.kind()) {
        case TextMatcherKind::Literal:
        case TextMatcherKind::AsciiNoCase: return m.bytes().size();
        case TextMatcherKind::UserRegex: return m.gate() ? m.gate()->longest() : 0;
        default: return 0;
    }
}

// The hits of a regular expression's gate in one block, as scan_block
// takes them: the blocks overlap by the longest needle's length minus one,
// and a hit that starts in that overlap is left to the next block unless
// the block is the last.
void scan_gate_block(std::string_view hay, std::uint64_t base, const RegexGate& gate, bool last, CandidateList& out) {
    const std::size_t below = last ? hay.size() : hay.size() - (gate.longest() - 1);
    GateScan scan(gate, hay);
    for (std::size_t pos = 0;;) {
        const std::size_t k = scan.next(pos);
        if (k == kNotFound || k >= below) break;
        out.add(hay, base, base + k);
        const std::uint64_t skip = out.drops_below(hay, base);
        pos = std::max<std::size_t>(k + 1, skip > base ? static_cast<std::size_t>(skip - base) : 0);
    }
    out.reach(hay, base);
}

// The raw hits of a literal, an ASCII case-insensitive matcher or an
// expression's gate in one block of the input, `hay` from offset `base`,
// the last block when `last`; consecutive blocks overlap by the needle's
// length minus one, so that no occurrence is cut. A literal's
// occurrences do not overlap: `resume` is where the next may start. Every
// case-insensitive occurrence counts, overlapping ones too, so the search
// for them goes on past those the list would drop.
void scan_block(std::string_view hay, std::uint64_t base, const TextMatcher& matcher, bool last, std::uint64_t& resume,
                std::vector<std::uint64_t>& scratch, CandidateList& out) {
    if (matcher.kind() == TextMatcherKind::UserRegex) {
        scan_gate_block(hay, base, *matcher.gate(), last, out);
        return;
    }
    const std::string& needle = matcher.bytes();
    const std::size_t m = needle.size();
    if (matcher.kind() == TextMatcherKind::Literal) {
        const SubstringFinder finder(needle);
        std::size_t pos = resume > base ? static_cast<std::size_t>(resume - base) : 0;
        while (pos <= hay.size() && hay.size() - pos >= m) {
            const std::size_t k = finder.find(hay.substr(pos));
            if (k == kNotFound) break;
            out.add(hay, base, base + pos + k);
            pos += k + m;
            resume = base + pos;
        }
    } else if (!out.collapses()) {
        const AsciiNoCaseNeedle nd = matcher.ascii_needle();
        scratch.clear();
        find_all_ascii_nocase(hay, nd.lowered, nd.probe, scratch);
        for (const std::uint64_t o : scratch) out.add(hay, base, base + o);
    } else {
        const AsciiNoCaseNeedle nd = matcher.ascii_needle();
        for (std::size_t pos = 0; pos <= hay.size() && hay.size() - pos >= m;) {
            const std::size_t k = find_ascii_nocase(hay.substr(pos), nd.lowered, nd.probe);
            if (k == kNotFound) break;
            out.add(hay, base, base + pos + k);
            const std::uint64_t skip = out.drops_below(hay, base);
            pos = std::max<std::size_t>(pos + k + 1, skip > base ? static_cast<std::size_t>(skip - base) : 0);
        }
    }
    out.reach(hay, base);
}

void scan_regex(std::string_view hay, const re2::RE2& re, CandidateList& out) {
    std::size_t pos = 0;
    re2::StringPiece m;
    while (pos <= hay.size()) {
        if (!re.Match(re2::StringPiece(hay.data(), hay.size()), pos, hay.size(), re2::RE2::UNANCHORED, &m, 1)) break;
        const std::size_t at = static_cast<std::size_t>(m.data() - hay.data());
        out.add(hay, 0, at);
        // An empty match would be found again at the same place.
        pos = m.empty() ? at + 1 : at + m.size();
    }
}

// The bytes looked at per block by the scans of literals; the list of one
// block's occurrences is all a scan holds besides the candidates.
constexpr std::size_t kScanBlock = std::size_t{256} << 10;

ScalarKind scalar_kind(TapeKind k) {
    switch (k) {
        case TapeKind::Null: return ScalarKind::Null;
        case TapeKind::False:
        case TapeKind::True: return ScalarKind::Boolean;
        case TapeKind::Number: return ScalarKind::Number;
        default: return ScalarKind::String;
    }
}

void append_index(std::string& out, std::uint32_t index) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "[%u]", index);
    out.append(buf, static_cast<std::size_t>(n));
}

// The input the tape points into: the whole file read into memory, or the
// streamed parse's map of it.
struct ParsedInput {
    platform::ByteBuffer buffer;
    platform::MappedFile mapped;
    bool is_mapped = false;
    Tape tape;

    const std::uint8_t* data() const { return is_mapped ? mapped.map.data() : buffer.data(); }
    std::size_t size() const { return is_mapped ? mapped.map.size() : buffer.size(); }
};

// Candidates, one per this many bytes of a mapped file or more, make the
// whole map worth populating at once.
constexpr std::size_t kPopulateBytesPerCandidate = 16384;

// Reads the open file whole (a regular file below the streaming threshold,
// or a pipe, socket or device, which can be read only once and has no size)
// into the memory of `buffer` and parses it into the storage of `tape`. The
// bytes read are the bytes parsed and the bytes looked at afterwards,
// whatever happens to the file meanwhile.
platform::Result<ParsedInput, std::string> read_and_parse(const platform::File& file, std::uint64_t size,
                                                          std::uint64_t budget, unsigned processors,
                                                          platform::ByteBuffer buffer, Tape tape) {
    ParsedInput in;
    const auto t0 = std::chrono::steady_clock::now();
    auto whole = platform::read_whole_into(std::move(buffer), file.fd(), budget, size, processors);
    if (!whole) return platform::Err{whole.error().message()};
    in.buffer = std::move(whole.value());
    const double read_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    auto parsed = tape_parser::parse_buffer_chunked_into(std::move(tape), in.buffer.data(), in.buffer.size(),
                                                         tape_parser::chunk_size_for_len(in.buffer.size()), read_ms);
    if (!parsed) return platform::Err{std::move(parsed).error()};
    in.tape = std::move(parsed->tape);
    return in;
}

std::string_view span_of(const std::uint8_t* data, const TapeEntry& e) {
    return {reinterpret_cast<const char*>(data) + e.start(), static_cast<std::size_t>(e.end() - e.start())};
}

// The first entry at or after `from` whose start is at least `v` (n when
// none). Starts never decrease along the tape; the search gallops from
// `from`, since the answer is usually close (the next sibling after a small
// subtree, the next candidate's scalar), then bisects the last stride.
std::size_t first_start_at_or_after(const Tape& tape, std::size_t from, std::uint64_t v) {
    const std::size_t n = tape.size();
    std::size_t lo = from;
    // A short forward walk first: neighbouring entries share cache lines and
    // the hardware reads ahead, so nearby answers cost less than probing.
    for (const std::size_t stop = std::min(n, from + 16); lo < stop; ++lo)
        if (tape[lo].start() >= v) return lo;
    if (lo >= n) return n;
    std::size_t step = 16;
    while (lo < n && tape[lo].start() < v) {
        const std::size_t probe = lo + step;
        if (probe >= n || tape[probe].start() >= v) {
            const std::size_t hi = std::min(probe, n);
            const TapeEntry* at = std::lower_bound(tape.begin() + lo + 1, tape.begin() + hi, v,
                                                   [](const TapeEntry& t, std::uint64_t x) { return t.start() < x; });
            return static_cast<std::size_t>(at - tape.begin());
        }
        lo = probe;
        step *= 2;
    }
    return lo;
}

}  // namespace

namespace tape_search {

bool needs_scalar_scan(const TextMatcher& m, std::uint64_t input_bytes) {
    switch (m.kind()) {
        // The gate's hits are where a match may be; the expression is then
        // asked of each string they fall in, anchored to its own bytes.
        case TextMatcherKind::UserRegex: return !m.gate_for_input(input_bytes);
        case TextMatcherKind::Literal:
        case TextMatcherKind::AsciiNoCase: return m.bytes().empty();
        default: return false;
    }
}

std::vector<std::uint64_t> scan_offsets(std::string_view hay, const TextMatcher& matcher, bool collapse) {
    CandidateList out(collapse);
    if (const std::size_t m = scan_span(matcher)) {
        std::vector<std::uint64_t> scratch;
        std::uint64_t resume = 0;
        for (std::size_t base = 0;; base += kScanBlock) {
            const std::size_t len = std::min(hay.size() - base, kScanBlock + m - 1);
            const bool last = hay.size() - base <= kScanBlock + m - 1;
            scan_block(hay.substr(base, len), base, matcher, last, resume, scratch, out);
            if (last) break;
        }
    } else if (matcher.kind() == TextMatcherKind::EscapedRegex || matcher.kind() == TextMatcherKind::UserRegex) {
        scan_regex(hay, *matcher.regex(), out);
    }
    return std::move(out.offsets());
}

}  // namespace tape_search

namespace {

// The raw occurrences of a literal, case-insensitive or gated matcher in the file,
// read in blocks with positional reads (a scan of a map would fault in every
// page of it, which costs more than the copy); the same list as
// scan_offsets over the whole file. nullopt when a read fails.
std::optional<std::vector<std::uint64_t>> scan_file_blocks(const platform::File& f, const TextMatcher& matcher,
                                                           bool collapse, const std::atomic<bool>* cancel) {
    const std::size_t m = scan_span(matcher);
    CandidateList out(collapse);
    if (m == 0) return std::move(out.offsets());
    out.offsets().reserve(1024);
    std::vector<std::uint64_t> scratch;
    const std::size_t keep = m - 1;
    std::unique_ptr<char[]> buf(new char[kScanBlock + keep]);
    const std::size_t cap = kScanBlock + keep;
    std::uint64_t base = 0;    // file offset of buf[0]
    std::uint64_t resume = 0;  // where the next non-overlapping literal may start
    std::size_t have = 0;
    for (;;) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return std::nullopt;
        while (have < cap) {
            auto r = f.read_at(base + have,
                               std::span<std::byte>(reinterpret_cast<std::byte*>(buf.get()) + have, cap - have));
            if (!r) return std::nullopt;
            if (r.value() == 0) break;
            have += r.value();
        }
        const bool at_end = have < cap;
        // At the end the bytes kept from the block before are scanned even
        // with nothing read after them: a gate leaves the hits that start
        // there to this block.
        scan_block(std::string_view(buf.get(), have), base, matcher, at_end, resume, scratch, out);
        if (at_end) return std::move(out.offsets());
        // The last m - 1 bytes may begin an occurrence that the next block ends.
        std::memmove(buf.get(), buf.get() + have - keep, keep);
        base += have - keep;
        have = keep;
    }
}

// The worker's scan of the open file: blocks read for literals and gates, a
// map for other expressions (whose matches may span any distance). nullopt when the file
// cannot be read or mapped: the caller then scans the bytes it loaded.
// `cancel`, when set, stops a block scan early (its list is then not wanted).
std::optional<std::vector<std::uint64_t>> scan_open_file(const platform::File& f, const TextMatcher& matcher,
                                                         bool collapse, const std::atomic<bool>* cancel = nullptr) {
    if (matcher.is_none()) return std::vector<std::uint64_t>{};
    if (scan_span(matcher) > 0) return scan_file_blocks(f, matcher, collapse, cancel);
    auto map = platform::MemoryMap::map_file(f);
    if (!map) return std::nullopt;
    return scan_offsets(std::string_view(reinterpret_cast<const char*>(map->data()), map->size()), matcher, collapse);
}

std::atomic<bool> g_collapse{true};
std::atomic<std::uint64_t> g_last_candidates{0};

}  // namespace

bool tape_search::collapse_candidates() { return g_collapse.load(std::memory_order_relaxed); }

void set_candidate_collapse_for_tests(bool on) { g_collapse.store(on, std::memory_order_relaxed); }
std::uint64_t last_candidate_count_for_tests() { return g_last_candidates.load(std::memory_order_relaxed); }

std::vector<std::uint64_t> find_match_offsets(const std::string& path, const TextMatcher& matcher) {
    if (matcher.is_none()) return {};
    auto opened = platform::open_read(path, false);
    if (!opened) return {};
    auto found = scan_open_file(*opened, matcher, false);
    return found ? std::move(*found) : std::vector<std::uint64_t>{};
}

namespace {

// The entry after `k`'s subtree: its next sibling, or its container's end.
std::size_t next_sibling(const Tape& tape, std::size_t k) {
    // Entries that start before a container's end are its own subtree; a
    // scalar has none.
    return tape[k].is_container() ? first_start_at_or_after(tape, k + 1, tape[k].end()) : k + 1;
}

}  // namespace

const std::vector<std::uint32_t>& tape_children(const Tape& tape, TapeChildIndex& index, std::uint32_t node) {
    if (const auto* hit = index.find(node)) return *hit;
    std::vector<std::uint32_t> kids;
    const TapeEntry& e = tape[node];
    const std::size_t n = tape.size();
    if (e.kind() == TapeKind::Array) kids.reserve(e.child_count());
    else if (e.kind() == TapeKind::Object) kids.reserve(std::size_t{e.child_count()} * 2);
    else kids.reserve(8);
    const std::uint64_t node_end = e.end();
    std::size_t k = std::size_t{node} + 1;
    while (k < n && tape[k].start() < node_end) {
        kids.push_back(static_cast<std::uint32_t>(k));
        k = next_sibling(tape, k);
    }
    return *index.try_emplace(node, std::move(kids)).first;
}

namespace {

// Position of `child` in `node`'s child list.
std::optional<std::size_t> child_slot(const Tape& tape, TapeChildIndex& index, std::uint32_t node,
                                      std::uint32_t child) {
    const auto& kids = tape_children(tape, index, node);
    const auto it = std::lower_bound(kids.begin(), kids.end(), child);
    if (it == kids.end() || *it != child) return std::nullopt;
    return static_cast<std::size_t>(it - kids.begin());
}

}  // namespace

bool tape_child_position(const Tape& tape, TapeChildIndex& index, std::uint32_t node, std::uint32_t child) {
    const auto slot = child_slot(tape, index, node, child);
    return slot && *slot % 2 == 0;
}

std::optional<std::uint32_t> tape_member_key(const Tape& tape, TapeChildIndex& index, std::uint32_t node,
                                             std::uint32_t child) {
    const auto slot = child_slot(tape, index, node, child);
    if (!slot) return std::nullopt;
    return tape_children(tape, index, node)[*slot & ~std::size_t{1}];
}

void tape_node_path(const Tape& tape, const std::uint8_t* data, std::uint32_t node, std::string& out,
                    std::vector<TapePathSegment>& segments, TapeChildIndex& index) {
    out.clear();
    out.push_back('.');
    segments.clear();
    std::uint32_t a = node;
    for (;;) {
        const std::uint32_t p = tape[a].parent();
        if (p == kNoParent) break;
        const auto slot = child_slot(tape, index, p, a);
        if (!slot) break;
        const TapeKind pk = tape[p].kind();
        if (pk == TapeKind::Array) {
            segments.push_back({nullptr, 0, static_cast<std::uint32_t>(*slot)});
        } else if (pk == TapeKind::Object) {
            const std::uint32_t key = tape_children(tape, index, p)[*slot & ~std::size_t{1}];
            const std::string_view k = span_of(data, tape[key]);
            segments.push_back({k.data(), k.size(), 0});
        } else {
            break;
        }
        a = p;
    }
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (it->key) path_push_key(out, std::string_view(it->key, it->key_len));
        else append_index(out, it->index);
    }
}

void TapeCursor::advance(Link& link, std::uint32_t to) {
    std::size_t k = link.child;
    std::uint32_t slot = link.slot;
    std::uint32_t key = link.key;
    while (k < to) {
        k = next_sibling(tape_, k);
        ++slot;
        if (slot % 2 == 0) key = static_cast<std::uint32_t>(k);
    }
    const bool new_member = key != link.key || slot != link.slot;
    link.child = to;
    link.slot = slot;
    if (!new_member) return;
    link.key = key;
    if (tape_[link.container].is_object()) path_.set_key(span_of(data_, tape_[key]));
    else path_.set_index(slot);
}

void TapeCursor::move_to(std::uint32_t i) {
    if (i == at_) return;
    at_ = i;
    // The containers that end before `i` are left; the rest hold it.
    const std::uint64_t start = tape_[i].start();
    while (!chain_.empty() && start >= tape_[chain_.back().container].end()) {
        chain_.pop_back();
        path_.pop();
    }
    // Up from `i` to the innermost container kept (or to the top).
    const std::uint32_t kept = chain_.empty() ? kNoParent : chain_.back().container;
    climb_.clear();
    for (std::uint32_t a = i;;) {
        climb_.push_back(a);
        const std::uint32_t p = tape_[a].parent();
        if (p == kept) break;
        if (p == kNoParent) {
            // Only a tape whose parents and spans disagree gets here: the
            // way is taken again from the top.
            while (!chain_.empty()) {
                chain_.pop_back();
                path_.pop();
            }
            break;
        }
        a = p;
    }
    if (!chain_.empty()) advance(chain_.back(), climb_.back());
    // Down again through the containers entered, each from its first child.
    for (std::size_t j = climb_.size() - 1; j > 0; --j) {
        const std::uint32_t c = climb_[j];
        const bool object = tape_[c].is_object();
        if (object) path_.enter_object();
        else path_.enter_array();
        chain_.push_back({c, c + 1, 0, c + 1});
        if (object) path_.set_key(span_of(data_, tape_[c + 1]));
        advance(chain_.back(), climb_[j - 1]);
    }
}

namespace tape_search {

std::uint64_t verify_candidates(const Tape& tape, const std::uint8_t* data,
                                const std::vector<std::uint64_t>& candidates, bool scalar_scan,
                                const QueryMatchers& matchers, const SearchQuery& query, MatchSink& sink,
                                std::size_t first_entry, std::size_t end_entry) {
    const bool key_and_value = !query.term && !matchers.key.is_none() && !matchers.value.is_none();
    const TextMatcher& prefilter = !matchers.value.is_none() ? matchers.value : matchers.key;
    scalar_scan = scalar_scan && !prefilter.is_none();
    const bool inexact_keys = key_and_value && !scalar_scan && prefilter.kind() == TextMatcherKind::UserRegex;
    const std::size_t n = tape.size();

    // Entries are looked at in ascending order: one cursor walks forward.
    TapeCursor cursor(tape, data);
    ReportedPath reported;
    reported.reserve(64);
    std::uint64_t count = 0;
    std::size_t prev_entry = SIZE_MAX;

    // Returns false when the loop must end.
    auto consider = [&](std::size_t i) -> bool {
        // A second hit inside the scalar just looked at can only repeat its
        // outcome: the same verification, then the same path.
        if (i == prev_entry) return true;
        prev_entry = i;
        const TapeEntry& e = tape[i];
        // Keys are strings, and a term matches string values only: a number
        // or a literal holds the text in its raw bytes but is never a match.
        if (e.kind() != TapeKind::String) return true;
        const std::uint32_t parent = e.parent();
        const bool parent_is_object = parent != kNoParent && tape[parent].kind() == TapeKind::Object;
        // The builder lets any value stand where a key belongs ({1:2});
        // only a string there is a key.
        if (parent_is_object) cursor.move_to(static_cast<std::uint32_t>(i));
        const bool is_key = parent_is_object && e.kind() == TapeKind::String && cursor.at_key_position();
        if (is_key ? query.values_only : query.keys_only) return true;
        const TextMatcher& m = is_key ? matchers.key : matchers.value;
        if (m.is_none()) return true;
        const std::string_view text = span_of(data, e);
        // A key is looked at only where the value's text is found (the
        // scan's hits are where it is, exactly, but for a gate's).
        if (inexact_keys && is_key && !text_matcher_is_match(prefilter, text)) return true;
        const auto at = text_matcher_find(m, text);
        if (!at) return true;
        if (key_and_value && !is_key) {
            if (!parent_is_object) return true;
            const auto key = cursor.member_key();
            if (!key || *key == i) return true;
            if (!text_matcher_is_match(matchers.key, span_of(data, tape[*key]))) return true;
        }
        cursor.move_to(static_cast<std::uint32_t>(i));
        const std::string& current = cursor.path();
        if (reported.repeats(current)) return true;
        if (query.limit && count >= *query.limit) return false;
        const bool stop = sink.emit_search_match(current, text, scalar_kind(e.kind()),
                                                 is_key ? MatchShape::ObjectKey : MatchShape::Scalar, *at);
        ++count;
        if (stop) return false;
        reported.record(current);
        return true;
    };

    if (n > 0 && scalar_scan) {
        for (std::size_t i = first_entry; i < std::min(n, end_entry); ++i) {
            const TapeEntry& e = tape[i];
            if (e.kind() != TapeKind::String) continue;  // spares the expression; consider() holds the rule
            if (!text_matcher_is_match(prefilter, span_of(data, e))) continue;
            if (!consider(i)) break;
        }
    } else if (n > 0) {
        // Candidates ascend, so each search starts from the previous answer.
        std::size_t from = 0;
        for (const std::uint64_t c : candidates) {
            // i: the last entry whose start is at or below c.
            const std::size_t after = first_start_at_or_after(tape, from, c + 1);
            if (after == 0) continue;
            const std::size_t i = after - 1;
            from = i;
            const TapeEntry& e = tape[i];
            // Hits in whitespace, punctuation, brackets or on a string's quotes
            // fall outside every scalar's span.
            if (c >= e.end() || e.is_container()) continue;
            if (!consider(i)) break;
        }
    }
    return count;
}

}  // namespace tape_search

namespace {

// Below this size a file's candidates are taken on the calling thread from
// the bytes read: starting and joining the prefilter worker costs more than
// the scan it would overlap with the parse.
constexpr std::uint64_t kWorkerFromBytes = std::uint64_t{1} << 20;
// The memory of a whole read and of its tape is kept for the next file of
// the run up to this input size; a larger file's is given back.
constexpr std::uint64_t kKeepBelowBytes = std::uint64_t{8} << 20;

}  // namespace

// Slices of 4 MiB: a slice's tape (about its own size) is held once per
// thread, and a hand-off costs little beside a slice's parse.
TapeSearch::TapeSearch(const SearchQuery& query)
    : query_(query), matchers_(build_matchers(query_)), slice_bytes_(std::size_t{4} << 20) {}

TapeSearch::TapeSearch(const SearchQuery& query, unsigned slice_threads, std::size_t slice_bytes)
    : query_(query), matchers_(build_matchers(query_)), slice_threads_(slice_threads), slice_bytes_(slice_bytes) {}

SearchError TapeSearch::search(const std::string& path, MatchSink& sink) {
    // The file is opened once: the worker scans the same open file (its own
    // descriptor for it), the parse reads and maps it, so a rename or an
    // unlink meanwhile changes nothing.
    if (!matchers_) return matchers_.error();
    auto opened = platform::open_read(path);
    if (!opened) return SearchError::message(opened.error().message());
    const auto state = platform::open_file_state(*opened);
    if (!state) return SearchError::message(state.error().message());
    return search_open(path, std::move(*opened), *state, sink);
}

SearchError TapeSearch::search_open(const std::string& path, platform::File file, const platform::OpenFileState& state,
                                    MatchSink& sink) {
    // Memory that cannot be had fails this file, not the run.
    try {
        return search_file(path, std::move(file), state, sink);
    } catch (const std::bad_alloc&) {
        buffer_ = platform::ByteBuffer();
        tape_.release();
        return SearchError::message(platform::IoError{ENOMEM}.message());
    }
}

namespace {

// Starts the prefilter worker on a descriptor of its own for the open file,
// with its own copy of the matcher (sharing the compiled program, which is
// safe across threads). When it cannot have one, or cannot start, or cannot
// read the file, `found` stays empty and the candidates are taken on the
// calling thread from the bytes loaded.
void start_prefilter_worker(std::jthread& worker, const platform::File& file, const TextMatcher& prefilter,
                            bool collapse, std::optional<std::vector<std::uint64_t>>& found,
                            std::atomic<bool>& cancel) {
    platform::File own(::dup(file.fd()));
    if (!own.is_open()) return;
    try {
        worker = std::jthread([&found, &cancel, collapse, f = std::move(own), m = prefilter]() {
            try {
                found = scan_open_file(f, m, collapse, &cancel);
            } catch (...) {
                found.reset();  // memory ran out: the calling thread scans instead
            }
        });
    } catch (const std::system_error&) {
    }
}

// The streamed parse of a large regular file, which takes the file over.
platform::Result<ParsedInput, std::string> load_streamed(const std::string& path, platform::File file,
                                                         std::uint64_t size) {
    auto out = tape_parser::parse_file_streaming(path, std::move(file), size);
    if (!out) return platform::Err{std::move(out).error()};
    ParsedInput in;
    in.mapped = std::move(out->mapped);
    in.tape = std::move(out->tape);
    in.is_mapped = true;
    return in;
}

// The worker read the file on its own, until its join: the bytes it saw are
// the ones parsed only if the file stayed as it was until then. A read or a
// parse that failed over a file written meanwhile (a short read, a syntax
// error in bytes of two states) failed for that change alone, and only the
// change is said. `file` is the file read whole when `read_whole`, else a
// descriptor kept of the streamed file (or none).
std::optional<SearchError> changed_while_loading(const platform::File& file, const platform::FileStamp& before,
                                                 bool read_whole, bool failed) {
    if (read_whole) {
        if (!platform::still_as_stamped(file, before)) return SearchError::input_changed(platform::kFileChangedText);
    } else if (failed && file.is_open()) {
        if (const char* why = platform::stamp_change(file, before))
            return SearchError::input_changed(std::string("Background read error: ") + why);
    }
    return std::nullopt;
}

// Takes the candidates of a loaded input (the worker's, or scanned here from
// the bytes loaded), looks at each on the tape and checks the file after. A
// whole read small enough gives its memory and its tape back to `keep_buffer`
// and `keep_tape` for the next file.
SearchError search_loaded(ParsedInput& in, std::optional<std::vector<std::uint64_t>>& found,
                          const TextMatcher& prefilter, bool collapse, const QueryMatchers& matchers,
                          const SearchQuery& query, const platform::FileStamp& before, MatchSink& sink,
                          platform::ByteBuffer& keep_buffer, Tape& keep_tape) {
    const bool scalar_scan = !prefilter.is_none() && needs_scalar_scan(prefilter, in.size());
    const Tape& tape = in.tape;
    const std::uint8_t* data = in.data();
    // The builder takes a file of nothing but whitespace for an empty tape;
    // it holds no JSON value, as the in-memory walk says.
    if (tape.empty()) {
        JsonCursor c = document_cursor(std::string_view(reinterpret_cast<const char*>(data), in.size()));
        skip_whitespace(c);
        if (c.at_end()) return SearchError::parse(ParseError::unexpected_end());
    }
    std::vector<std::uint64_t> candidates;
    if (!prefilter.is_none() && !scalar_scan) {
        candidates =
            found ? std::move(*found)
                  : scan_offsets(std::string_view(reinterpret_cast<const char*>(data), in.size()), prefilter, collapse);
    }
    g_last_candidates.store(candidates.size(), std::memory_order_relaxed);
    // A frequent term reads the map nearly everywhere: one populating call
    // costs far less than a fault per page (or per fault-around block).
    if (in.is_mapped && candidates.size() >= in.size() / kPopulateBytesPerCandidate) in.mapped.map.populate();

    const std::uint64_t count = verify_candidates(tape, data, candidates, scalar_scan, matchers, query, sink);
    // A mapped file cut while its candidates were looked at read as zeros
    // past its new end; one written meanwhile no longer shows what was parsed.
    if (in.is_mapped) {
        if (const char* why = platform::map_change(in.mapped.file, in.mapped.map, before))
            return SearchError::input_changed(why);
    } else if (in.size() < kKeepBelowBytes) {
        keep_buffer = std::move(in.buffer);
        keep_tape = std::move(in.tape);
    }
    return SearchError::success(count);
}

}  // namespace

std::uint64_t TapeSearch::whole_read_budget(bool sized, std::uint64_t size) {
    if (processors_ == 0) processors_ = platform::processor_count();
    return sized && size < kKeepBelowBytes ? platform::small_read_budget() : platform::memory_budget();
}

SearchError TapeSearch::search_file(const std::string& path, platform::File file, const platform::OpenFileState& state,
                                    MatchSink& sink) {
    if (!matchers_) return matchers_.error();
    const QueryMatchers& matchers = *matchers_;
    const TextMatcher& prefilter = !matchers.value.is_none() ? matchers.value : matchers.key;

    const auto kind = state.kind;
    if (kind == platform::OpenFileKind::Directory) return SearchError::message(platform::IoError{EISDIR}.message());
    const platform::FileStamp before = state.stamp;
    // Only a regular file of known size can be scanned while it is parsed; a
    // pipe or a device is read once, and a /proc-like file of size 0 may
    // read differently each time: their candidates come from the bytes read
    // here.
    const bool sized = kind == platform::OpenFileKind::Regular && before.size > 0;
    in_slices_ = false;
    if (sized) {
        if (auto sliced = search_slices(file, before, sink)) {
            in_slices_ = true;
            return std::move(*sliced);
        }
    }
    const bool streamed = sized && before.size >= tape_parser::mmap_threshold_bytes();
    // A small file is read in one call, where the hint changes nothing but
    // costs a call of its own per file of a large tree.
    if (!sized || before.size >= kWorkerFromBytes) platform::advise_sequential(file);

    std::optional<std::vector<std::uint64_t>> found;
    std::atomic<bool> cancel{false};
    const bool collapse = g_collapse.load(std::memory_order_relaxed);
    // Joined on every way out, an allocation that throws during the parse
    // included: a thread left joinable ends the process.
    std::jthread worker;
    if (!prefilter.is_none() && sized && before.size >= kWorkerFromBytes && !needs_scalar_scan(prefilter, before.size))
        start_prefilter_worker(worker, file, prefilter, collapse, found, cancel);

    platform::Result<ParsedInput, std::string> loaded = platform::Err{std::string()};
    // The streamed parse takes the file over: a descriptor of the same open
    // file is kept to look at its stamp after a failure.
    platform::File watch;
    if (streamed) {
        watch = platform::File(::dup(file.fd()));
        loaded = load_streamed(path, std::move(file), before.size);
    } else {
        const std::uint64_t budget = whole_read_budget(sized, before.size);
        loaded =
            read_and_parse(file, sized ? before.size : 0, budget, processors_, std::move(buffer_), std::move(tape_));
        if (loaded) platform::reached_file_use(platform::FileUse::Parsed, file.fd());
    }
    // A file that failed needs no candidates: the worker stops at its next
    // block rather than read the rest of a large file for nothing.
    if (!loaded) cancel.store(true, std::memory_order_relaxed);
    if (worker.joinable()) worker.join();
    if (auto changed = changed_while_loading(sized && !streamed ? file : watch, before, sized && !streamed, !loaded))
        return std::move(*changed);
    if (!loaded) return SearchError::message(std::move(loaded).error());
    return search_loaded(*loaded, found, prefilter, collapse, matchers, query_, before, sink, buffer_, tape_);
}

SearchError run_tape_search(const std::string& path, const SearchQuery& query, MatchSink& sink) {
    TapeSearch search(query);
    return search.search(path, sink);
}

}  // namespace rova_rudo

// The tape search of a document that is one large array, in slices: the
// elements of each slice are parsed as a run of values into a tape of their
// own, on the slice's thread, and verified there by the candidate loop.
//
// The chunk builder skips commas wherever they stand, so the elements of the
// array, fed without their brackets, are the children of one container
// entry put at the head of the slice's tape: the tape is the whole
// document's tape for those elements, with the same spans, kinds and
// parents but for the element numbers, which count from the slice's first.
// A slice's bytes end where its parse stands between two elements (at depth
// one, no token pending): the next slice starts from the same state the
// whole document's parse has there exactly when it starts at that byte,
// which the window checks. Everything unusual fails the search in slices,
// and the whole-document road then answers as it always did.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/fault.hpp"
#include "platform/file_kind.hpp"
#include "platform/mmap.hpp"
#include "platform/system.hpp"
#include "rova_rudo/parser.hpp"
#include "rova_rudo/record_rounds.hpp"
#include "rova_rudo/search_tape.hpp"
#include "search_tape_internal.hpp"
#include "tape_parser/builder.hpp"
#include "tape_parser/parse.hpp"
#include "tape_parser/settings.hpp"
#include "tape_parser/timings.hpp"

namespace rova_rudo {

namespace {

using tape_parser::Tape;
using tape_parser::TapeEntry;
using tape_parser::TapeKind;

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The matches of one slice, held for their turn: each path without the
// element number it starts with (".[12].a" keeps 12 and ".a"); each text a
// view into the file's map, which lives until they are handed on.
class SliceMatches final : public MatchSink {
public:
    struct Held {
        std::uint32_t record;  // the element's number in the slice
        std::size_t path_end;  // in paths_; the path starts where the previous one ends
        std::string_view text;
        std::optional<std::uint64_t> offset;
        ScalarKind kind;
        MatchShape shape;
    };

    bool emit_search_match(std::string_view path, std::string_view text, ScalarKind kind, MatchShape shape,
                           std::optional<std::uint64_t> offset) override {
        // Every path on a slice's tape starts with its element: ".[k]".
        std::uint32_t record = 0;
        const auto r = std::from_chars(path.data() + 2, path.data() + path.size(), record);
        paths_.append(r.ptr + 1, path.data() + path.size());
        held_.push_back({record, paths_.size(), text, offset, kind, shape});
        return false;
    }

    void clear() {
        held_.clear();
        paths_.clear();
    }
    // Keeps the first `n` matches only.
    void keep(std::size_t n) {
        if (n >= held_.size()) return;
        paths_.resize(n == 0 ? 0 : held_[n - 1].path_end);
        held_.resize(n);
    }
    std::size_t size() const { return held_.size(); }

    // Hands the matches on to `sink`, the slice's first element numbered
    // `first`, counting each in `count`; true when the sink asks to stop.
    bool hand_on(MatchSink& sink, std::uint32_t first, std::string& path, std::uint64_t& count) const {
        std::size_t path_start = 0;
        for (const Held& h : held_) {
            path.assign(".[");
            char digits[16];
            const auto r = std::to_chars(digits, digits + sizeof digits, first + h.record);
            path.append(digits, r.ptr);
            path += ']';
            path.append(paths_, path_start, h.path_end - path_start);
            path_start = h.path_end;
            ++count;
            if (sink.emit_search_match(path, h.text, h.kind, h.shape, h.offset)) return true;
        }
        return false;
    }

private:
    std::vector<Held> held_;
    std::string paths_;
};

// One thread's means to parse and verify slices, kept from slice to slice:
// the tape's pages, once touched, serve every later slice.
struct SliceParser {
    Tape tape;
    tape_parser::TapeBuilderState state;
    tape_parser::ParseStats stats;
    QueryMatchers matchers;  // with regular-expression programs of its own
    double parse_ms = 0;     // in the builder, for the timings report
    std::uint64_t entries = 0;
};

// The parse and the verification of slices of one document.
class SlicedTapeSearch {
public:
    SlicedTapeSearch(std::string_view doc, std::uint64_t close, const QueryMatchers& matchers, const SearchQuery& query,
                     unsigned threads, std::size_t slice)
        : data_(reinterpret_cast<const std::uint8_t*>(doc.data())),
          close_(close),
          query_(query),
          parsers_(threads + 1) {
        const TextMatcher& prefilter = !matchers.value.is_none() ? matchers.value : matchers.key;
        scan_ = !prefilter.is_none() && !tape_search::needs_scalar_scan(prefilter);
        for (SliceParser& p : parsers_) {
            p.matchers = with_own_programs(matchers);
            (void)p.tape.reserve(static_cast<std::size_t>(tape_parser::tape_capacity_from_len(slice)));
        }
    }

    // Parses the elements from `begin` on (after the array's "[" or between
    // two elements) with parser `p`, up to the first place at or after
    // `until` where its parse stands between two elements after a comma, or
    // up to the closing bracket; `end` is where it stopped, `records` the
    // number of elements parsed. Until or End as walk_records says; Error
    // when the bytes parse otherwise than as elements of the array (the
    // whole document's parse then tells what is wrong). Then verifies their
    // candidates into `held`.
    RecordsEnd walk(unsigned p, std::uint64_t begin, std::uint64_t until, std::uint64_t& end, std::uint32_t& records,
                    SliceMatches& held) {
        SliceParser& sp = parsers_[p];
        const RecordsEnd how = parse(sp, begin, until, end, records);
        if (how == RecordsEnd::Error || done_verifying_.load(std::memory_order_relaxed)) return how;
        std::vector<std::uint64_t> candidates;
        if (scan_) {
            const TextMatcher& m = !sp.matchers.value.is_none() ? sp.matchers.value : sp.matchers.key;
            candidates =
                tape_search::scan_offsets(std::string_view(reinterpret_cast<const char*>(data_) + begin, end - begin),
                                          m, tape_search::collapse_candidates());
            for (std::uint64_t& c : candidates) c += begin;
        }
        tape_search::verify_candidates(sp.tape, data_, candidates, sp.matchers, query_, held);
        return how;
    }

    // Takes a slice's matches in document order; past the query's limit the
    // rest are dropped, and later slices are parsed without verification.
    void take(SliceMatches& held, std::uint32_t first) {
        if (query_.limit) {
            const std::uint64_t room = *query_.limit - std::min(*query_.limit, kept_);
            if (held.size() >= room) {
                held.keep(static_cast<std::size_t>(room));
                done_verifying_.store(true, std::memory_order_relaxed);
            }
        }
        kept_ += held.size();
        if (held.size() > 0) found_.push_back({first, std::move(held)});
    }

    // Hands every match taken on to `sink`; the number handed on.
    std::uint64_t hand_on(MatchSink& sink) const {
        std::uint64_t count = 0;
        std::string path;
        for (const auto& [first, held] : found_)
            if (held.hand_on(sink, first, path, count)) break;
        return count;
    }

    void report_timings(double total_ms, std::uint64_t bytes) const {
        tape_parser::ParseTimings t;
        std::uint64_t entries = 0;
        for (const SliceParser& p : parsers_) {
            t.parsing_ms += p.parse_ms;
            entries += p.entries;
        }
        t.bytes = bytes;
        tape_parser::print_parse_timings(t, total_ms, entries, "sliced-file");
    }

private:
    RecordsEnd parse(SliceParser& sp, std::uint64_t begin, std::uint64_t until, std::uint64_t& end,
                     std::uint32_t& records) {
        const auto t0 = std::chrono::steady_clock::now();
        Tape& tape = sp.tape;
        tape_parser::TapeBuilderState& st = sp.state;
        tape.clear();
        // The elements' container: a closer that matches no byte, so that a
        // bracket closing it ends the parse with an error.
        if (!tape.push_back(TapeEntry::open_container(begin, TapeKind::Array, tape_parser::kNoParent)))
            throw std::bad_alloc();
        st.stack.clear();
        st.stack.push_back({0, 0, 0});
        st.current_container = 0;
        st.root_values = 0;
        st.pending_kind = tape_parser::PendingKind::None;
        st.in_string = false;
        st.escape_pending = false;
        st.unicode_pending = 0;
        auto feed = [&](std::uint64_t from, std::uint64_t to, bool last) {
            return build_tape_chunk(data_ + from, to - from, from, last, st, tape, sp.stats).ok();
        };
        // Between two elements: the whole document's parse may be cut here.
        auto between = [&] {
            return st.stack.size() == 1 && st.pending_kind == tape_parser::PendingKind::None && !st.in_string &&
                   !st.escape_pending && st.unicode_pending == 0;
        };
        RecordsEnd how = RecordsEnd::Until;
        std::uint64_t at = until;
        bool ok;
        if (until >= close_) {
            // The last piece ends the elements: a number that runs to the
            // bracket ends there.
            ok = feed(begin, close_, true);
            at = close_;
            how = RecordsEnd::End;
        } else {
            ok = feed(begin, until, false);
            // A cut inside an element: on to the next comma after which the
            // parse stands between two elements.
            while (ok && !between()) {
                const void* comma = std::memchr(data_ + at, ',', close_ - at);
                if (!comma) {
                    ok = feed(at, close_, true);
                    at = close_;
                    how = RecordsEnd::End;
                    break;
                }
                const std::uint64_t next =
                    static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(comma) - data_) + 1;
                ok = feed(at, next, false);
                at = next;
            }
        }
        if (!ok || !between()) how = RecordsEnd::Error;
        records = st.stack.empty() ? 0 : st.stack[0].child_counter;
        tape[0].close(at, records);
        end = at;
        sp.parse_ms += ms_since(t0);
        sp.entries += tape.size();
        return how;
    }

    const std::uint8_t* data_;
    std::uint64_t close_;  // the closing bracket
    const SearchQuery& query_;
    bool scan_ = false;                 // candidates come from the raw scan (not every string)
    std::vector<SliceParser> parsers_;  // one per thread of the walk, the calling thread's last
    std::atomic<bool> done_verifying_{false};
    std::uint64_t kept_ = 0;
    std::vector<std::pair<std::uint32_t, SliceMatches>> found_;  // by first element number
};

}  // namespace

std::optional<SearchError> TapeSearch::search_slices(const platform::File& file, const platform::FileStamp& before,
                                                     MatchSink& sink) {
    if (!slice_threads_) slice_threads_ = platform::helper_thread_count(std::nullopt, platform::processor_count());
    const unsigned threads = *slice_threads_;
    if (!RoundPlan::worth_it(before.size, threads, slice_bytes_)) return std::nullopt;  // before mapping it
    const auto t0 = std::chrono::steady_clock::now();
    auto map = platform::MemoryMap::map_file(file);
    if (!map || map->size() == 0) return std::nullopt;
    const std::string_view doc(reinterpret_cast<const char*>(map->data()), map->size());
    // One array, whose first element is an object, then whitespace only.
    JsonCursor c = document_cursor(doc);
    skip_whitespace(c);
    const std::optional<RecordArray> array = find_record_array(doc, c.pos, threads, slice_bytes_);
    if (!array) return std::nullopt;
    std::uint64_t close = doc.size();
    while (close > c.pos && is_json_whitespace(static_cast<std::uint8_t>(doc[close - 1]))) --close;
    if (close <= c.pos + 1 || doc[close - 1] != ']') return std::nullopt;
    --close;

    SlicedTapeSearch search(doc, close, *matchers_, query_, threads, slice_bytes_);
    std::uint32_t j = 0;
    ParseError error;
    const RecordsEnd how = walk_in_slices<SliceMatches>(
        doc, &*array, threads, slice_bytes_, map->data(),  // a held text is read again from the map, a path is a copy
        c, j, error,
        [&](JsonCursor& cur, std::uint32_t& records, std::uint64_t until, ParseError&) {
            SliceMatches held;
            std::uint64_t end = cur.pos;
            std::uint32_t n = 0;
            const RecordsEnd r = search.walk(threads, cur.pos, until, end, n, held);
            if (r == RecordsEnd::Error) return r;
            search.take(held, records);
            records += n;
            cur.pos = end;
            return r;
        },
        [&](HeldSlice<SliceMatches>& s, unsigned i, JsonCursor& sc, std::uint64_t until) {
            SliceMatches& held = s.held ? *s.held : s.held.emplace();
            held.clear();
            std::uint64_t end = sc.pos;
            const RecordsEnd r = search.walk(i, sc.pos, until, end, s.records, held);
            sc.pos = end;
            return r;
        },
        NoSettle{},
        [&](SliceMatches& held, std::uint32_t first) {
            search.take(held, first);
            return false;
        });
    if (how != RecordsEnd::End || c.pos != close + 1) return std::nullopt;
    if (tape_parser::parser_timings_enabled()) search.report_timings(ms_since(t0), doc.size());
    // A file cut while it was read reads as zeros past its new end; one
    // written meanwhile no longer shows what was parsed.
    const bool same = platform::still_as_stamped(file, before);
    if (map->shrank()) return SearchError::message(platform::kFileShrankText);
    if (!same) return SearchError::message(platform::kFileChangedText);
    return SearchError::success(search.hand_on(sink));
}

}  // namespace rova_rudo

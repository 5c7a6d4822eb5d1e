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
#include <algorithm>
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
// element it starts with (".[12].a" keeps 12 and ".a"), or, for the parts
// of the document around the array, whole; each path and text copied, as
// the pages of the file's map behind the walk are given back (reading the
// text there again would map them again, one by one, on one thread).
class SliceMatches final : public MatchSink {
public:
    explicit SliceMatches(bool elements = true) : elements_(elements) {}

    bool emit_search_match(std::string_view path, std::string_view text, ScalarKind kind, MatchShape shape,
                           std::optional<std::uint64_t> offset) override {
        std::uint32_t record = 0;
        if (elements_) {
            // Every path on a slice's tape starts with its element: ".[k]".
            const auto r = std::from_chars(path.data() + 2, path.data() + path.size(), record);
            path.remove_prefix(static_cast<std::size_t>(r.ptr + 1 - path.data()));
        }
        bytes_.append(path);
        const std::size_t path_end = bytes_.size();
        bytes_.append(text);
        held_.push_back({path_end, bytes_.size(), offset.value_or(0), record, kind, shape, offset.has_value()});
        return false;
    }

    void clear() {
        held_.clear();
        bytes_.clear();
    }
    // Keeps the first `n` matches only.
    void keep(std::size_t n) {
        if (n >= held_.size()) return;
        bytes_.resize(n == 0 ? 0 : held_[n - 1].text_end);
        held_.resize(n);
    }
    std::size_t size() const { return held_.size(); }
    // What holding them costs.
    std::size_t bytes() const { return held_.size() * sizeof(Held) + bytes_.size(); }

    std::uint64_t begin = 0;  // where the slice's bytes begin

    // How matches handed on from several holders go on to the sink: a path
    // that repeats the one handed on before it is one result, and the
    // query's limit counts them all.
    struct Output {
        MatchSink& sink;
        std::optional<std::uint64_t> limit;
        std::string path;
        ReportedPath reported;
        std::uint64_t count = 0;
    };
    // Hands the matches on, the elements' paths under `prefix` (the array's
    // path) and numbered from `first`; true once the output is to stop.
    bool hand_on(Output& out, std::string_view prefix, std::uint32_t first) const {
        std::size_t at = 0;
        for (const Held& h : held_) {
            out.path.clear();
            if (elements_) {
                out.path.append(prefix);
                out.path += '[';
                char digits[16];
                const auto r = std::to_chars(digits, digits + sizeof digits, first + h.record);
                out.path.append(digits, r.ptr);
                out.path += ']';
            }
            out.path.append(bytes_, at, h.path_end - at);
            const std::string_view text(bytes_.data() + h.path_end, h.text_end - h.path_end);
            at = h.text_end;
            if (out.reported.repeats(out.path)) continue;
            if (out.limit && out.count >= *out.limit) return true;
            ++out.count;
            const std::optional<std::uint64_t> offset = h.has_offset ? std::optional(h.offset) : std::nullopt;
            if (out.sink.emit_search_match(out.path, text, h.kind, h.shape, offset)) return true;
            out.reported.record(out.path);
        }
        return false;
    }

private:
    struct Held {
        std::size_t path_end;  // in bytes_, where the path (from the previous text's end) ends
        std::size_t text_end;
        std::uint64_t offset;  // when has_offset
        std::uint32_t record;  // the element's number in the slice
        ScalarKind kind;
        MatchShape shape;
        bool has_offset;
    };
    bool elements_;
    std::vector<Held> held_;
    std::string bytes_;
};

// The document's tape with the elements of its array of records left out:
// the array is an entry of its own span with no children. For a document
// that is the array, that entry alone; for a wrapper object, its members
// around the array as well, parsed in turn.
struct RecordFrame {
    RecordArray array;
    std::uint64_t close = 0;  // the array's "]"
    Tape tape;
    std::size_t entry = 0;  // the array's
    std::string path;       // the array's printed path
};

// The frame of `doc`'s array of records, when a walk of it in slices is
// worth it: the document is the array, or a wrapper object one of whose
// members it is, opening within the first 64th of the document and closing at
// its last "]"; nullopt when there is none, or what surrounds it is not
// what the whole document's parse takes alike.
std::optional<RecordFrame> find_frame(std::string_view doc, unsigned threads, std::size_t slice) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(doc.data());
    JsonCursor c(doc, document_cursor(doc).pos);
    skip_whitespace(c);
    if (c.at_end() || (c.peek() != '[' && c.peek() != '{')) return std::nullopt;
    RecordFrame f;
    tape_parser::TapeBuilderState st;
    tape_parser::ParseStats stats;
    if (c.peek() == '{') {
        const std::optional<WrappedArray> wrapped = find_wrapped_array(doc, c.pos, threads, slice, st, f.tape, stats);
        if (!wrapped) return std::nullopt;
        f.array = wrapped->array;
        f.close = wrapped->close;
    } else {
        std::uint64_t end = doc.size();
        while (end > c.pos && is_json_whitespace(data[end - 1])) --end;
        f.close = end - 1;
        if (doc[f.close] != ']' || f.close <= c.pos) return std::nullopt;
        f.array.open = c.pos;
        if (!RoundPlan::worth_it(f.close - f.array.open, threads, slice)) return std::nullopt;
        f.array.lead = array_element_lead(doc, f.array.open);
        if (f.array.lead.empty()) return std::nullopt;
    }
    const std::uint64_t open = f.array.open;
    // Elements are numbered in 32 bits: a container and its comma take
    // three bytes at least (as the search bounds the file's size), a scalar
    // and its comma two.
    if (f.array.lead[0] != '{' && f.array.lead[0] != '[' && (f.close - open) / 2 > tape_parser::kMaxTapeEntries)
        return std::nullopt;
    // An array in which no element start is guessed a slice on (one that
    // opens a long run of brackets, say) would be parsed into one tape in
    // turn, which the whole document's road builds in less memory.
    if (const auto cut = RoundPlan(doc, true, f.array.lead, threads, slice).cut(open + 1); !cut || *cut >= f.close)
        return std::nullopt;
    f.entry = f.tape.size();
    TapeEntry array = TapeEntry::open_container(open, TapeKind::Array, st.current_container);
    array.close(f.close + 1, 0);
    if (!f.tape.push_back(array)) throw std::bad_alloc();
    if (st.stack.empty()) ++st.root_values;
    else ++st.stack.back().child_counter;
    const std::uint64_t after = f.close + 1;
    if (!build_tape_chunk(data + after, doc.size() - after, after, true, st, f.tape, stats).ok() ||
        !tape_parser::finish_tape(st, doc.size(), f.tape, stats).ok() || st.root_values != 1)
        return std::nullopt;
    TapeCursor cursor(f.tape, data);
    cursor.move_to(static_cast<std::uint32_t>(f.entry));
    f.path = cursor.path();
    return f;
}

// The matches of the elements held until the whole document has parsed
// take at most this many slices' bytes (128 MiB in all, a frequent term's
// matches in a document of some GiB); the rest are searched again then.
constexpr std::size_t kHeldSlices = 32;

// The slice for an array that opens at `open` and closes at `close`: a
// dense one (short scalars, as in the rows of a table) builds up to four
// bytes of tape per input byte, where records build about one, so its
// slices are cut smaller, and a thread's tape stays within one and a half
// times its slice. Every value stands after a "[", "{", "," or ":", so
// counting those in the array's first bytes counts its entries.
std::size_t slice_for_density(std::string_view doc, std::uint64_t open, std::uint64_t close, std::size_t slice) {
    constexpr std::uint64_t kSample = 256 << 10;
    const std::string_view s = doc.substr(open, std::min<std::uint64_t>(kSample, close - open));
    const auto values = static_cast<std::uint64_t>(
        std::count_if(s.begin(), s.end(), [](char ch) { return ch == ',' || ch == ':' || ch == '[' || ch == '{'; }));
    const std::uint64_t tape = values * sizeof(TapeEntry) * 2 / 3;
    if (tape <= s.size()) return slice;
    const auto least = std::min<std::size_t>(slice, std::size_t{256} << 10);
    return std::max<std::size_t>(least, static_cast<std::size_t>(slice * s.size() / tape));
}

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
                     unsigned threads, std::size_t slice, std::size_t held_budget)
        : data_(reinterpret_cast<const std::uint8_t*>(doc.data())),
          size_(doc.size()),
          close_(close),
          query_(query),
          parsers_(threads + 1),
          budget_(held_budget) {
        const TextMatcher& prefilter = !matchers.value.is_none() ? matchers.value : matchers.key;
        scan_ = !prefilter.is_none() && !tape_search::needs_scalar_scan(prefilter, size_);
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
        tape_search::verify_candidates(sp.tape, data_, candidates(sp, begin, end), !scan_, sp.matchers, query_, held);
        return how;
    }

    // Verifies the frame's candidates before the array (`after` false) or
    // after it; held in document order with the slices' matches.
    void verify_frame(const RecordFrame& frame, bool after) {
        SliceParser& sp = parsers_.back();
        const std::uint64_t from = after ? frame.close + 1 : 0;
        const std::uint64_t to = after ? size_ : frame.array.open;
        SliceMatches& held = after ? after_ : before_;
        tape_search::verify_candidates(frame.tape, data_, candidates(sp, from, to), !scan_, sp.matchers, query_, held,
                                       after ? frame.entry + 1 : 0, after ? SIZE_MAX : frame.entry);
        if (!after) take(before_, 0, false);
    }

    // Takes a slice's matches in document order, its first element
    // numbered `first`: held, or once handing on directly, handed on. Past
    // the query's limit the rest are dropped, and later slices are parsed
    // without verification; so they are once the held matches pass their
    // budget, and from that slice on the elements are searched again once
    // the whole document is known good (resume()).
    void take(SliceMatches& held, std::uint32_t first, bool keep = true) {
        if (direct_) {
            if (held.hand_on(*direct_, array_path_, first)) stopped_ = true;
            return;
        }
        if (resume_) return;
        if (query_.limit) {
            const std::uint64_t room = *query_.limit - std::min(*query_.limit, kept_);
            if (held.size() >= room) {
                held.keep(static_cast<std::size_t>(room));
                done_verifying_.store(true, std::memory_order_relaxed);
            }
        }
        if (keep && held_bytes_ + held.bytes() > budget_) {
            resume_ = Resume{held.begin, first};
            done_verifying_.store(true, std::memory_order_relaxed);
            return;
        }
        kept_ += held.size();
        if (!keep) return;
        held_bytes_ += held.bytes();
        if (held.size() > 0) found_.push_back({first, std::move(held)});
    }

    // Where the elements are to be searched again, if anywhere: the bytes
    // and the number of the first.
    struct Resume {
        std::uint64_t begin;
        std::uint32_t first;
    };
    const std::optional<Resume>& resume() const { return resume_; }

    // Hands the matches held before the array and in its elements on to
    // `out`; true once it is to stop. From then on take() hands on
    // directly, and every slice is verified again.
    bool hand_on_held(SliceMatches::Output& out, std::string_view array_path) {
        bool stop = before_.hand_on(out, {}, 0);
        for (auto it = found_.begin(); !stop && it != found_.end(); ++it)
            stop = it->second.hand_on(out, array_path, it->first);
        found_.clear();
        direct_ = &out;
        array_path_ = array_path;
        done_verifying_.store(false, std::memory_order_relaxed);
        return stop;
    }
    // Whether a direct hand-on was asked to stop.
    bool stopped() const { return stopped_; }
    // Hands the matches after the array on to `out`.
    void hand_on_after(SliceMatches::Output& out) const { (void)after_.hand_on(out, {}, 0); }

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
    // The raw scan's candidates in the bytes [from, to), as file offsets;
    // none when every string is tested instead.
    std::vector<std::uint64_t> candidates(const SliceParser& sp, std::uint64_t from, std::uint64_t to) const {
        if (!scan_) return {};
        const TextMatcher& m = !sp.matchers.value.is_none() ? sp.matchers.value : sp.matchers.key;
        std::vector<std::uint64_t> found =
            tape_search::scan_offsets(std::string_view(reinterpret_cast<const char*>(data_) + from, to - from), m,
                                      tape_search::collapse_candidates());
        for (std::uint64_t& c : found) c += from;
        return found;
    }

    RecordsEnd parse(SliceParser& sp, std::uint64_t begin, std::uint64_t until, std::uint64_t& end,
                     std::uint32_t& records) {
        const auto t0 = std::chrono::steady_clock::now();
        if (begin > close_) return RecordsEnd::Error;  // a slice cut after the array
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
    std::uint64_t size_;
    std::uint64_t close_;  // the closing bracket
    const SearchQuery& query_;
    bool scan_ = false;                 // candidates come from the raw scan (not every string)
    std::vector<SliceParser> parsers_;  // one per thread of the walk, the calling thread's last
    std::atomic<bool> done_verifying_{false};
    std::uint64_t kept_ = 0;
    std::size_t held_bytes_ = 0;
    std::size_t budget_;  // for the held matches of the elements
    std::optional<Resume> resume_;
    SliceMatches::Output* direct_ = nullptr;
    std::string_view array_path_;
    bool stopped_ = false;
    SliceMatches before_{false};                                 // the frame's before the array
    std::vector<std::pair<std::uint32_t, SliceMatches>> found_;  // by first element number
    SliceMatches after_{false};                                  // and after it
};

}  // namespace

std::optional<SearchError> TapeSearch::search_slices(const platform::File& file, const platform::FileStamp& before,
                                                     MatchSink& sink) {
    if (!slice_threads_) slice_threads_ = platform::slice_thread_count();
    const unsigned threads = *slice_threads_;
    if (threads == 0) return std::nullopt;
    // One thread parses every slice in turn, into one slice's tape used
    // again and again: the whole document's tape, and the first touch of
    // its pages, are never paid for. Worth it for what two would share.
    const unsigned worth = std::max(threads, 2u);
    if (!RoundPlan::worth_it(before.size, worth, slice_bytes_)) return std::nullopt;  // before mapping it
    // Elements are numbered in 32 bits, and a tape holds fewer entries:
    // more elements than that, the whole document's road says so.
    if (before.size / 3 > tape_parser::kMaxTapeEntries) return std::nullopt;
    const auto t0 = std::chrono::steady_clock::now();
    auto map = platform::MemoryMap::map_file(file);
    if (!map || map->size() == 0) return std::nullopt;
    platform::reached_file_use(platform::FileUse::Mapped, file.fd());
    const std::string_view doc(reinterpret_cast<const char*>(map->data()), map->size());
    const std::optional<RecordFrame> frame = find_frame(doc, worth, slice_bytes_);
    if (!frame) return std::nullopt;
    const std::uint64_t close = frame->close;
    const std::size_t slice = slice_for_density(doc, frame->array.open, close, slice_bytes_);

    SlicedTapeSearch search(doc, close, *matchers_, query_, threads, slice, kHeldSlices * slice_bytes_);
    search.verify_frame(*frame, false);
    auto in_turn = [&](JsonCursor& cur, std::uint32_t& records, std::uint64_t until, ParseError&) {
        SliceMatches held;
        held.begin = cur.pos;
        std::uint64_t end = cur.pos;
        std::uint32_t n = 0;
        const RecordsEnd r = search.walk(threads, cur.pos, until, end, n, held);
        if (r == RecordsEnd::Error) return r;
        search.take(held, records);
        records += n;
        cur.pos = end;
        return search.stopped() ? RecordsEnd::Stopped : r;
    };
    auto ahead = [&](HeldSlice<SliceMatches>& s, unsigned i, JsonCursor& sc, std::uint64_t until) {
        SliceMatches& held = s.held ? *s.held : s.held.emplace();
        held.clear();
        held.begin = sc.pos;
        std::uint64_t end = sc.pos;
        const RecordsEnd r = search.walk(i, sc.pos, until, end, s.records, held);
        sc.pos = end;
        return r;
    };
    auto hand_on = [&](SliceMatches& held, std::uint32_t first) {
        search.take(held, first);
        return search.stopped();
    };
    JsonCursor c(doc);
    std::uint32_t j = 0;
    ParseError error;
    RecordsEnd how = walk_in_slices<SliceMatches>(doc, &frame->array, threads, slice,
                                                  map->data(),  // held paths and texts are copies
                                                  c, j, error, in_turn, ahead, NoSettle{}, hand_on);
    if (how != RecordsEnd::End || c.pos != close + 1) return std::nullopt;
    search.verify_frame(*frame, true);
    if (tape_parser::parser_timings_enabled()) search.report_timings(ms_since(t0), doc.size());
    // A file cut while it was read reads as zeros past its new end; one
    // written meanwhile no longer shows what was parsed.
    auto changed = [&]() -> std::optional<SearchError> {
        if (const char* why = platform::map_change(file, *map, before)) return SearchError::input_changed(why);
        return std::nullopt;
    };
    if (auto e = changed()) return e;
    SliceMatches::Output out{sink, query_.limit, {}, {}, 0};
    bool stop = search.hand_on_held(out, frame->path);
    if (!stop && search.resume()) {
        // The document is good: the elements past the held matches are
        // searched again, each slice's matches handed on as it comes.
        const RecordArray rest{search.resume()->begin - 1, frame->array.lead};  // the walk starts after `open`
        j = search.resume()->first;
        how = walk_in_slices<SliceMatches>(doc, &rest, threads, slice, map->data(), c, j, error, in_turn, ahead,
                                           NoSettle{}, hand_on);
        stop = how == RecordsEnd::Stopped;
        // Parsed the same once already: a file written meanwhile.
        if (!stop && (how != RecordsEnd::End || c.pos != close + 1))
            return SearchError::input_changed(platform::kFileChangedText);
    }
    if (!stop) search.hand_on_after(out);
    if (search.resume()) {
        if (auto e = changed()) return e;
    }
    return SearchError::success(out.count);
}

}  // namespace rova_rudo

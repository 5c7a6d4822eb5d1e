// The records of JSON Lines, or the elements of a document that is one
// array, walked in slices on several threads, with what each slice found
// handed on in document order, so that the caller sees what one walk in turn
// would have given.
//
// The rest of the document is cut into slices at places where a record
// likely starts (a line that opens with "{" or "[", or for an array a comma
// followed by the opening its first element has), a window of them ahead of
// the walk in turn. Threads kept for the whole walk take the next slice as
// they come free and walk it ahead with a fresh walker that holds its
// results; the calling thread walks the first slice itself and hands the
// others on, each as soon as it is done, while the threads go on with later
// ones. A held slice counts only when its first record starts where the walk
// before it stopped: one that began inside a record (in a string that holds
// a line feed and "{", say) is dropped, and the calling thread walks its
// records in turn up to the next slice.
//
// The walker of a slice starts with no state at all, which is sound only
// because nothing a walker keeps reaches past the end of a record: a
// record's results rest on the record alone. A caller whose results depend
// on what came before (the record numbers a path pattern looks at, a limit
// that counts results across records) must not walk in slices.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/pages.hpp"
#include "platform/parallel.hpp"
#include "rova_rudo/event_walker.hpp"
#include "rova_rudo/parser.hpp"

namespace tape_parser {
class Tape;
struct TapeBuilderState;
struct ParseStats;
}  // namespace tape_parser

namespace rova_rudo {

// How a run of records ended.
enum class RecordsEnd : std::uint8_t {
    End,      // the document ended after a record
    Until,    // the next record starts at or after the given offset; the cursor is at it
    Stopped,  // the walker asked to stop
    Error,    // a syntax error (`error`)
};

// Walks records from the cursor, numbering them from j on; j ends as the
// number of the next record. `walk_one(c, j)` walks the one value of record
// j from the cursor. JSON Lines records are separated by whitespace and the
// cursor stands at a record's first byte; the elements of an array (`array`)
// are separated by commas, the cursor stands after the "[" or a comma, and
// End leaves it at the "]".
template <typename WalkOne>
RecordsEnd walk_records(JsonCursor& c, WalkOne&& walk_one, std::uint32_t& j, std::uint64_t until, bool array,
                        ParseError& error) {
    for (;;) {
        WalkOutcome o = walk_one(c, j);
        if (o.is_error()) {
            error = o.error();
            return RecordsEnd::Error;
        }
        if (o.stopped()) return RecordsEnd::Stopped;
        skip_whitespace(c);
        if (!array) {
            if (c.at_end()) return RecordsEnd::End;
        } else if (c.at_end()) {
            error = ParseError::unexpected_end();
            return RecordsEnd::Error;
        } else if (c.peek() == ']') {
            return RecordsEnd::End;
        } else if (c.peek() == ',') {
            ++c.pos;
        } else {
            error = ParseError::unexpected_byte(c.peek(), c.pos);
            return RecordsEnd::Error;
        }
        ++j;
        if (c.pos >= until) return RecordsEnd::Until;
    }
}

// For a document that is one array, with `bracket` at its "[": how its
// first element begins, which the slices' cuts look for after a comma. For
// an object, its text up to its first colon (as `{"id":`, indentation
// included), which most elements of a large array of records begin with
// and deeper objects seldom do; for an array, its "[" and the whitespace
// after it (a pretty document's deeper arrays are indented further); for a
// scalar, its first byte, which stands for its kind (a string, a number, or
// true, false and null). Empty when there is none (no element, or an
// object's first key is far from its start), and the array is then not
// walked in rounds.
std::string_view array_element_lead(std::string_view document, std::uint64_t bracket);

// The one piece of the walk's plan that its walkers see: the document, its
// record layout, the number of threads and the bytes of a slice.
class RoundPlan {
public:
    // `lead` as array_element_lead gives it for an array; unused for JSON Lines.
    RoundPlan(std::string_view document, bool array, std::string_view lead, unsigned threads, std::size_t slice)
        : document_(document), lead_(lead), slice_(slice), threads_(threads), array_(array) {}

    // Whether a document of `size` bytes is worth walking in slices at all.
    static bool worth_it(std::uint64_t size, unsigned threads, std::size_t slice) {
        return threads >= 2 && size / threads >= min_step(slice);
    }

    // What the results a slice walked ahead holds are: copies of the
    // document's bytes, or views of them.
    enum class HeldText : std::uint8_t { Copies, Views };

    // For a document that lies in a read-only map of a file starting at
    // `map` (the whole map, or a value inside it): each slice's own pages
    // are given back once the walk is done with them, so that what the walk
    // has passed stops counting as the process's memory (a later read maps
    // them again). The walk in turn gives back as it goes, a slice's worth
    // at a time; a slice walked ahead gives its pages back once walked when
    // its held results are copies, and once handed on when they are views,
    // so that the hand-on reads pages still mapped. Null: the document is
    // not such a map, and nothing is given back.
    void give_back_pages(const void* map, HeldText held = HeldText::Copies) {
        map_ = static_cast<const char*>(map);
        held_views_ = held == HeldText::Views;
    }
    // Where the map the document lies in starts; null when none is given back.
    const char* file_map() const { return map_; }
    // Whether a slice walked ahead gives its pages back only once handed on.
    bool gives_back_after_hand_on() const { return map_ && held_views_; }

    // Gives back the pages of [from, to) of the document, walked, when the
    // plan gives pages back, and the rest of the 2 MiB around them within
    // the document: a read fault maps the whole of a large page-cache folio
    // (up to 2 MiB, aligned in the file, so from the map's start), so a
    // walker that read the edge of a neighbour's bytes after the neighbour
    // gave them back has mapped them again. Each walker gives back all it
    // can have mapped once it is done; a neighbour still reading there maps
    // its folio again with one fault.
    void give_back(std::uint64_t from, std::uint64_t to) const;

    std::string_view document() const { return document_; }
    bool array() const { return array_; }
    unsigned threads() const { return threads_; }
    std::size_t slice() const { return slice_; }
    // How many slices are planned, walked or waiting for their hand-on at
    // once, which bounds the memory held at once: one per thread and two
    // more, for slices done while an earlier one is still being walked.
    std::size_t window() const { return std::size_t{threads_} + 2; }

    // Where the slice that starts at `from` ends: the first likely record
    // start at least a slice's bytes on. A slice is the plan's bytes long until the
    // rest falls below one slice per thread, and then a thread's share of
    // the rest; nullopt when the rest is too small to share, and is walked
    // in turn.
    std::optional<std::uint64_t> cut(std::uint64_t from) const;

private:
    // Below this a slice costs more in hand-offs than it saves.
    static std::uint64_t min_step(std::size_t slice) { return slice / 16 + 1; }

    std::string_view document_;
    // A copy: read at every cut, the document's own bytes would keep its
    // first pages mapped when the walk gives pages back.
    std::string lead_;
    std::size_t slice_;
    unsigned threads_;
    bool array_;
    const char* map_ = nullptr;
    bool held_views_ = false;
};

// No bound: the walk in turn goes on to the end of the records.
inline constexpr std::uint64_t kNoBound = ~std::uint64_t{0};

// The caller's walk in turn (as walk_record_rounds takes it) from `c` up to
// `until` (kNoBound: to the end of the records), in steps of the plan's
// slice when the plan gives pages back (and has a slice), so that what it
// has passed is given back as it goes rather than at its end; otherwise in
// one call.
template <typename InTurn>
RecordsEnd walk_records_in_turn(const RoundPlan& plan, JsonCursor& c, std::uint32_t& j, std::uint64_t until,
                                ParseError& error, InTurn&& in_turn) {
    for (;;) {
        const std::uint64_t from = c.pos;
        const std::uint64_t step = plan.file_map() && plan.slice() ? std::min(until, from + plan.slice()) : until;
        const RecordsEnd how = in_turn(c, j, step, error);
        plan.give_back(from, c.pos);
        if (how != RecordsEnd::Until || c.pos >= until) return how;
    }
}

// One slice, walked ahead of its turn. `Held` is what its walker keeps for
// the hand-on.
template <typename Held>
struct HeldSlice {
    // Where its first record starts: for JSON Lines after the whitespace at
    // the slice's start, for an array just after the comma before it.
    std::uint64_t begin = 0;
    std::uint64_t end = 0;  // the cursor when the walk ended
    std::uint32_t records = 0;
    RecordsEnd how = RecordsEnd::Until;
    ParseError error;
    bool failed = false;  // ran out of memory or held too much: walk it in turn
    // What the walker held; kept in its place in the window from slice to
    // slice, so that a walker may reuse its memory (fresh pages are slow to
    // touch) rather than emplace a new one.
    std::optional<Held> held;
};

// What a caller that needs no parallel step before its hand-on passes.
struct NoSettle {};

namespace detail {

// The slices of one walk: planned a window ahead of the walk in turn,
// walked ahead by the threads of the walk (follow) and handed on in
// document order by the calling thread (lead), which walks in turn what
// must be walked in turn. Each slice's place goes through one stage at a
// time (Stage); every decision about a place is taken under the one lock,
// and the work it leads to (a walk, a settle, a hand-on, pages given back)
// is done outside it by the one thread the decision gave the place to. A
// slice's own results are written only by that thread and read by the
// hand-on once the lock has passed them on. The steps' callbacks are those
// of walk_record_rounds.
template <typename Held, bool kSettles>
class RecordWindow {
public:
    RecordWindow(const RoundPlan& plan, std::uint64_t from)
        : plan_(plan), slots_(plan.window()), order_(plan.window()), cut_(from) {
        for (std::size_t k = slots_.size(); k-- > 0;) free_.push_back(&slots_[k]);
    }

    // Plans the first slice, the calling thread's to walk in turn; false
    // when the records are too few to share.
    bool start() {
        if (plan_.threads() < 2 || !plan_one()) return false;
        if (slot(0).stage == Stage::Planned) slot(0).stage = Stage::InTurn;
        return true;
    }

    // The calling thread's part: walks in turn and hands on, in document
    // order, until the records end, a hand-on stops the walk or an error is
    // met; returns how, as walk_records does.
    template <typename InTurn, typename Settle, typename HandOn>
    RecordsEnd lead(JsonCursor& c, std::uint32_t& j, ParseError& error, InTurn& in_turn, Settle& settle,
                    HandOn& hand_on) {
        (void)settle;  // unused with NoSettle
        for (;;) {
            const LeadStep step = next_lead_step(c.pos, j);
            Slot* const s = step.slot;
            RecordsEnd how = RecordsEnd::Until;
            switch (step.act) {
                case LeadAct::Rest: return walk_records_in_turn(plan_, c, j, kNoBound, error, in_turn);
                case LeadAct::CatchUp:
                    how = walk_records_in_turn(plan_, c, j, step.until, error, in_turn);
                    if (how != RecordsEnd::Until) return how;
                    break;
                case LeadAct::InTurn:
                    how = walk_records_in_turn(plan_, c, j, s->until, error, in_turn);
                    // An earlier walk of it ahead may have read past where this one stopped.
                    plan_.give_back(s->slice.begin, std::max(s->until, s->slice.end));
                    retire(*s);
                    if (how != RecordsEnd::Until) return how;
                    break;
                case LeadAct::Settle:
                    if constexpr (kSettles) settle_one(*s, settle);
                    settled(*s);
                    break;
                case LeadAct::HandOn:
                    if (s->stage == Stage::Ready && s->slice.held && hand_on(*s->slice.held, j))
                        return RecordsEnd::Stopped;
                    c.pos = s->slice.end;
                    j += s->slice.records;
                    how = s->slice.how;
                    if (how == RecordsEnd::Error) error = s->slice.error;
                    if (plan_.gives_back_after_hand_on())
                        plan_.give_back(s->slice.begin, std::max(s->until, s->slice.end));
                    retire(*s);
                    if (how != RecordsEnd::Until) return how;
                    break;
            }
        }
    }

    // A thread's part: settles and walks slices ahead as they come, until
    // the walk is closed. `id` tells the threads apart for `ahead`.
    template <typename Ahead, typename Settle>
    void follow(unsigned id, Ahead& ahead, Settle& settle) {
        (void)settle;  // unused with NoSettle
        for (;;) {
            const FollowStep step = next_follow_step();
            switch (step.act) {
                case FollowAct::Close: return;
                case FollowAct::Settle:
                    if constexpr (kSettles) settle_one(*step.slot, settle);
                    settled(*step.slot);
                    break;
                case FollowAct::Walk: walked(*step.slot, walk_ahead(*step.slot, id, ahead)); break;
            }
        }
    }

    // Ends the threads' parts once their slice in hand is done.
    void close() {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        work_.notify_all();
    }

private:
    // Where a place of the window is in its slice's life. A place goes
    // Free -> Planned (or Empty) when a slice is cut into it, and back to
    // Free when the walk in turn passes, walks or hands the slice on.
    // Planned -> InTurn: the calling thread walks it in turn.
    // Planned -> Walking -> Walked -> Settling -> Ready, or Walking -> Ready
    //   for a walk that needs no settle: a thread walks it ahead (and the
    //   first free thread, or the calling one, settles it once its first
    //   record's number is known); the calling thread hands it on.
    // Walking -> Heavy -> InTurn: its walk ahead failed or held too much;
    //   the calling thread walks it in turn, and the slices after it are
    //   still walked ahead.
    // Walking or Settling -> Dropped -> Free: the walk in turn passed it
    //   while a thread had it; free once that thread is done.
    enum class Stage : std::uint8_t {
        Free,
        Planned,
        Empty,  // no record starts in it: nothing to walk or hand on
        InTurn,
        Walking,
        Walked,
        Settling,
        Ready,
        Heavy,
        Dropped,
    };

    struct Slot {
        HeldSlice<Held> slice;
        std::uint64_t until = 0;             // where the slice's bytes end
        std::optional<std::uint32_t> first;  // its first record's number, once known (settling walks)
        Stage stage = Stage::Free;
    };

    enum class LeadAct : std::uint8_t { Rest, CatchUp, InTurn, Settle, HandOn };
    struct LeadStep {
        LeadAct act;
        Slot* slot = nullptr;
        std::uint64_t until = 0;  // CatchUp: where the next slice begins
    };
    enum class FollowAct : std::uint8_t { Close, Settle, Walk };
    struct FollowStep {
        FollowAct act;
        Slot* slot = nullptr;
    };

    Slot& slot(std::uint64_t k) { return *order_[k % order_.size()]; }

    // What the calling thread does next, with the walk in turn at `pos` and
    // record j; waits while the next slice is a thread's.
    LeadStep next_lead_step(std::uint64_t pos, std::uint32_t j) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (next_ == planned_ && !plan_one()) {
                if (plan_done_) return {LeadAct::Rest};
                caller_.wait(lock);  // every place still holds a dropped slice's walk
                continue;
            }
            Slot& s = slot(next_);
            if (s.slice.begin < pos) {  // it began inside a record
                pass(s);
                continue;
            }
            if (s.slice.begin > pos) return {LeadAct::CatchUp, nullptr, s.slice.begin};
            if constexpr (kSettles) {
                if (!s.first) {
                    s.first = j;
                    number_on();
                }
            }
            switch (s.stage) {
                case Stage::InTurn:  // the first slice, kept from the threads by start()
                case Stage::Planned:
                case Stage::Heavy: s.stage = Stage::InTurn; return {LeadAct::InTurn, &s};
                case Stage::Walked: s.stage = Stage::Settling; return {LeadAct::Settle, &s};  // every thread is busy
                case Stage::Empty:
                case Stage::Ready: return {LeadAct::HandOn, &s};
                case Stage::Walking:
                case Stage::Settling: caller_.wait(lock); continue;
                case Stage::Free:
                case Stage::Dropped: break;  // never the next slice's
            }
            std::terminate();
        }
    }

    // What a thread does next: settles first (the hand-on may be waiting
    // for one), else walks the next slice nobody has taken; waits for one.
    FollowStep next_follow_step() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (closed_) return {FollowAct::Close};
            if constexpr (kSettles) {
                if (Slot* s = settle_job()) {
                    s->stage = Stage::Settling;
                    return {FollowAct::Settle, s};
                }
            }
            if (Slot* s = claim()) {
                s->stage = Stage::Walking;
                return {FollowAct::Walk, s};
            }
            work_.wait(lock);
        }
    }

    // A thread's walk ahead of `s` is done; `heavy`: it must be walked in turn.
    void walked(Slot& s, bool heavy) {
        const std::lock_guard lock(mutex_);
        if (s.stage == Stage::Dropped) {
            set_free(s);
        } else {
            s.stage = heavy ? Stage::Heavy : kSettles ? Stage::Walked : Stage::Ready;
            if constexpr (kSettles) number_on();
        }
        caller_.notify_one();
    }

    void settled(Slot& s) {
        const std::lock_guard lock(mutex_);
        if (s.stage == Stage::Dropped) set_free(s);
        else s.stage = Stage::Ready;
        caller_.notify_one();
    }

    void set_free(Slot& s) {
        s.stage = Stage::Free;
        free_.push_back(&s);
    }

    // Cuts the next slice into its place in the window, if that is free;
    // false when it is not, or when nothing is left to share (plan_done_).
    bool plan_one() {
        if (plan_done_ || planned_ >= next_ + order_.size() || free_.empty()) return false;
        const std::optional<std::uint64_t> until = plan_.cut(cut_);
        if (!until) {
            plan_done_ = true;
            return false;
        }
        // The place freed last: its memory is the likeliest to be in cache,
        // and places that are never needed at once are never touched.
        Slot& s = *free_.back();
        free_.pop_back();
        order_[planned_ % order_.size()] = &s;
        JsonCursor sc(plan_.document(), cut_);
        if (!plan_.array()) skip_whitespace(sc);
        s.slice.begin = sc.pos;
        s.slice.end = sc.pos;
        s.slice.records = 0;
        s.slice.how = RecordsEnd::Until;
        s.slice.failed = false;
        s.until = *until;
        s.first.reset();
        s.stage = sc.pos < *until && !sc.at_end() ? Stage::Planned : Stage::Empty;
        cut_ = *until;
        ++planned_;
        if (cut_ >= plan_.document().size()) plan_done_ = true;
        return true;
    }

    // The next slice nobody has taken, cut now if need be; null when none is.
    Slot* claim() {
        claimed_ = std::max(claimed_, next_);
        for (;;) {
            if (claimed_ == planned_ && !plan_one()) return nullptr;
            Slot& s = slot(claimed_++);
            if (s.stage == Stage::Planned) return &s;
        }
    }

    // Walks `s` ahead; true when it must be walked again in turn.
    template <typename Ahead>
    bool walk_ahead(Slot& s, unsigned id, Ahead& ahead) {
        JsonCursor sc(plan_.document(), s.slice.begin);
        try {
            s.slice.how = ahead(s.slice, id, sc, s.until);
            s.slice.end = sc.pos;
        } catch (...) {
            s.slice.failed = true;  // walked again in turn, where a failure is reported as usual
        }
        // Up to where its walk read: pages past the slice that another
        // walker gave back before this one read them are mapped again. A
        // heavy slice keeps them for its walk in turn.
        if (!s.slice.failed && !plan_.gives_back_after_hand_on())
            plan_.give_back(s.slice.begin, std::max(s.until, s.slice.end));
        return s.slice.failed;
    }

    template <typename Settle>
    static void settle_one(Slot& s, Settle& settle) {
        // A settle that runs out of memory leaves its slice as it was.
        try {
            if (s.slice.held) settle(*s.slice.held, *s.first);
        } catch (...) {
        }
    }

    // The walk in turn leaves the slice behind: dropped, its place free
    // again (once the thread that has it is done, if one has).
    void pass(Slot& s) {
        if (s.stage == Stage::Walking || s.stage == Stage::Settling) s.stage = Stage::Dropped;
        else set_free(s);
        ++next_;
        work_.notify_one();
    }

    // The slice has been walked in turn or handed on.
    void retire(Slot& s) {
        const std::lock_guard lock(mutex_);
        set_free(s);
        ++next_;
        work_.notify_one();
    }

    // Gives a first record number to every slice that follows on from a
    // numbered one walked ahead before it.
    void number_on() {
        for (std::uint64_t k = next_; k + 1 < planned_; ++k) {
            const Slot& s = slot(k);
            Slot& t = slot(k + 1);
            const bool counts = s.stage == Stage::Walked || s.stage == Stage::Settling || s.stage == Stage::Ready ||
                                s.stage == Stage::Empty;
            if (t.first || !s.first || !counts || s.slice.how != RecordsEnd::Until || t.slice.begin != s.slice.end)
                continue;
            t.first = *s.first + s.slice.records;
            if (t.stage == Stage::Walked) work_.notify_one();
        }
    }

    // The first numbered slice walked ahead that waits for its settle.
    Slot* settle_job() {
        for (std::uint64_t k = next_; k < planned_; ++k) {
            Slot& s = slot(k);
            if (s.stage == Stage::Walked && s.first) return &s;
        }
        return nullptr;
    }

    const RoundPlan& plan_;
    std::vector<Slot> slots_;
    std::vector<Slot*> order_;  // slice k's place, for the slices from next_ to planned_
    std::vector<Slot*> free_;   // the places that hold no slice, the one freed last at the back
    std::uint64_t cut_;         // where the next slice to plan starts
    std::uint64_t planned_ = 0;
    std::uint64_t claimed_ = 0;  // the slices before it are taken, or passed
    std::uint64_t next_ = 0;     // the next slice in document order
    bool plan_done_ = false;     // no slice is left to plan
    bool closed_ = false;
    std::mutex mutex_;
    std::condition_variable work_;    // threads wait here for a slice to walk or settle
    std::condition_variable caller_;  // the calling thread waits here for its next slice
};

}  // namespace detail

// Walks the records from `c` (numbered from j on) in slices until they end,
// a walk stops or an error is met; returns how, as walk_records does for one
// walk in turn over all of them.
//   in_turn(c, j, until, error) -> RecordsEnd: the caller's own walk in turn
//       (walk_records with its walker), on this thread, called again from
//       where the last call stopped;
//   ahead(slice, i, cursor, until) -> RecordsEnd: walks a slice ahead from
//       the cursor, with a walker that emplaces slice.held (or empties the
//       one an earlier slice left there), counts slice.records and sets
//       slice.error, and slice.failed when it held too much; it runs on the
//       walk's thread number i (below the plan's threads), and no two walks
//       at once have the same i;
//   settle(held, first_record): runs on the walk's threads for every slice
//       that counts, once its first record's number is known (NoSettle:
//       none); one that throws leaves the held results as they were;
//   hand_on(held, first_record) -> bool: hands a counted slice's results on,
//       in document order; true stops the walk.
// The walk's threads live no longer than the call; one that cannot start
// only leaves more to the others, or to this thread. A slice whose walk
// ahead fails (held too much, or ran out of memory) is walked in turn, and
// the slices after it are still walked ahead; anything the walk in turn or
// the hand-on throws is thrown again once the threads are done. A plan of
// fewer than two threads, or records too few to share, are walked in turn.
template <typename Held, typename InTurn, typename Ahead, typename Settle, typename HandOn>
RecordsEnd walk_record_rounds(const RoundPlan& plan, JsonCursor& c, std::uint32_t& j, ParseError& error,
                              InTurn&& in_turn, Ahead&& ahead, Settle&& settle, HandOn&& hand_on) {
    constexpr bool kSettles = !std::is_same_v<std::remove_cvref_t<Settle>, NoSettle>;
    detail::RecordWindow<Held, kSettles> window(plan, c.pos);
    if (!window.start()) return walk_records_in_turn(plan, c, j, kNoBound, error, in_turn);
    std::exception_ptr failure;
    RecordsEnd how = RecordsEnd::End;
    // Part 0 is this thread's; the others are the walk's threads, numbered from 0.
    platform::run_in_parallel(plan.threads() + 1, [&](unsigned part) {
        if (part == 0) {
            try {
                how = window.lead(c, j, error, in_turn, settle, hand_on);
            } catch (...) {
                failure = std::current_exception();
            }
            window.close();
        } else {
            window.follow(part - 1, ahead, settle);
        }
    });
    if (failure) std::rethrow_exception(failure);
    return how;
}

// A document that is one array, found worth walking in slices.
struct RecordArray {
    std::uint64_t open = 0;  // its "["
    std::string_view lead;   // as array_element_lead gives it
};

// The array that `document` is, with the first byte of its value at `at`
// (past a byte order mark and whitespace), when a walk of its elements in
// slices of `slice` bytes on `threads` threads is worth it and they have a
// lead; nullopt otherwise: the document is walked in turn.
std::optional<RecordArray> find_record_array(std::string_view document, std::uint64_t at, unsigned threads,
                                             std::size_t slice);

// An array of records that is the value of a member of a wrapper object
// (`{"meta":...,"data":[...]}`).
struct WrappedArray {
    RecordArray array;
    std::uint64_t close = 0;  // the document's last "]", where it is taken to close
};

// The array of records inside the wrapper object of `document` whose "{" is
// at `at`: the first "[" within the first 64th of the document that opens
// the value of one of the wrapper's own members (as the tape builder reads
// the wrapper up to it) and whose first element is an object with a lead,
// when a walk of its elements up to the document's last "]" in slices of
// `slice` bytes on `threads` threads is worth it; nullopt otherwise. Whether
// the array does close there, and the bytes around it parse, is for the
// caller's walk to find.
std::optional<WrappedArray> find_wrapped_array(std::string_view document, std::uint64_t at, unsigned threads,
                                               std::size_t slice);
// The same, leaving the tape builder's parse of the wrapper from `at` up to
// the array's "[" in `state`, `tape` and `stats`, for a caller that goes on
// building the wrapper's tape around the array.
std::optional<WrappedArray> find_wrapped_array(std::string_view document, std::uint64_t at, unsigned threads,
                                               std::size_t slice, tape_parser::TapeBuilderState& state,
                                               tape_parser::Tape& tape, tape_parser::ParseStats& stats);

// The one way into a walk in slices: the records of `document`, the
// elements of `array` or, when it is null, JSON Lines from the cursor, are
// walked as walk_record_rounds walks them, on a plan of `threads` threads
// and `slice` bytes that gives back the pages behind the walk when
// `file_map` is the start of the read-only map the document lies in (null:
// nothing is given back, or the held results are not copies). An array's
// walk starts after its "[", and once its elements end (End) the cursor is
// past its "]".
template <typename Held, typename InTurn, typename Ahead, typename Settle, typename HandOn>
RecordsEnd walk_in_slices(std::string_view document, const RecordArray* array, unsigned threads, std::size_t slice,
                          const void* file_map, JsonCursor& c, std::uint32_t& j, ParseError& error, InTurn&& in_turn,
                          Ahead&& ahead, Settle&& settle, HandOn&& hand_on) {
    RoundPlan plan(document, array != nullptr, array ? array->lead : std::string_view(), threads, slice);
    plan.give_back_pages(file_map);
    if (array) c.pos = array->open + 1;
    const RecordsEnd how = walk_record_rounds<Held>(plan, c, j, error, in_turn, ahead, settle, hand_on);
    if (array && how == RecordsEnd::End) ++c.pos;  // the "]"
    return how;
}

}  // namespace rova_rudo

#include "rova_rudo/search_ahead.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/file_kind.hpp"
#include "platform/system.hpp"
#include "rova_rudo/search_tape.hpp"
#include "tape_parser/settings.hpp"

namespace rova_rudo {

namespace {

// What a file may be to be searched ahead: small enough that its read, its
// tape and its held matches cost little beside the start of a turn.
constexpr std::uint64_t kAheadBelowBytes = std::uint64_t{1} << 20;
// Files are handed out in batches of consecutive ones, so that a helper and
// the caller meet once per batch, not once per file (a wake-up costs as much
// as the search of a small file); a batch holds at most this many bytes of
// matches, and a helper is at most this many batches ahead of the caller.
constexpr std::size_t kAheadBatchFiles = 32;
constexpr std::size_t kAheadBatchHeldBytes = std::size_t{1} << 20;
constexpr std::size_t kAheadBatchesPerHelper = 2;
// Descriptors open at once: a helper holds the file it searches and, for a
// moment, a file of the system's it reads (the memory available); the
// caller keeps room for a directory it lists, or for a large file of its
// own turn with the copies the prefilter and the streamed read keep of it.
constexpr std::uint64_t kAheadDescriptorsPerHelper = 2;
constexpr std::uint64_t kAheadCallerDescriptors = 6;

// How many helpers may run so that the descriptors they hold never leave
// the caller without one: a listing that cannot open its directory would
// lose every file below it.
unsigned helpers_within_descriptors(unsigned wanted) {
    const std::optional<std::uint64_t> spare = platform::spare_descriptors();
    if (!spare) return wanted;
    const std::uint64_t for_helpers = *spare > kAheadCallerDescriptors ? *spare - kAheadCallerDescriptors : 0;
    return static_cast<unsigned>(std::min<std::uint64_t>(wanted, for_helpers / kAheadDescriptorsPerHelper));
}

// The matches of a file searched ahead, copied: by the time they are handed
// on, the helper's buffer holds another file. Once the batch's bytes run out
// it keeps nothing more and asks to stop: the file is then searched again in
// turn.
class HeldMatches final : public MatchSink {
public:
    // Without `texts`, every text is held empty.
    HeldMatches(std::size_t* budget, bool texts) : budget_(budget), texts_(texts) {}

    bool emit_search_match(std::string_view path, std::string_view text, ScalarKind kind, MatchShape shape,
                           std::optional<std::uint64_t> offset) override {
        if (full_) return true;
        if (!texts_) text = {};
        const std::size_t cost = sizeof(Held) + path.size() + text.size();
        if (cost > *budget_) {
            full_ = true;
            return true;
        }
        *budget_ -= cost;
        try {
            bytes_.append(path);
            const std::size_t path_end = bytes_.size();
            bytes_.append(text);
            held_.push_back({path_end, bytes_.size(), offset, kind, shape});
        } catch (const std::bad_alloc&) {
            full_ = true;
        }
        return full_;
    }
    bool full() const { return full_; }
    // Hands the matches to `sink` in order until it asks to stop; the number
    // handed on.
    std::uint64_t hand_on(MatchSink& sink) const {
        std::size_t at = 0;
        std::uint64_t n = 0;
        for (const Held& h : held_) {
            const std::string_view path(bytes_.data() + at, h.path_end - at);
            const std::string_view text(bytes_.data() + h.path_end, h.text_end - h.path_end);
            at = h.text_end;
            ++n;
            if (sink.emit_search_match(path, text, h.kind, h.shape, h.offset)) break;
        }
        return n;
    }

private:
    struct Held {
        std::size_t path_end;  // in bytes_, where the path (from the previous text's end) ends
        std::size_t text_end;
        std::optional<std::uint64_t> offset;
        ScalarKind kind;
        MatchShape shape;
    };
    std::size_t* budget_;
    const bool texts_;
    std::string bytes_;
    std::vector<Held> held_;
    bool full_ = false;
};

// One file of a batch searched ahead.
struct AheadFile {
    bool declined = true;  // to be searched in turn
    std::optional<SearchError> outcome;
    std::optional<HeldMatches> held;
};

// The files of one batch, as they were added.
struct BatchInput {
    std::vector<std::string> paths;
    std::vector<AheadRoad> roads;
    std::vector<bool> listed_regular;
};

// What searching one batch gave, file by file.
struct BatchOutput {
    std::vector<AheadFile> files;
};

// What the searches of every thread read: the queries of the two engines
// and the rule of what goes ahead.
struct AheadRules {
    SearchQuery document_query;  // the in-memory engine's on a JSON document, and the tape engine's
    SearchQuery lines_query;     // the in-memory engine's on JSON Lines
    InMemoryFileSearch in_memory;
    std::uint64_t below;  // a file this large waits for its turn
    bool texts;           // whether the matches' texts are held
};

// A file that may go ahead, open.
struct OpenedFile {
    platform::File file;
    platform::OpenFileState state;
};

// Opens the file at `path` when it may go ahead: regular, not empty, below
// `below`. One the listing showed as a regular file is opened with no look
// at it first, but without waiting, should a FIFO have taken its place
// since; the open file then tells what it is. Any other is looked at first:
// a FIFO, a device or a large file waits for its turn, as it may block, be
// read once only, or need the road of a large file.
std::optional<OpenedFile> open_if_it_fits(const std::string& path, bool listed_regular, std::uint64_t below) {
    auto fits = [&](bool regular, std::uint64_t size) { return regular && size > 0 && size < below; };
    if (!listed_regular) {
        const auto meta = platform::stat_path(path);
        if (!meta || !fits(meta->kind == platform::FileKind::Regular, meta->size)) return std::nullopt;
    }
    auto opened = platform::open_read_no_wait(path);
    if (!opened) return std::nullopt;
    const auto state = platform::open_file_state(*opened);
    if (!state || !fits(state->kind == platform::OpenFileKind::Regular, state->stamp.size)) return std::nullopt;
    return OpenedFile{std::move(*opened), *state};
}

// The engines of one thread that searches batches, built as first needed:
// the tape engine keeps its matchers and memory from one file to the next.
class BatchSearcher {
public:
    explicit BatchSearcher(const AheadRules& rules) : rules_(rules) {}

    BatchOutput search(const BatchInput& in) {
        BatchOutput out;
        out.files.resize(in.paths.size());
        std::size_t budget = kAheadBatchHeldBytes;
        for (std::size_t k = 0; k < in.paths.size() && budget > 0; ++k) {
            const AheadRoad road = in.roads[k];
            if (road == AheadRoad::InTurn || (road != AheadRoad::Tape && !rules_.in_memory)) continue;
            const std::string& path = in.paths[k];
            auto opened = open_if_it_fits(path, in.listed_regular[k], rules_.below);
            if (!opened) continue;
            AheadFile& f = out.files[k];
            f.held.emplace(&budget, rules_.texts);
            if (road == AheadRoad::Tape) {
                if (!tape_) tape_.emplace(rules_.document_query);
                f.outcome = tape_->search_open(path, std::move(opened->file), opened->state, *f.held);
            } else {
                const SearchQuery& query =
                    road == AheadRoad::InMemoryLines ? rules_.lines_query : rules_.document_query;
                f.outcome = rules_.in_memory(std::move(opened->file), query, *f.held);
            }
            // Once one file's matches overflow the batch, the rest wait for
            // their turn too.
            if (f.held->full()) break;
            f.declined = false;
        }
        return out;
    }

private:
    const AheadRules& rules_;
    std::optional<TapeSearch> tape_;
};

// A batch from its add to its take: its files until a helper or the caller
// claims them, then what the helper's search gave until the caller takes it.
struct Slot {
    std::optional<BatchInput> in;
    std::optional<BatchOutput> out;
};

// The state the adder, the helpers and the caller meet in.
struct Queue {
    // Batch b in slots[b]; elements stay where they are as batches are added.
    std::deque<Slot> slots;
    std::size_t next = 0;   // the next batch not yet claimed by anyone
    std::size_t taken = 0;  // batches the caller is done with
    std::size_t helpers_waiting = 0;
    std::size_t caller_waits_for = SIZE_MAX;
    bool finished = false;  // no more files come
    bool stop = false;
};

// The queue, reached only through a Locked view, which holds its lock.
class LockedQueue {
public:
    class Locked {
    public:
        explicit Locked(LockedQueue& q) : q_(q), lock_(q.m_) {}
        Queue& operator*() const { return q_.state_; }
        Queue* operator->() const { return &q_.state_; }
        // Waits, as a helper or as the caller, until `ready` holds.
        template <typename Ready>
        void wait_as_helper(const Ready& ready) {
            q_.helpers_cv_.wait(lock_, [&] { return ready(q_.state_); });
        }
        template <typename Ready>
        void wait_as_caller(const Ready& ready) {
            q_.caller_cv_.wait(lock_, [&] { return ready(q_.state_); });
        }

    private:
        LockedQueue& q_;
        std::unique_lock<std::mutex> lock_;
    };

    Locked lock() { return Locked(*this); }
    // Wake-ups, given with the lock released.
    void wake_helper() { helpers_cv_.notify_one(); }
    void wake_helpers() { helpers_cv_.notify_all(); }
    void wake_caller() { caller_cv_.notify_one(); }

private:
    std::mutex m_;
    std::condition_variable helpers_cv_;  // a batch to start, room for it, or the end
    std::condition_variable caller_cv_;   // the batch the caller waits for is done
    Queue state_;
};

}  // namespace

struct SearchAhead::Shared {
    Shared(AheadRules r, std::size_t w) : rules(std::move(r)), window(w) {}

    // A helper's life: claims the next batch while it may, and searches it.
    void help();
    // Whether a helper may start batch `next` now.
    bool may_start(const Queue& q) const { return !q.stop && q.next < q.slots.size() && q.next < q.taken + window; }

    const AheadRules rules;
    const std::size_t window;  // how many batches may be ahead of the caller
    LockedQueue queue;
};

struct SearchAhead::AdderOwn {
    BatchInput pending;
};

struct SearchAhead::CallerOwn {
    std::size_t current = SIZE_MAX;       // the batch taken from now
    std::optional<BatchOutput> batch;     // its searches; none when the caller searches it in turn
    std::optional<BatchSearcher> search;  // for a batch no helper had started
};

void SearchAhead::Shared::help() {
    BatchSearcher searcher(rules);
    for (;;) {
        std::size_t b = 0;
        BatchInput in;
        bool pass_on = false;
        {
            auto q = queue.lock();
            ++q->helpers_waiting;
            q.wait_as_helper(
                [&](const Queue& s) { return s.stop || may_start(s) || (s.finished && s.next >= s.slots.size()); });
            --q->helpers_waiting;
            if (!may_start(*q)) return;
            b = q->next++;
            in = std::move(*q->slots[b].in);
            q->slots[b].in.reset();
            // One wake-up per batch added or taken: a helper that starts one
            // passes the word on while more can start.
            pass_on = q->helpers_waiting > 0 && may_start(*q);
        }
        if (pass_on) queue.wake_helper();
        BatchOutput done;
        // Whatever goes wrong here leaves the batch to its turn, where it is
        // reported as usual.
        try {
            done = searcher.search(in);
        } catch (...) {
            done = BatchOutput{};
        }
        bool caller_waits = false;
        {
            auto q = queue.lock();
            q->slots[b].out = std::move(done);
            caller_waits = q->caller_waits_for == b;
        }
        if (caller_waits) queue.wake_caller();
    }
}

SearchAhead::SearchAhead(const SearchQuery& query, unsigned helpers, InMemoryFileSearch in_memory, bool texts)
    : adder_(std::make_unique<AdderOwn>()), caller_(std::make_unique<CallerOwn>()) {
    helpers = helpers_within_descriptors(helpers);
    AheadRules rules{query, query, std::move(in_memory),
                     std::min(kAheadBelowBytes, tape_parser::mmap_threshold_bytes()), texts};
    rules.document_query.jsonl_in = false;
    rules.lines_query.jsonl_in = true;
    shared_ = std::make_unique<Shared>(std::move(rules), std::max<std::size_t>(helpers, 1) * kAheadBatchesPerHelper);
    adder_->pending.paths.reserve(kAheadBatchFiles);
    for (unsigned h = 0; h < helpers; ++h) {
        try {
            threads_.emplace_back([s = shared_.get()] { s->help(); });
        } catch (const std::system_error&) {
            break;  // fewer helpers; none at all leaves every file to its turn
        }
    }
}

SearchAhead::SearchAhead(std::vector<std::string> paths, AheadRoad road, const SearchQuery& query, unsigned helpers,
                         InMemoryFileSearch in_memory)
    : SearchAhead(query, helpers, std::move(in_memory)) {
    for (std::string& p : paths) add(std::move(p), road);
    finish();
}

SearchAhead::~SearchAhead() {
    shared_->queue.lock()->stop = true;
    shared_->queue.wake_helpers();
    for (auto& t : threads_) t.join();
}

void SearchAhead::add(std::string path, AheadRoad road, bool listed_regular) {
    BatchInput& pending = adder_->pending;
    pending.paths.push_back(std::move(path));
    pending.roads.push_back(road);
    pending.listed_regular.push_back(listed_regular);
    if (pending.paths.size() < kAheadBatchFiles) return;
    bool wake = false;
    {
        auto q = shared_->queue.lock();
        q->slots.push_back({std::move(pending), std::nullopt});
        wake = q->helpers_waiting > 0;
    }
    if (wake) shared_->queue.wake_helper();
    pending = BatchInput{};
    pending.paths.reserve(kAheadBatchFiles);
}

void SearchAhead::finish() {
    BatchInput& pending = adder_->pending;
    {
        auto q = shared_->queue.lock();
        if (!pending.paths.empty()) q->slots.push_back({std::move(pending), std::nullopt});
        q->finished = true;
    }
    pending = BatchInput{};
    shared_->queue.wake_helpers();
}

bool SearchAhead::ready(std::size_t i) {
    if (threads_.empty()) return true;
    const std::size_t b = i / kAheadBatchFiles;
    if (b == caller_->current) return true;
    auto q = shared_->queue.lock();
    return b < q->slots.size() && b < q->next && q->slots[b].out.has_value();
}

std::optional<SearchError> SearchAhead::take(std::size_t i, MatchSink& sink) {
    if (threads_.empty()) return std::nullopt;
    CallerOwn& own = *caller_;
    const std::size_t b = i / kAheadBatchFiles;
    if (b != own.current) {
        bool wake_helper = false;
        std::optional<BatchInput> claimed;
        {
            auto q = shared_->queue.lock();
            // Batches are taken in order, each once: moving on from one
            // makes room for a helper to start another.
            if (own.current < q->slots.size()) ++q->taken;
            own.current = b;
            own.batch.reset();
            if (b >= q->slots.size()) {
                // Never added: searched in turn.
            } else if (q->next == b) {
                // No helper has it yet: the caller searches it rather than wait.
                ++q->next;
                claimed = std::move(q->slots[b].in);
                q->slots[b].in.reset();
            } else {
                q->caller_waits_for = b;
                q.wait_as_caller([&](const Queue& s) { return s.slots[b].out.has_value(); });
                q->caller_waits_for = SIZE_MAX;
                own.batch = std::move(q->slots[b].out);
                q->slots[b].out.reset();
                wake_helper = q->helpers_waiting > 0;
            }
        }
        if (wake_helper) shared_->queue.wake_helper();
        if (claimed) {
            if (!own.search) own.search.emplace(shared_->rules);
            try {
                own.batch = own.search->search(*claimed);
            } catch (...) {
                own.batch.reset();  // searched in turn, where a failure is reported as usual
            }
        }
    }
    if (!own.batch) return std::nullopt;
    const std::size_t k = i - b * kAheadBatchFiles;
    if (k >= own.batch->files.size()) return std::nullopt;
    AheadFile& f = own.batch->files[k];
    if (f.declined) return std::nullopt;
    const std::uint64_t handed = f.held->hand_on(sink);
    // A sink that stopped early took fewer matches than the file holds.
    if (f.outcome && f.outcome->is_success()) return SearchError::success(handed);
    return std::move(f.outcome);
}

}  // namespace rova_rudo

// The files of one run searched ahead of their turn on helper threads, by
// either engine, while the caller takes them in order and lists the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/io.hpp"
#include "rova_rudo/search_request.hpp"

namespace rova_rudo {

// How a file of the run is searched, should it go ahead.
enum class AheadRoad : std::uint8_t {
    InTurn,         // never ahead: the caller searches it in its turn
    Tape,           // by the tape engine
    InMemory,       // by the in-memory engine, as one JSON document
    InMemoryLines,  // by the in-memory engine, as JSON Lines
};

// Searches a file the in-memory engine takes, open already as `file`, with
// `query`, handing the matches to `sink`; the answer that its search in turn
// gives. Called on helper threads, on several files at once.
using InMemoryFileSearch = std::function<SearchError(platform::File file, const SearchQuery& query, MatchSink& sink)>;

// Files are searched ahead in batches of consecutive files, each helper with
// engines of its own, while the caller takes them in order: take(i) waits
// for file i's batch and hands the file's matches to the sink as a search of
// that file in turn would, stopping where the sink asks. The files come with
// add(), in the order of the run, and helpers start on each batch as soon as
// it is complete, so that a caller still listing files has them searched
// meanwhile; finish() says that no more come. Only regular files below 1 MiB
// go ahead; a file on the InTurn road (or on the InMemory roads when no
// in-memory search was given), a larger file, one that is not regular, one
// whose matches overflow what its batch may hold, the files of its batch
// after that one, and every file of a batch never added give nullopt: the
// caller searches it in turn. A batch no helper
// has started when the caller reaches it is searched by the caller there and
// then. Every file is taken in increasing order, each once: after finish(),
// or earlier once ready(). Starts no more helpers than the descriptors the
// process may still open allow, with room left for the caller's own. Ends
// its helpers on destruction.
//
// add() and finish() are the adder's, ready() and take() the caller's; the
// two may be one thread, and neither may be called from two at once.
class SearchAhead {
public:
    // Without `texts`, the matches are held with empty texts: for a sink
    // that writes the paths alone, or counts.
    SearchAhead(const SearchQuery& query, unsigned helpers, InMemoryFileSearch in_memory = {}, bool texts = true);
    // All the files at once, each on `road`: add() of each, then finish().
    SearchAhead(std::vector<std::string> paths, AheadRoad road, const SearchQuery& query, unsigned helpers,
                InMemoryFileSearch in_memory = {});
    ~SearchAhead();
    SearchAhead(const SearchAhead&) = delete;
    SearchAhead& operator=(const SearchAhead&) = delete;

    // The next file of the run; `listed_regular` when a directory listing
    // showed it as a regular file, which is then opened with no look at it
    // first (and without waiting, should it be a FIFO by now).
    void add(std::string path, AheadRoad road, bool listed_regular = false);
    void finish();
    // Whether take(i) would answer without waiting or searching: file i's
    // batch is done, or is the one taken from now.
    bool ready(std::size_t i);
    std::optional<SearchError> take(std::size_t i, MatchSink& sink);

private:
    // The batch queue under its lock and what the helpers read: all that a
    // helper thread is given.
    struct Shared;
    // The batch being filled by add().
    struct AdderOwn;
    // The batch being taken from, and the caller's engines for a batch that
    // no helper had started.
    struct CallerOwn;

    std::unique_ptr<Shared> shared_;
    std::unique_ptr<AdderOwn> adder_;
    std::unique_ptr<CallerOwn> caller_;
    std::vector<std::thread> threads_;
};

}  // namespace rova_rudo

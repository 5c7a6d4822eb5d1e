// The search command: argument scan, then either the presence test of one
// path or the search of every input with one of the two engines, and the
// exit status.
#include <cerrno>
#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "cli/diagnostics.hpp"
#include "cli/emitter.hpp"
#include "cli/glob.hpp"
#include "cli/help.hpp"
#include "cli/input.hpp"
#include "cli/search_options.hpp"
#include "platform/fault.hpp"
#include "platform/system.hpp"
#include "platform/utf8.hpp"
#include "rova_rudo/get.hpp"
#include "rova_rudo/parser.hpp"
#include "rova_rudo/path_canonical.hpp"
#include "rova_rudo/search.hpp"
#include "rova_rudo/search_ahead.hpp"
#include "rova_rudo/search_request.hpp"
#include "rova_rudo/search_tape.hpp"

namespace cli {

namespace {

using rova_rudo::EmitMode;
using rova_rudo::MatchSink;
using rova_rudo::SearchError;
using rova_rudo::SearchErrorKind;
using rova_rudo::SearchQuery;
using rova_rudo::TypeFilter;

bool eq_ignore_case_jsonl(std::string_view s) { return platform::ascii_iequals(s, "jsonl"); }

// The file argument as typed names JSON Lines by its last extension.
bool names_json_lines(std::string_view file) {
    std::size_t dot = file.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? file : file.substr(dot + 1);
    return platform::ascii_iequals(ext, "ndjson") || eq_ignore_case_jsonl(ext);
}

// `input`, when given, holds `document` and is asked after the lookup
// whether its bytes held; `name` is the input's in messages.
int run_search_exists(std::string_view document, const std::string& path_text, bool exists, const InputBuffer* input,
                      const std::string& name) {
    auto canonical = rova_rudo::canonicalize_path(path_text);
    if (!canonical) {
        write_error("search",
                    "invalid path '" + path_text + "': " + rova_rudo::path_syntax_error_display(canonical.error()));
        return 2;
    }
    auto found = rova_rudo::get_value_at_path(document, canonical->text, canonical->form);
    if (!found) {
        // A path the lookup cannot even read is a mistake in the request, not an
        // answer: reporting it "absent" would make --missing succeed on a typo.
        const auto& e = found.error();
        using Kind = rova_rudo::GetError::Kind;
        if (e.kind == Kind::EmptyPath || e.kind == Kind::BadStart || e.kind == Kind::MalformedSegment) {
            write_error("search", "invalid path '" + path_text + "': " + rova_rudo::get_error_display(e));
            return 2;
        }
    }
    if (const char* why = input ? input->failure_after_use() : nullptr) {
        write_error("search", name, why);
        return 3;
    }
    // A document that breaks before the lookup has its answer gives none:
    // neither "present" nor "absent" may be claimed of it. The whole
    // document (a path without segments) is the answer, read through here.
    std::optional<rova_rudo::ParseError> fault;
    if (!found && found.error().kind == rova_rudo::GetError::Kind::Parse) fault = found.error().parse;
    if (found && found->unread) fault = rova_rudo::value_syntax_error(document, *found);
    if (fault) {
        write_error("search", name, "parse error: " + rova_rudo::parse_error_display(*fault));
        return 3;
    }
    if (found.ok() == exists) {
        BufferedWriter out(1);
        out.write(path_text);
        out.put('\n');
        out.flush();
        return 0;
    }
    return 1;
}

struct ErrorFlags {
    bool request_error = false;
    bool input_failure = false;
};

ErrorFlags report_search_error(const SearchError& outcome, std::string_view name) {
    const std::string n(name);
    switch (outcome.kind()) {
        case SearchErrorKind::Parse:
            write_error("search", n, "parse error: " + rova_rudo::parse_error_display(outcome.parse_error()));
            return {false, true};
        case SearchErrorKind::Message: write_error("search", n, outcome.text()); return {false, true};
        case SearchErrorKind::Regex:
            write_error("search", "regex compile error: " + outcome.text());
            return {true, false};
        case SearchErrorKind::PathPattern: write_error("search", "bad --path: " + outcome.text()); return {true, false};
        case SearchErrorKind::Predicate: write_error("search", "bad --where: " + outcome.text()); return {true, false};
        case SearchErrorKind::Success: break;
    }
    return {};
}

int run_presence(const SearchOptions& o) {
    const bool exists = o.exists.has_value();
    const std::string& path_text = exists ? *o.exists : *o.missing;
    if (*o.file == "-") {
        auto doc = read_stdin_all();
        if (!doc) {
            write_error("search", "stdin", doc.error().message());
            return 3;
        }
        return run_search_exists(doc->text(), path_text, exists, nullptr, "stdin");
    }
    // The argument is taken literally here: presence tests one document.
    auto doc = open_mapped_file(*o.file);
    if (!doc) {
        write_error("search", *o.file, doc.error().message());
        return 3;
    }
    platform::name_input_for_faults("search", *o.file);
    return run_search_exists(doc->text(), path_text, exists, &*doc, *o.file);
}

bool wants_in_memory_engine(const SearchOptions& o, bool json_lines) {
    return o.path || o.type_filter != TypeFilter::None || (o.limit && *o.limit <= 32) || o.all_types || json_lines ||
           o.where || o.emit != EmitMode::Path;
}

// The in-memory engine's search of `text`, which lies in the read-only map
// of a file starting at `file_map` (given back as the walk passes it), or
// in memory of its own (null). A walk that runs out of memory fails its
// input; the next is searched.
SearchError search_in_memory(std::string_view text, const SearchQuery& q, MatchSink& sink,
                             const void* file_map = nullptr) {
    try {
        return rova_rudo::run_in_memory_search(text, q, sink, file_map);
    } catch (const std::bad_alloc&) {
        return SearchError::message(platform::IoError{ENOMEM}.message());
    }
}

// The in-memory engine's search of a file's document. A map read past the
// file's new end gave zeros, one of a file written meanwhile gave bytes of
// two states: whatever the walk made of them, the input failed.
SearchError search_loaded(const InputBuffer& doc, const SearchQuery& q, MatchSink& sink) {
    SearchError outcome = search_in_memory(doc.text(), q, sink, doc.file_map());
    if (const char* why = doc.failure_after_use()) outcome = SearchError::input_changed(why);
    return outcome;
}

// One file to search, and whether it is read as JSON Lines: decided by the
// argument as typed, so a glob's pattern decides for every file it matches.
struct SearchInput {
    std::string path;
    bool json_lines = false;
    bool from_glob = false;       // a match of a pattern, not a name as typed
    bool listed_regular = false;  // the glob's listing showed a regular file
};

// The inputs of a run as the arguments name them, handed on one by one as
// they are found: a glob lists its directories while the files found so far
// are searched ahead.
using InputSink = std::function<void(SearchInput)>;

// Adds the files one argument names (a glob or one file); false for a
// pattern that is not one, once reported. A glob that matches nothing, or
// a directory it cannot list for want of descriptors or memory, is reported
// and sets `failed`: it fails alone, as a missing file does.
bool add_inputs(const SearchOptions& o, const std::string& arg, const InputSink& add, bool& failed) {
    const bool json_lines = o.jsonl_in || names_json_lines(arg);
    if (!has_glob_chars(arg)) {
        add({arg, json_lines});
        return true;
    }
    auto glob = Glob::compile(arg);
    if (!glob) {
        write_error("search", "invalid glob pattern '" + arg + "': " + glob.error().text());
        return false;
    }
    bool any = false;
    bool unlisted = false;
    glob->walk(
        [&](std::string path, bool listed_regular) {
            any = true;
            add({std::move(path), json_lines, true, listed_regular});
        },
        [&](const std::string& dir, const platform::IoError& error) {
            std::string name;
            platform::append_replacing_invalid_sequences(name, dir);
            write_error("search", name, error.message());
            unlisted = true;
        });
    // Where a directory could not be listed, that failure is the answer.
    if (!any && !unlisted) write_error("search", "no files match pattern '" + arg + "'");
    failed |= !any || unlisted;
    return true;
}

// One search of the inputs the arguments name, with one engine per input.
// Its steps: add an input as the listing finds it, hand on the inputs whose
// search ahead is ready, search one input in its turn, and finish the run
// with its exit status.
class SearchRun {
public:
    explicit SearchRun(const SearchOptions& o);
    int run();

private:
    void add(SearchInput input);
    void go_ahead(const SearchInput& input);
    void hand_on_ready();
    bool search_one(std::size_t i);
    SearchError search_in_turn(const SearchInput& input);
    void search_stdin();
    int finish();
    void start_output();
    void take(const SearchError& outcome, std::string_view name);
    // Several file arguments print their prefixes even where globs among them
    // matched nothing; so do several files found.
    bool several() const { return !o_.more_files.empty() || inputs_.size() >= 2; }

    const SearchOptions& o_;
    // "-" names standard input only as the one file argument.
    const bool from_stdin_;
    SearchQuery q_;
    // A bad expression, path pattern or predicate is the answer whatever the
    // input holds: it is reported before any input is opened or waited for.
    const SearchError request_;
    EmitterSettings settings_;
    bool texts_written_ = false;
    // Standard output is set up with the first file searched: an argument
    // that fails before leaves it untouched.
    std::optional<BufferedWriter> writer_;
    std::optional<ResultEmitter> em_;
    ErrorFlags flags_;
    std::vector<SearchInput> inputs_;
    // The files of a glob or a list are searched ahead on helper threads,
    // from the second file found on, while the rest are still being
    // listed; their matches are handed on here in order.
    std::optional<rova_rudo::SearchAhead> ahead_;
    const unsigned helpers_;
    const bool may_go_ahead_;
    // The tape search keeps its matchers and memory from one file to the next.
    std::optional<rova_rudo::TapeSearch> tape_search_;
    std::uint64_t unsound_matches_ = 0;
    std::size_t searched_ = 0;  // inputs searched so far, in order
    bool stopped_ = false;
    // While the last argument is listed, nothing more can be said about the
    // arguments, and the files searched ahead are handed on as they are
    // done: the matches held meanwhile stay few.
    bool listing_last_ = false;
};

SearchQuery query_of(const SearchOptions& o) {
    SearchQuery q;
    q.limit = o.limit;
    q.term = o.term;
    q.key = o.key;
    q.value = o.value;
    q.path = o.path;
    q.where = o.where;
    q.case_sensitive = o.case_sensitive;
    q.regex = o.regex;
    q.keys_only = o.keys_only;
    q.values_only = o.values_only;
    q.all_types = o.all_types;
    q.jsonl_in = o.jsonl_in;
    q.type_filter = o.type_filter;
    q.emit = o.emit;
    return q;
}

EmitterSettings emitter_settings_of(const SearchOptions& o) {
    const bool color_on =
        o.color == ColorMode::Always || (o.color == ColorMode::Auto && platform::stdout_is_terminal());
    EmitterSettings settings;
    settings.max_value_bytes = o.max_value_bytes;
    settings.max_output = o.max_output;
    if (color_on && o.term) {
        settings.highlight = platform::ascii_lowered(*o.term);
    }
    settings.color_on = color_on;
    settings.count_only = o.count;
    settings.envelope = o.envelope;
    settings.raw = o.raw;
    settings.format = o.format;
    settings.emit = o.emit;
    return settings;
}

SearchRun::SearchRun(const SearchOptions& o)
    : o_(o),
      from_stdin_(*o.file == "-" && o.more_files.empty()),
      q_(query_of(o)),
      request_(rova_rudo::check_search_query(q_)),
      settings_(emitter_settings_of(o)),
      texts_written_(settings_.writes_match_texts()),
      helpers_(platform::slice_thread_count()),
      may_go_ahead_(!from_stdin_ && request_.is_success() && helpers_ >= 2) {}

int SearchRun::run() {
    if (!from_stdin_) {
        const InputSink sink = [this](SearchInput input) { add(std::move(input)); };
        bool glob_failed = false;
        listing_last_ = o_.more_files.empty();
        if (!add_inputs(o_, *o_.file, sink, glob_failed)) return 3;
        for (std::size_t k = 0; k < o_.more_files.size(); ++k) {
            listing_last_ = k + 1 == o_.more_files.size();
            if (!add_inputs(o_, o_.more_files[k], sink, glob_failed)) return 3;
        }
        if (inputs_.empty()) return 3;  // every argument a glob that matched nothing
        flags_.input_failure |= glob_failed;
    }
    return finish();
}

void SearchRun::take(const SearchError& outcome, std::string_view name) {
    ErrorFlags f = report_search_error(outcome, name);
    flags_.request_error |= f.request_error;
    flags_.input_failure |= f.input_failure;
}

void SearchRun::start_output() {
    if (writer_) return;
    writer_.emplace(1);
    em_.emplace(*writer_, std::move(settings_));
    em_->begin_output();
    if (!request_.is_success()) take(request_, "");
    // A file cut while it is mapped fails that input only.
    platform::recover_shrunk_input_maps(true);
}

// An input as the listing finds it: searched ahead from the second on, and
// handed on at once where it is ready and the last argument is being listed.
void SearchRun::add(SearchInput input) {
    inputs_.push_back(std::move(input));
    if (ahead_) {
        go_ahead(inputs_.back());
    } else if (may_go_ahead_ && inputs_.size() >= 2) {
        // A file the in-memory engine takes, searched ahead: loaded as in its turn.
        const bool map_in_memory = o_.limit.has_value();
        auto in_memory_ahead = [map_in_memory](platform::File file, const SearchQuery& query, MatchSink& sink) {
            auto doc = load_opened_file(std::move(file), map_in_memory);
            if (!doc) return SearchError::message(doc.error().message());
            return search_loaded(*doc, query, sink);
        };
        ahead_.emplace(q_, helpers_ - 1, in_memory_ahead, texts_written_);
        for (const SearchInput& earlier : inputs_) go_ahead(earlier);
    }
    if (listing_last_ && ahead_) hand_on_ready();
}

void SearchRun::go_ahead(const SearchInput& input) {
    using rova_rudo::AheadRoad;
    const AheadRoad road = !wants_in_memory_engine(o_, input.json_lines) ? AheadRoad::Tape
                           : input.json_lines                            ? AheadRoad::InMemoryLines
                                                                         : AheadRoad::InMemory;
    ahead_->add(input.path, road, input.listed_regular);
}

void SearchRun::hand_on_ready() {
    while (!stopped_ && searched_ < inputs_.size() && ahead_->ready(searched_)) {
        start_output();
        if (!search_one(searched_++)) stopped_ = true;
    }
}

// Searches input i in its turn; false when the run must stop.
bool SearchRun::search_one(std::size_t i) {
    const SearchInput& input = inputs_[i];
    if (writer_->failed() || flags_.request_error) return false;  // the reader is gone, or nothing can match
    // Names found by a glob need not be UTF-8; reports and prefixes are text.
    std::string name;
    platform::append_replacing_invalid_sequences(name, input.path);
    if (several()) em_->begin_file(name);
    q_.jsonl_in = input.json_lines;
    const std::uint64_t matches_before = em_->match_count();
    // Every file is taken from the search ahead, in order, also one it
    // left to its turn.
    auto early = ahead_ ? ahead_->take(i, *em_) : std::nullopt;
    SearchError outcome = early ? std::move(*early) : search_in_turn(input);
    if (outcome.is_success()) return true;
    // Matches in bytes that were cut or written under the search are no
    // answer: they make no run a success.
    if (outcome.input_changed()) unsound_matches_ += em_->match_count() - matches_before;
    take(outcome, name);
    return !flags_.request_error;
}

// The search of an input the search ahead did not do, with the engine it
// calls for; one that cannot be opened or read fails alone.
SearchError SearchRun::search_in_turn(const SearchInput& input) {
    const std::string& path = input.path;
    // The output so far is written before anything that may wait: the open
    // or read of a FIFO, the read of a device.
    const auto meta = platform::stat_path(path);
    const bool special = meta && meta->kind == platform::FileKind::Other;
    if (special) writer_->flush();
    const bool glob_special = special && input.from_glob;
    if (!wants_in_memory_engine(o_, input.json_lines) && !glob_special) {
        if (!tape_search_) tape_search_.emplace(q_);
        return tape_search_->search(path, *em_);
    }
    // With a limit the search likely stops early, so map rather than read.
    auto doc = glob_special ? load_glob_special_file(path) : o_.limit ? open_mapped_file(path) : load_input_file(path);
    if (!doc) return SearchError::message(doc.error().message());
    return search_loaded(*doc, q_, *em_);
}

void SearchRun::search_stdin() {
    auto doc = read_stdin_all();
    if (!doc) {
        write_error("search", "stdin", doc.error().message());
        flags_.input_failure = true;
        return;
    }
    SearchError outcome = search_in_memory(doc->text(), q_, *em_);
    if (!outcome.is_success()) take(outcome, "stdin");
}

// The inputs not handed on yet, in order, then the end of the output and
// the exit status.
int SearchRun::finish() {
    if (ahead_) ahead_->finish();
    start_output();
    if (from_stdin_ && !flags_.request_error) search_stdin();
    for (; !stopped_ && searched_ < inputs_.size(); ++searched_)
        if (!search_one(searched_)) break;
    platform::recover_shrunk_input_maps(false);

    em_->end_output();
    std::fflush(stdout);

    if (flags_.request_error) return 2;
    if (em_->match_count() > unsound_matches_) return 0;
    if (flags_.input_failure) return 3;
    return 1;
}

}  // namespace

int run_search_command(Args args, FirstPositional first) {
    auto parsed = parse_search_args(args, first);
    if (!parsed) {
        write_error("search", parsed.error());
        return 2;
    }
    if (parsed->help) {
        print_usage_to_stderr();
        return 0;
    }
    const SearchOptions& o = parsed->options;
    if (o.exists || o.missing) return run_presence(o);
    return SearchRun(o).run();
}

}  // namespace cli

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cli/commands.hpp"
#include "cli/diagnostics.hpp"
#include "cli/flatten.hpp"
#include "cli/emitter.hpp"
#include "cli/held_lines.hpp"
#include "cli/help.hpp"
#include "cli/schema_flags.hpp"
#include "platform/result.hpp"
#include "platform/system.hpp"
#include "rova_rudo/event_walker.hpp"
#include "rova_rudo/parser.hpp"
#include "rova_rudo/path.hpp"
#include "rova_rudo/record_rounds.hpp"
#include "rova_rudo/util.hpp"

namespace cli {

namespace {

using platform::Err;
using platform::Result;
using platform::Unit;
using rova_rudo::JsonCursor;
using rova_rudo::ParseError;
using rova_rudo::RecordsEnd;
using rova_rudo::WalkOutcome;

// Lines of the walk in turn go straight to standard output, so memory does
// not grow with the number of lines; a line longer than the writer's buffer
// is put together on its own first.
struct WrittenLines {
    BufferedWriter& writer;
    std::string long_line;

    char* room(std::size_t n) {
        if (writer.failed()) return nullptr;
        if (char* p = writer.room(n + rova_rudo::kLineSlack)) return p;
        long_line.resize(n + rova_rudo::kLineSlack);
        return long_line.data();
    }
    void commit(std::size_t n) {
        if (long_line.empty()) {
            writer.commit(n);
            return;
        }
        writer.write(std::string_view(long_line).substr(0, n));
        long_line.clear();
    }
};

template <typename Out>
using Flatten = rova_rudo::FlattenVisitor<Out>;

// The held lines as a type of this file's own: the walk's code made for it
// then stays local to this file, where the compiler inlines the walk of a
// record into the slices' loop as it does for the walk in turn.
struct SliceLines : HeldLines {};

// The records from the cursor, each an element of the open top array,
// numbered from j in their paths; a held walk numbers them from its guess
// `from` instead and notes where each one's lines begin.
template <typename Out>
RecordsEnd flatten_records(JsonCursor& c, Flatten<Out>& v, std::uint32_t& j, std::uint64_t until, ParseError& error,
                           std::uint32_t from = 0) {
    return rova_rudo::walk_records(
        c,
        [&](JsonCursor& rc, std::uint32_t r) {
            if constexpr (std::is_same_v<Out, SliceLines>) {
                v.out.begin_record(from + r);
                v.visitor_array_element(from + r);
            } else {
                v.visitor_array_element(r);
            }
            return rova_rudo::walk_json_events(rc, v);
        },
        j, until, true, error);
}

}  // namespace

Result<Unit, ParseError> flatten_document_given(std::string_view doc, const FlattenOptions& options,
                                                BufferedWriter& writer, unsigned threads, std::size_t slice,
                                                const void* file_map) {
    WrittenLines written{writer, {}};
    Flatten<WrittenLines> v{options, written, doc.data() + doc.size()};
    JsonCursor c = rova_rudo::document_cursor(doc);
    rova_rudo::skip_whitespace(c);
    if (c.at_end()) return Err{ParseError::unexpected_end()};
    std::optional<rova_rudo::RecordArray> array;
    // With a limit the walk stops early, and its count runs across records.
    if (!options.limit) array = rova_rudo::find_record_array(doc, c.pos, threads, slice);
    if (!array) {
        WalkOutcome o = rova_rudo::walk_json_events(c, v);
        if (o.is_error()) return Err{o.error()};
        if (o.stopped()) return Unit{};
    } else {
        // A document that is one array of records: slices walked ahead hold
        // their lines, which are given their record numbers on the slices'
        // threads and then written in document order.
        if (v.visitor_enter_array(c.pos)) return Unit{};
        std::uint32_t j = 0;
        ParseError error;
        // What the hand-on has written so far, for the guesses of the
        // slices walked after it (a guess, so no ordering is needed).
        const std::uint64_t records_start = c.pos + 1;
        std::atomic<std::uint64_t> handed_end{records_start};
        std::atomic<std::uint32_t> handed_records{0};
        const RecordsEnd how = rova_rudo::walk_in_slices<SliceLines>(
            doc, &*array, threads, slice, file_map,  // held lines are copies
            c, j, error,
            [&](JsonCursor& cur, std::uint32_t& r, std::uint64_t until, ParseError& err) {
                return flatten_records(cur, v, r, until, err);
            },
            [&](rova_rudo::HeldSlice<SliceLines>& s, unsigned, JsonCursor& sc, std::uint64_t until) {
                SliceLines& held = s.held ? *s.held : s.held.emplace();
                held.clear();
                Flatten<SliceLines> sv{options, held, doc.data() + doc.size()};
                sv.path.mark_segment();
                const RecordsEnd r = flatten_records(
                    sc, sv, s.records, until, s.error,
                    guess_first_record(sc.pos, records_start, handed_end.load(std::memory_order_relaxed),
                                       handed_records.load(std::memory_order_relaxed)));
                held.end = sc.pos;
                s.failed = r == RecordsEnd::Stopped;
                return r;
            },
            [](SliceLines& h, std::uint32_t first) { h.settle(first); },
            [&](SliceLines& h, std::uint32_t first) {
                h.settle(first);  // a no-op when settled already
                h.write_to(writer, first);
                handed_end.store(h.end, std::memory_order_relaxed);
                handed_records.store(first + static_cast<std::uint32_t>(h.records.size()), std::memory_order_relaxed);
                return writer.failed();
            });
        if (how == RecordsEnd::Error) return Err{error};
        if (how == RecordsEnd::Stopped) return Unit{};
        (void)v.visitor_exit_container(c.pos);
    }
    rova_rudo::skip_whitespace(c);
    if (!c.at_end()) return Err{ParseError::multiple_top_level(c.pos)};
    return Unit{};
}

int run_flatten_command(Args args) {
    std::optional<std::uint64_t> truncation;
    std::optional<std::uint64_t> limit;
    bool objects_too = false;
    std::vector<std::string> positionals;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto [name, inline_value] = split_flag_word(arg);
        if (name == "-h" || name == "--help") {
            print_topic_help(FLATTEN_HELP);
            return 0;
        }
        if (name == "--objects-too") {
            objects_too = true;
            continue;
        }
        if (name == "--limit" || name == "--max-value-bytes") {
            std::string_view value;
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                write_error("flatten", std::string(name) + " requires a value");
                return 2;
            }
            const auto n = parse_count(value);
            if (!n) {
                write_error("flatten",
                            std::string(name) + ": '" + std::string(value) + "' is not a non-negative integer");
                return 2;
            }
            (name == "--limit" ? limit : truncation) = *n;
            continue;
        }
        if (name.size() >= 2 && name.substr(0, 2) == "--") {
            write_error("flatten", "unknown flag '" + std::string(name) + "'");
            return 2;
        }
        positionals.push_back(arg);
    }
    if (positionals.size() > 1) {
        write_error("flatten", "unexpected positional argument '" + positionals[1] + "'");
        return 2;
    }
    const std::string file = positionals.empty() ? "-" : positionals[0];

    auto input = load_command_input("flatten", file);
    if (!input) return 3;

    FlattenOptions options;
    options.truncation = truncation;
    options.limit = limit;
    options.objects_too = objects_too;
    BufferedWriter writer(1);
    // Slices of up to 1 MiB: each holds its lines until the slices before it are done.
    auto walked = flatten_document_given(input->text(), options, writer, platform::slice_thread_count(),
                                         std::size_t{1} << 20, input->file_map());
    writer.flush();
    if (!input_held("flatten", file, *input)) return 3;
    if (!walked) {
        write_error("flatten", "parse error: " + rova_rudo::parse_error_display(walked.error()));
        return 3;
    }
    return 0;
}

}  // namespace cli

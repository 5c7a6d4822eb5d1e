#include "rova_rudo/search_tape.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/whole_file.hpp"
#include "record_documents.hpp"
#include "rova_rudo/search.hpp"
#include "rova_rudo/search_ahead.hpp"
#include "tape_parser/parse.hpp"
#include "testdata.hpp"
#include "file_times.hpp"
#include "platform/file_kind.hpp"
#include "tape_parser/streaming.hpp"
#include "temp_dir.hpp"
#include "tape_parser/settings.hpp"

using rova_rudo::MatchShape;
using rova_rudo::ScalarKind;
using rova_rudo::SearchErrorKind;
using rova_rudo::SearchQuery;

namespace {

// Set in the child run that repeats every case with the streaming parse.
constexpr const char* kStreamEnv = "QUELLMOR_MMAP_THRESHOLD_MB";

struct Hit {
    std::string path;
    std::string text;
    ScalarKind kind;
    MatchShape shape;
    std::uint64_t offset;
    bool operator==(const Hit&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Hit& h) {
    return os << "{" << h.path << " '" << h.text << "' k" << int(h.kind) << " s" << int(h.shape) << " @" << h.offset
              << "}";
}

struct Recorder final : rova_rudo::MatchSink {
    std::vector<Hit> hits;
    std::size_t stop_after = SIZE_MAX;
    bool emit_search_match(std::string_view path, std::string_view text, ScalarKind kind, MatchShape shape,
                           std::optional<std::uint64_t> offset) override {
        EXPECT_TRUE(offset.has_value());
        hits.push_back({std::string(path), std::string(text), kind, shape, offset.value_or(~0ull)});
        return hits.size() >= stop_after;
    }
};

using test_support::TempFile;

SearchQuery term(std::string t) {
    SearchQuery q;
    q.term = std::move(t);
    return q;
}

const auto S = ScalarKind::String;
const auto KEY = MatchShape::ObjectKey;
const auto VAL = MatchShape::Scalar;

struct Case {
    const char* name;
    std::string doc;
    SearchQuery q;
    std::vector<Hit> want;
};

SearchQuery with(SearchQuery q, void (*f)(SearchQuery&)) {
    f(q);
    return q;
}

std::string hundred_members() {
    std::string d = "{";
    for (int i = 0; i < 100; ++i) d += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"hit\"";
    return d + "}";
}

std::vector<Case> cases() {
    std::vector<Case> cs = {
        {"key then value with the same path", R"({"name":"nana"})", term("na"), {{".name", "name", S, KEY, 0}}},
        {"values only",
         R"({"name":"nana"})",
         with(term("na"), [](SearchQuery& q) { q.values_only = true; }),
         {{".name", "nana", S, VAL, 0}}},
        {"keys only",
         R"({"na":"nana","x":{"nab":1}})",
         with(term("na"), [](SearchQuery& q) { q.keys_only = true; }),
         {{".na", "na", S, KEY, 0}, {".x.nab", "nab", S, KEY, 0}}},
        // A term matches string values only: numbers and literals hold its
        // text in their raw bytes but are never reported.
        {"numbers are not matched by their text",
         R"({"a":3124,"b":[true,"rue!",null],"c":-12e5,"d":"x12"})",
         term("12"),
         {{".d", "x12", S, VAL, 1}}},
        {"literals are not matched by their text",
         R"({"a":3124,"b":[true,"rue!",null],"c":-1.2e5})",
         term("rue"),
         {{".b[1]", "rue!", S, VAL, 0}}},
        {"null literal, case folded", R"([1, "NUL", null, "nuLL"])", term("NuLl"), {{".[3]", "nuLL", S, VAL, 0}}},
        {"expression skips numbers and literals",
         R"([12, true, "12", null])",
         with(term("^(12|true|null)$"), [](SearchQuery& q) { q.regex = true; }),
         {{".[2]", "12", S, VAL, 0}}},
        {"key and value skips a number value",
         R"({"n":12,"m":"12"})",
         [] {
             SearchQuery q;
             q.key = "n";
             q.value = "1";
             return q;
         }(),
         {}},
        {"hits on quotes, punctuation and whitespace are dropped",
         "{\"ab\" : \"ba\", \"c\":[ \"a b\" ]}",
         term("b\""),
         {}},
        {"hit across members", R"({"ab":"ba"})", term("b\":\"b"), {}},
        {"hit inside a string with spaces", "{\"c\":[ \"a b\" ]}", term(" b"), {{".c[0]", "a b", S, VAL, 1}}},
        {"escapes stay raw", R"({"q":"say \"hi\""})", term("\\\"hi"), {{".q", R"(say \"hi\")", S, VAL, 4}}},
        {"several hits in one scalar give one result",
         R"(["abab ab", "ab"])",
         term("ab"),
         {{".[0]", "abab ab", S, VAL, 0}, {".[1]", "ab", S, VAL, 0}}},
        {"case-sensitive literal",
         R"(["Ab","ab"])",
         with(term("ab"), [](SearchQuery& q) { q.case_sensitive = true; }),
         {{".[1]", "ab", S, VAL, 0}}},
        {"case-sensitive needles do not overlap",
         R"(["aaa"])",
         with(term("aa"), [](SearchQuery& q) { q.case_sensitive = true; }),
         {{".[0]", "aaa", S, VAL, 0}}},
        {"several top-level values", R"({"a":"x"} {"a":"y"})", term("y"), {{".[1].a", "y", S, VAL, 0}}},
        {"top-level scalars", R"("1" "2")", term("2"), {{".[1]", "2", S, VAL, 0}}},
        {"single top-level scalar", "\"abc\"", term("b"), {{".", "abc", S, VAL, 1}}},
        {"nested paths", R"({"a":[{"b":[0,{"c":"zz"}]}]})", term("zz"), {{".a[0].b[1].c", "zz", S, VAL, 0}}},
        {"key and value together",
         R"({"a":"b","ab":"x"})",
         [] {
             SearchQuery q;
             q.key = "a";
             q.value = "b";
             return q;
         }(),
         {{".a", "b", S, VAL, 0}, {".ab", "ab", S, KEY, 0}}},
        {"key and value: array elements and top-level scalars have no key",
         R"({"a":["b"]} "b")",
         [] {
             SearchQuery q;
             q.key = "a";
             q.value = "b";
             return q;
         }(),
         {}},
        {"key query alone",
         R"({"id":1,"x":{"id":"id"}})",
         [] {
             SearchQuery q;
             q.key = "id";
             return q;
         }(),
         {{".id", "id", S, KEY, 0}, {".x.id", "id", S, KEY, 0}}},
        {"user expression anchors at the scalar's ends",
         R"({"x":"anna","annb":"zann","y":["ann"]})",
         with(term("^ann"), [](SearchQuery& q) { q.regex = true; }),
         {{".x", "anna", S, VAL, 0}, {".annb", "annb", S, KEY, 0}, {".y[0]", "ann", S, VAL, 0}}},
        {"user expression end anchor",
         R"({"x":"anna","annb":"zann"})",
         with(term("ann$"), [](SearchQuery& q) { q.regex = true; }),
         {{".annb", "zann", S, VAL, 1}}},
        {"greedy expression stays inside one value",
         R"(["a","ab"])",
         with(term("a.*b"), [](SearchQuery& q) { q.regex = true; }),
         {{".[1]", "ab", S, VAL, 0}}},
        {"empty term reports every key and string value",
         R"({"a":[1,"",null],"":{}})",
         term(""),
         {{".a", "a", S, KEY, 0}, {".a[1]", "", S, VAL, 0}, {".", "", S, KEY, 0}}},
        {"empty case-sensitive term",
         R"([true,"t"])",
         with(term(""), [](SearchQuery& q) { q.case_sensitive = true; }),
         {{".[1]", "t", S, VAL, 0}}},
        {"a non-ASCII term through its escaped expression",
         "[\"Caf\xC3\xA9\", \"CAF\xC3\x89!\"]",
         term("caf\xC3\xA9"),
         {{".[0]", "Caf\xC3\xA9", S, VAL, 0}, {".[1]", "CAF\xC3\x89!", S, VAL, 0}}},
        {"only a string in a key's place is a key",
         R"({1:"1x",true:"1"})",
         term("1"),
         {{".1", "1x", S, VAL, 0}, {".true", "1", S, VAL, 0}}},
        {"a repeated key is one path",
         R"({"a":"x1","a":"x2","b":"x3"})",
         term("x"),
         {{".a", "x1", S, VAL, 0}, {".b", "x3", S, VAL, 0}}},
        {"hits leave deep containers and enter others",
         R"({"a":{"b":[{"c":"hit"},[["hit"]]],"d":"hit"},"e":[{"f":1},{"hit":"hit"}],"hit":[]})",
         term("hit"),
         {{".a.b[0].c", "hit", S, VAL, 0},
          {".a.b[1][0][0]", "hit", S, VAL, 0},
          {".a.d", "hit", S, VAL, 0},
          {".e[1].hit", "hit", S, KEY, 0},
          {".hit", "hit", S, KEY, 0}}},
        {"key and value: the key is the member's, past containers",
         R"({"a":[1,{"zz":"zz"}],"b":"zz","a2":"zz"})",
         [] {
             SearchQuery q;
             q.key = "a";
             q.value = "zz";
             return q;
         }(),
         {{".a2", "zz", S, VAL, 0}}},
        // A quote after an odd run of backslashes ends no string; one after an
        // even run does.
        {"hits beside escaped quotes and backslashes",
         R"(["a\"a\\\"a","b\\","a"])",
         term("a"),
         {{".[0]", R"(a\"a\\\"a)", S, VAL, 0}, {".[2]", "a", S, VAL, 0}}},
        // The builder skips the four bytes after \u unexamined: this string
        // ends at the quote after its backslash.
        {"a \\u escape that ends in a backslash",
         R"(["\uabc\","za"])",
         term("a"),
         {{".[0]", R"(\uabc\)", S, VAL, 2}, {".[1]", "za", S, VAL, 1}}},
        {"literals and strings with nothing between them",
         R"([true"true"true,"xtrue"])",
         term("ue"),
         {{".[1]", "true", S, VAL, 2}, {".[3]", "xtrue", S, VAL, 3}}},
        {"after a byte order mark",
         "\xEF\xBB\xBF\"aa\" \"a\"",
         term("a"),
         {{".[0]", "aa", S, VAL, 0}, {".[1]", "a", S, VAL, 0}}},
        {"no matcher: nothing", R"({"a":1})", SearchQuery{}, {}},
    };
    return cs;
}

void run_cases() {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        TempFile f(c.doc);
        Recorder r;
        const auto res = rova_rudo::run_tape_search(f.path(), c.q, r);
        ASSERT_TRUE(res.is_success()) << res.text();
        EXPECT_EQ(r.hits, c.want);
        EXPECT_EQ(res.matches(), c.want.size());
    }
}

TEST(TapeSearch, CandidatesAreLocatedVerifiedAndDeduplicated) {
    if (getenv(kStreamEnv)) {
        ASSERT_EQ(tape_parser::mmap_threshold_bytes(), 0u);
    }
    run_cases();
}

TEST(TapeSearch, LimitAndStopEndTheLoop) {
    TempFile f(hundred_members());
    {
        SearchQuery q = term("hit");
        q.limit = 40;
        Recorder r;
        const auto res = rova_rudo::run_tape_search(f.path(), q, r);
        ASSERT_TRUE(res.is_success());
        EXPECT_EQ(res.matches(), 40u);
        ASSERT_EQ(r.hits.size(), 40u);
        EXPECT_EQ(r.hits.back().path, ".k39");
    }
    {
        Recorder r;
        r.stop_after = 3;
        const auto res = rova_rudo::run_tape_search(f.path(), term("hit"), r);
        EXPECT_EQ(res.matches(), 3u);
        EXPECT_EQ(r.hits.size(), 3u);
    }
    {
        SearchQuery q = term("hit");
        q.limit = 0;
        Recorder r;
        EXPECT_EQ(rova_rudo::run_tape_search(f.path(), q, r).matches(), 0u);
        EXPECT_TRUE(r.hits.empty());
    }
}

TEST(TapeSearch, DeepNestingBuildsPathsWithoutRecursion) {
    const int depth = 100000;
    std::string doc;
    for (int i = 0; i < depth; ++i) doc += "{\"k\":[";
    doc += "\"x\"";
    for (int i = 0; i < depth; ++i) doc += "]}";
    TempFile f(doc);
    Recorder r;
    const auto res = rova_rudo::run_tape_search(f.path(), term("x"), r);
    ASSERT_TRUE(res.is_success()) << res.text();
    ASSERT_EQ(r.hits.size(), 1u);
    std::string want;
    for (int i = 0; i < depth; ++i) want += ".k[0]";
    EXPECT_EQ(r.hits[0].path, want);
}

// A document of strings, keys, numbers and literals with runs of one letter,
// escaped quotes and runs of backslashes at every distance from each other,
// over several of the raw scan's blocks when `size` asks for it.
std::string mixed_document(std::size_t size, std::uint32_t seed) {
    std::string d = "[";
    auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    while (d.size() < size) {
        if (d.size() > 1) d += next() % 4 ? "," : " ";
        switch (next() % 7) {
            case 0: d += std::to_string(next() % 100000); break;
            case 1: d += next() % 2 ? "true" : "null"; break;
            case 2: d += "{\"" + std::string(next() % 5, 'a') + "b\":\"ab\"}"; break;
            case 3: d += "\"" + std::string(next() % 3000, 'a') + "\""; break;
            default: {
                d += "\"";
                for (std::uint32_t k = next() % 40; k > 0; --k) {
                    const std::uint32_t r = next() % 6;
                    if (r == 0) d += "\\\"";
                    else if (r == 1) d += std::string(2 * (next() % 3), '\\');
                    else if (r == 2) d += "A a";
                    else d += std::string(next() % 9, 'a') + "b";
                }
                d += "\"";
            }
        }
    }
    return d + "]";
}

// Keeping one raw hit per string and per stretch between strings gives the
// answers that every raw hit gives, on every query kind, for documents read
// whole and scanned here and for documents large enough for the worker's
// block scan, whose blocks cut strings, escapes and runs of backslashes.
TEST(TapeSearch, CollapsedCandidatesAnswerAsEveryRawHit) {
    struct Reset {
        ~Reset() { rova_rudo::set_candidate_collapse_for_tests(true); }
    } reset;
    std::vector<std::pair<std::string, SearchQuery>> runs;
    for (const auto& c : cases()) runs.emplace_back(c.doc, c.q);
    const auto kv = [](const char* k, const char* v) {
        SearchQuery q;
        q.key = k;
        q.value = v;
        return q;
    };
    const SearchQuery queries[] = {
        term("a"),
        term("aa"),
        term("ab"),
        with(term("aaa"), [](SearchQuery& q) { q.case_sensitive = true; }),
        term("a\""),
        term("\\\""),
        term("b\",\""),
        with(term("ab"), [](SearchQuery& q) { q.keys_only = true; }),
        with(term("ab"), [](SearchQuery& q) { q.values_only = true; }),
        with(term("ab"), [](SearchQuery& q) { q.limit = 7; }),
        kv("ab", "a"),
        term("a\xC3\xA9"),
    };
    for (const std::size_t size : {std::size_t{3000}, std::size_t{3} << 19})
        for (const SearchQuery& q : queries)
            runs.emplace_back(mixed_document(size, static_cast<std::uint32_t>(size)), q);
    std::size_t fewer = 0;
    for (const auto& [doc, q] : runs) {
        SCOPED_TRACE(doc.substr(0, 60));
        TempFile f(doc);
        Recorder every, kept;
        rova_rudo::set_candidate_collapse_for_tests(false);
        const auto a = rova_rudo::run_tape_search(f.path(), q, every);
        const std::uint64_t raw = rova_rudo::last_candidate_count_for_tests();
        rova_rudo::set_candidate_collapse_for_tests(true);
        const auto b = rova_rudo::run_tape_search(f.path(), q, kept);
        const std::uint64_t collapsed = rova_rudo::last_candidate_count_for_tests();
        ASSERT_EQ(a.kind(), b.kind());
        EXPECT_EQ(a.text(), b.text());
        EXPECT_EQ(a.matches(), b.matches());
        EXPECT_EQ(every.hits, kept.hits);
        EXPECT_LE(collapsed, raw);
        fewer += collapsed < raw;
    }
    EXPECT_GT(fewer, runs.size() / 4);  // the collapse did take place
}

// However many raw hits the input holds, the candidates of the search of the
// whole document are at most one per string and per stretch between
// strings: a long run of one letter in one string, or one broken by escaped
// quotes and spaces, gives one candidate; numbers give one in all; short
// strings one each.
TEST(TapeSearch, CandidatesStayFewWhateverTheHits) {
    constexpr std::size_t kLong = std::size_t{3} << 20;  // past the worker's threshold
    std::string pairs;
    while (pairs.size() < kLong) pairs += "aaaa\\\"aaaa aaaa\\\\";
    std::string strings = "[", numbers = "[";
    std::size_t short_strings = 0;
    while (strings.size() < kLong) strings += (short_strings++ ? ",\"" : "\"") + std::string("aaaa\"");
    while (numbers.size() < kLong) numbers += "1111,";
    numbers += "\"1111\"]";
    struct Bound {
        const char* name;
        std::string doc;
        std::uint64_t candidates;
        std::uint64_t matches;
    };
    const Bound bounds[] = {
        {"one long string", "\"" + std::string(kLong, 'a') + "\"", 1, 1},
        {"one long string broken by escapes and spaces", "[\"" + pairs + "\"]", 1, 1},
        {"short strings", strings + "]", short_strings, short_strings},
        {"numbers, then one string", numbers, 2, 1},
    };
    for (const Bound& b : bounds) {
        for (const bool sensitive : {false, true}) {
            SCOPED_TRACE(std::string(b.name) + (sensitive ? " -S" : ""));
            TempFile f(b.doc);
            SearchQuery q = term(b.name == std::string("numbers, then one string") ? "1111" : "aaaa");
            q.case_sensitive = sensitive;
            Recorder r;
            rova_rudo::TapeSearch whole(q, 0, 0);
            const auto res = whole.search(f.path(), r);
            ASSERT_TRUE(res.is_success()) << res.text();
            EXPECT_EQ(res.matches(), b.matches);
            EXPECT_EQ(rova_rudo::last_candidate_count_for_tests(), b.candidates);
        }
    }
}

// One search over many files keeps the memory of a file's read and tape for
// the next: a smaller file after a larger one, a file after one that failed,
// and a file large enough for the prefilter worker must each be answered as
// a search of that file alone.
TEST(TapeSearch, OneSearchOverManyFilesAnswersAsEachAlone) {
    std::string large = "[";
    for (int i = 0; large.size() < (std::size_t{3} << 19); ++i)
        large += (i ? ",{\"k" : "{\"k") + std::to_string(i) + (i % 64 ? "\":\"a\"}" : "\":\"hit 12\"}");
    large += "]";
    std::vector<std::string> docs = {large,
                                     hundred_members(),
                                     R"({"a":"x"] "x")",
                                     "",
                                     R"({"hit":[1,12]})",
                                     "[\"hi\",\"t\"]",
                                     R"({"a":{"b":[{"c":"hit"}]}})"};
    for (const auto& c : cases()) docs.push_back(c.doc);
    std::vector<std::unique_ptr<TempFile>> files;
    for (const auto& d : docs) files.push_back(std::make_unique<TempFile>(d));
    for (const SearchQuery& q : {term("hit"), term("12"), term("x")}) {
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(*q.term + (reversed ? " reversed" : ""));
            rova_rudo::TapeSearch run(q);
            for (std::size_t k = 0; k < files.size(); ++k) {
                const std::string& path = files[reversed ? files.size() - 1 - k : k]->path();
                Recorder alone, together;
                const auto want = rova_rudo::run_tape_search(path, q, alone);
                const auto got = run.search(path, together);
                EXPECT_EQ(got, want) << path;
                EXPECT_EQ(together.hits, alone.hits) << path;
            }
        }
    }
}

// Files searched ahead on helper threads answer, file by file, as a search
// of each in turn: matches in order, failures as values, a sink that stops
// early, and the files the helpers leave to their turn (a directory, a
// missing file, matches that overflow their batch, an empty path).
TEST(SearchAhead, AnswersAsEachFileInTurn) {
    std::string many = "{";  // more bytes of matches than a batch may hold, in a file that may go ahead
    for (int i = 0; i < 4400; ++i)
        many +=
            (i ? ",\"" : "\"") + std::string(100, 'k') + std::to_string(i) + "\":\"hit" + std::string(100, 'x') + "\"";
    many += "}";
    std::vector<std::string> docs = {hundred_members(), R"({"a":"x"] "x")", "", R"({"hit":[1,12]})",
                                     R"({"a":{"b":[{"c":"hit"}]}})"};
    for (const auto& c : cases()) docs.push_back(c.doc);
    std::vector<std::unique_ptr<TempFile>> files;
    for (const auto& d : docs) files.push_back(std::make_unique<TempFile>(d));
    const TempFile overflowing(many);
    // Enough paths for several batches, with some that cannot be read.
    std::vector<std::string> paths;
    for (int round = 0; round < 6; ++round) {
        for (const auto& f : files) paths.push_back(f->path());
        if (round % 3 == 1) paths.push_back(overflowing.path());
        paths.push_back("/tmp");
        paths.push_back("/nonexistent/qm_ahead.json");
        paths.push_back("");
    }
    for (const unsigned helpers : {1u, 4u}) {
        for (const std::size_t stop_after : {SIZE_MAX, std::size_t{2}}) {
            SCOPED_TRACE("helpers " + std::to_string(helpers) + " stop after " + std::to_string(stop_after));
            const SearchQuery q = term("hit");
            rova_rudo::SearchAhead ahead(paths, rova_rudo::AheadRoad::Tape, q, helpers);
            // Lets the helpers get ahead: taken at once, every batch could
            // fall to the caller's turn.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            rova_rudo::TapeSearch in_turn(q);
            for (std::size_t i = 0; i < paths.size(); ++i) {
                Recorder alone, got;
                alone.stop_after = got.stop_after = stop_after;
                const auto want = rova_rudo::run_tape_search(paths[i], q, alone);
                auto early = ahead.take(i, got);
                const auto outcome = early ? std::move(*early) : in_turn.search(paths[i], got);
                EXPECT_EQ(outcome, want) << i << " " << paths[i];
                EXPECT_EQ(got.hits, alone.hits) << i << " " << paths[i];
            }
        }
    }
}

// Files added while helpers already search the batches complete so far,
// some taken as soon as ready() says so and the rest after finish(), answer
// as a search of each in turn over what the file holds when it is read:
// also one listed as a regular file that is by then a FIFO (declined
// without waiting for a writer), a directory, a missing file, and files cut
// or grown past what may go ahead after they were listed.
TEST(SearchAhead, FilesAddedWhileSearchingAnswerInTurn) {
    test_support::TempDir dir;
    std::vector<std::string> docs = {hundred_members(), R"({"a":"x"] "x")", R"({"hit":[1,12]})",
                                     R"({"a":{"b":[{"c":"hit"}]}})"};
    for (const auto& c : cases()) docs.push_back(c.doc);
    const std::string fifo = dir.path() + "/fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sub = dir.path() + "/sub.json";
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    std::string large = "[\"hit\"";
    while (large.size() < (std::size_t{1} << 20)) large += ",\"0123456789abcdef\"";
    large += "]";

    struct Added {
        std::string path;
        bool regular;
        bool is_fifo = false;
    };
    std::vector<Added> added;
    std::vector<std::pair<std::string, std::string>> rewrites;  // after listing, before reading
    for (int round = 0; round < 5; ++round) {
        const std::string r = std::to_string(round);
        for (std::size_t d = 0; d < docs.size(); ++d)
            added.push_back({dir.write("r" + r + "/d" + std::to_string(d) + ".json", docs[d]), round % 2 == 0});
        added.push_back({fifo, true, true});
        added.push_back({sub, true});
        added.push_back({dir.path() + "/missing.json", true});
        const std::string cut = dir.write("r" + r + "/cut.json", R"({"hit":"hit"})");
        const std::string grown = dir.write("r" + r + "/grown.json", R"(["hit"])");
        added.push_back({cut, true});
        added.push_back({grown, true});
        rewrites.push_back({cut, ""});
        rewrites.push_back({grown, large});
    }
    // Written before the files are added: a helper may start a batch as soon
    // as it is complete, and must see them as they are now.
    for (const auto& [path, content] : rewrites) std::ofstream(path, std::ios::binary | std::ios::trunc) << content;

    const SearchQuery q = term("hit");
    for (const unsigned helpers : {1u, 4u}) {
        SCOPED_TRACE("helpers " + std::to_string(helpers));
        rova_rudo::SearchAhead ahead(q, helpers);
        rova_rudo::TapeSearch in_turn(q);
        std::size_t taken = 0;
        auto take = [&](std::size_t i) {
            Recorder got;
            auto early = ahead.take(i, got);
            if (added[i].is_fifo) {
                EXPECT_FALSE(early.has_value()) << i;
                return;
            }
            Recorder alone;
            const auto want = rova_rudo::run_tape_search(added[i].path, q, alone);
            const auto outcome = early ? std::move(*early) : in_turn.search(added[i].path, got);
            EXPECT_EQ(outcome, want) << i << " " << added[i].path;
            EXPECT_EQ(got.hits, alone.hits) << i << " " << added[i].path;
        };
        for (std::size_t i = 0; i < added.size(); ++i) {
            ahead.add(added[i].path, rova_rudo::AheadRoad::Tape, added[i].regular);
            while (taken <= i && ahead.ready(taken)) take(taken++);
        }
        ahead.finish();
        while (taken < added.size()) take(taken++);
    }
}

// Each file goes ahead on its own road: the tape engine, the in-memory
// engine on a document or on JSON Lines (with the query that says so), or
// none; each answers as its search in turn on that road would. Without an
// in-memory search to call, files on its roads are left to their turn.
TEST(SearchAhead, EachFileOnItsOwnRoad) {
    using rova_rudo::AheadRoad;
    const std::vector<std::string> docs = {hundred_members(), R"({"a":"x"] "x")", R"({"hit":[1,12]})",
                                           "{\"a\":\"hit\"}\n{\"b\":[\"hit\"]}\n", R"({"a":{"b":[{"c":"hit"}]}})"};
    std::vector<std::unique_ptr<TempFile>> files;
    for (const auto& d : docs) files.push_back(std::make_unique<TempFile>(d));
    const AheadRoad roads[] = {AheadRoad::Tape, AheadRoad::InMemory, AheadRoad::InMemoryLines, AheadRoad::InTurn};
    const SearchQuery q = term("hit");
    // The in-memory engine's search of a whole file, by its query.
    auto in_memory = [](platform::File file, const SearchQuery& query, rova_rudo::MatchSink& sink) {
        auto bytes = platform::read_whole(file.fd(), std::uint64_t{1} << 30);
        if (!bytes) return rova_rudo::SearchError::message(bytes.error().message());
        const auto b = bytes->bytes();
        return rova_rudo::run_in_memory_search(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                                               query, sink);
    };
    for (const bool given : {true, false}) {
        SCOPED_TRACE(given ? "with an in-memory search" : "without");
        rova_rudo::SearchAhead ahead(q, 4, given ? rova_rudo::InMemoryFileSearch(in_memory) : nullptr);
        std::vector<std::pair<std::string, AheadRoad>> added;
        for (int round = 0; round < 20; ++round)
            for (std::size_t d = 0; d < files.size(); ++d) {
                added.push_back({files[d]->path(), roads[(round + d) % 4]});
                ahead.add(added.back().first, added.back().second, round % 2 == 0);
            }
        ahead.finish();
        for (std::size_t i = 0; i < added.size(); ++i) {
            const auto& [path, road] = added[i];
            Recorder got, alone;
            const auto early = ahead.take(i, got);
            if (road == AheadRoad::InTurn || (road != AheadRoad::Tape && !given)) {
                EXPECT_FALSE(early.has_value()) << i;
                continue;
            }
            ASSERT_TRUE(early.has_value()) << i;
            SearchQuery own = q;
            own.jsonl_in = road == AheadRoad::InMemoryLines;
            platform::File file = std::move(platform::open_read(path).value());
            const auto want = road == AheadRoad::Tape ? rova_rudo::run_tape_search(path, q, alone)
                                                      : in_memory(std::move(file), own, alone);
            EXPECT_EQ(*early, want) << i;
            EXPECT_EQ(got.hits, alone.hits) << i;
        }
    }
}

// An input whose tape cannot fit in the memory available fails the search
// of the whole document with the sizes named, and the next file of the run
// is searched as usual.
TEST(TapeSearch, TapeTooLargeForMemoryFailsThatFileOnly) {
    std::string big = "[";
    for (int i = 0; big.size() < (std::size_t{3} << 20); ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    big += ",\"hit\"]";
    TempFile large(big), small(R"(["hit"])");
    struct Reset {
        ~Reset() { tape_parser::set_available_memory_for_tests(std::nullopt); }
    } reset;
    tape_parser::set_available_memory_for_tests(std::uint64_t{1} << 20);
    rova_rudo::TapeSearch run(term("hit"), 0, 0);
    Recorder r;
    const auto failed = run.search(large.path(), r);
    ASSERT_EQ(failed.kind(), SearchErrorKind::Message);
    EXPECT_EQ(failed.text().rfind("too large for memory: its tape needs about ", 0), 0u) << failed.text();
    EXPECT_TRUE(r.hits.empty());
    const auto found = run.search(small.path(), r);
    ASSERT_TRUE(found.is_success()) << found.text();
    EXPECT_EQ(r.hits, (std::vector<Hit>{{".[0]", "hit", S, VAL, 0}}));
}

TEST(TapeSearch, FailuresComeBackAsValues) {
    // A parse error wins over raw hits, with the parser's own message.
    const std::string bad = R"({"a":"x"] "x")";
    TempFile f(bad);
    Recorder r;
    auto res = rova_rudo::run_tape_search(f.path(), term("x"), r);
    ASSERT_EQ(res.kind(), SearchErrorKind::Message);
    auto direct =
        tape_parser::parse_buffer_chunked(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size(), 1 << 20, 0.0);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(res.text(), direct.error());
    EXPECT_TRUE(r.hits.empty());

    // Without any matcher the file is still parsed.
    EXPECT_EQ(rova_rudo::run_tape_search(f.path(), SearchQuery{}, r).kind(), SearchErrorKind::Message);

    res = rova_rudo::run_tape_search("/nonexistent/qm_none.json", term("x"), r);
    ASSERT_EQ(res.kind(), SearchErrorKind::Message);
    EXPECT_EQ(res.text(), "No such file or directory (os error 2)");

    SearchQuery q = term("(");
    q.regex = true;
    res = rova_rudo::run_tape_search("/nonexistent/qm_none.json", q, r);
    EXPECT_EQ(res.kind(), SearchErrorKind::Regex);

    res = rova_rudo::run_tape_search("/tmp", term("x"), r);
    EXPECT_EQ(res.kind(), SearchErrorKind::Message);

    // A file that holds no value at all is a parse error, as the in-memory
    // walk reports it; one whose only non-blank bytes are a byte order mark too.
    for (const std::string doc : {"", " \n\t ", "\xEF\xBB\xBF", "\xEF\xBB\xBF\r\n"}) {
        TempFile blank(doc);
        for (const SearchQuery& query : {term("a"), term(""), SearchQuery{}}) {
            res = rova_rudo::run_tape_search(blank.path(), query, r);
            ASSERT_EQ(res.kind(), SearchErrorKind::Parse) << doc.size();
            EXPECT_EQ(res.parse_error(), rova_rudo::ParseError::unexpected_end());
        }
    }
    EXPECT_TRUE(r.hits.empty());
}

// What a test does to a file while it is searched, once.
enum class Op { Write, WriteSetTimesBack, Append, Cut, Unlink };
struct DocChange {
    Op op;
    std::string path;
    std::string doc;
    bool done = false;

    void apply() {
        if (done) return;
        done = true;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        switch (op) {
            case Op::Write:
                f.seekp(static_cast<std::streamoff>(doc.rfind("12345")));
                f << "1x345";
                break;
            case Op::WriteSetTimesBack:
                f.seekp(static_cast<std::streamoff>(doc.rfind("hit")));
                f << "hiu";
                f.close();
                ASSERT_TRUE(test_support::set_times_back(path, st));
                break;
            case Op::Append:
                f.seekp(0, std::ios::end);
                f << "]]";
                break;
            case Op::Cut: std::filesystem::resize_file(path, doc.size() / 2); break;
            case Op::Unlink: ::unlink(path.c_str()); break;
        }
    }
};

// A file changed while it is searched, on the road this run takes (read
// whole here, streamed in the child run): whatever the read or the parse made
// of its bytes (a syntax error of two states mixed, a short read), the
// outcome is the change alone, marked as one, also when the writer set the
// modification time back. An unlink changes no byte and fails nothing.
TEST(TapeSearch, AFileChangedMeanwhileFailsWithTheChangeAlone) {
    // Five chunks of the streamed parse; the change comes after the first
    // is parsed, when the reader is at most two chunks ahead: the last two
    // are still to be read.
    std::string doc = "[";
    std::uint64_t records = 0;
    for (; doc.size() < (std::size_t{5} << 20) - 100; ++records) doc += "{\"k\":\"hit\",\"n\":12345},";
    doc += "{\"k\":\"hit\",\"n\":12345}]";
    ++records;
    const struct ChangeCase {
        const char* what;
        Op op;
        bool fails;
        bool shrinks;
    } cases[] = {
        {"a syntax error written in place", Op::Write, true, false},
        {"valid bytes written, times set back", Op::WriteSetTimesBack, true, false},
        {"bytes appended", Op::Append, true, false},
        {"cut to half", Op::Cut, true, true},
        {"unlinked", Op::Unlink, false, false},
    };
    const bool streamed = tape_parser::mmap_threshold_bytes() <= doc.size();
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        DocChange change{c.op, dir.write("doc.json", doc), doc};
        test_support::wait_past_change_time(change.path);
        // The whole read: after its first bytes; the streamed parse: after
        // its first chunk.
        platform::set_file_use_hook(
            [](platform::FileUse at, int, void* ctx) {
                if (at == platform::FileUse::PartlyRead) static_cast<DocChange*>(ctx)->apply();
            },
            &change);
        tape_parser::set_chunk_parsed_hook(
            [](std::uint64_t index, void* ctx) {
                if (index == 0) static_cast<DocChange*>(ctx)->apply();
            },
            &change);
        Recorder r;
        // On one tape: the search in slices has a test of its own.
        const auto res = rova_rudo::TapeSearch(term("hit"), 0, 0).search(change.path, r);
        platform::set_file_use_hook(nullptr, nullptr);
        tape_parser::set_chunk_parsed_hook(nullptr, nullptr);
        ASSERT_TRUE(change.done);
        if (!c.fails) {
            ASSERT_TRUE(res.is_success()) << res.text();
            EXPECT_EQ(res.matches(), records);
            continue;
        }
        ASSERT_EQ(res.kind(), SearchErrorKind::Message);
        EXPECT_TRUE(res.input_changed()) << res.text();
        const std::string why = streamed && c.shrinks ? platform::kFileShrankText : platform::kFileChangedText;
        EXPECT_EQ(res.text(), (streamed ? "Background read error: " : "") + why);
    }
}

// A pipe (here a named FIFO; /dev/fd/N from a process substitution is one
// too) can be read once only and has no size: it is searched like a file of
// the same bytes, whole-read or streamed, never mapped, streamed or reopened.
TEST(TapeSearch, PipeIsSearchedLikeAFile) {
    const std::string doc = R"({"a":"x1","b":[2,"yx"],"x":true})";
    TempFile plain(doc);
    const test_support::TempDir dir;
    const std::string fifo = dir.path() + "/in.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SearchQuery re = term("^y");
    re.regex = true;
    for (const SearchQuery& q : {term("x"), re, term("")}) {
        Recorder want;
        ASSERT_TRUE(rova_rudo::run_tape_search(plain.path(), q, want).is_success());
        ASSERT_FALSE(want.hits.empty());
        std::thread writer([&] {
            std::ofstream out(fifo, std::ios::binary);
            out << doc;
        });
        Recorder got;
        const auto res = rova_rudo::run_tape_search(fifo, q, got);
        writer.join();
        ASSERT_TRUE(res.is_success()) << res.text();
        EXPECT_EQ(got.hits, want.hits) << *q.term;
    }
}

// A file whose reported size is not its content (here /proc's view of this
// thread's name, size 0, content "\"qmneedle\"\n") is searched by what was
// read, not by a map of the reported size. (A streamed parse takes the
// reported size as the length, so this is for the whole read only.)
TEST(TapeSearchWholeRead, FileLargerThanItsReportedSize) {
    const std::string comm = "/proc/self/task/" + std::to_string(gettid()) + "/comm";
    if (!std::filesystem::exists(comm)) GTEST_SKIP() << "no /proc";
    char saved[32] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, saved), 0);
    ASSERT_EQ(prctl(PR_SET_NAME, "\"qmneedle\""), 0);
    Recorder r;
    const auto res = rova_rudo::run_tape_search(comm, term("needle"), r);
    prctl(PR_SET_NAME, saved);
    ASSERT_TRUE(res.is_success()) << res.text();
    EXPECT_EQ(r.hits, (std::vector<Hit>{{".", "qmneedle", S, VAL, 2}}));
}

TEST(FindMatchOffsets, RawOccurrencesByMatcherKind) {
    TempFile f(R"(["aaa","AaA"] "xa")");
    auto m = [](std::string t, bool cs, bool re) { return rova_rudo::build_text_matcher(t, cs, re).value(); };
    using V = std::vector<std::uint64_t>;
    EXPECT_EQ(rova_rudo::find_match_offsets(f.path(), m("aa", true, false)), (V{2}));
    EXPECT_EQ(rova_rudo::find_match_offsets(f.path(), m("aa", false, false)), (V{2, 3, 8, 9}));
    EXPECT_EQ(rova_rudo::find_match_offsets(f.path(), m("a+", true, true)), (V{2, 9, 16}));
    // The gate's hits: its needle "aaa" with A-Z folded.
    EXPECT_EQ(rova_rudo::find_match_offsets(f.path(), m("aaa", true, true)), (V{2, 8}));
    EXPECT_EQ(rova_rudo::find_match_offsets(f.path(), m("", true, false)), V{});
    EXPECT_EQ(rova_rudo::find_match_offsets(f.path(), rova_rudo::TextMatcher{}), V{});
    EXPECT_EQ(rova_rudo::find_match_offsets("/nonexistent/x", m("a", true, false)), V{});
}

// The file is scanned in blocks read one after another: occurrences cut by
// a block's end, overlapping ones, and a case-sensitive needle's
// non-overlapping rule across a cut give the list that one scan of all the
// bytes gives.
TEST(FindMatchOffsets, BlockReadsGiveTheWholeFileList) {
    constexpr std::size_t kBlock = std::size_t{256} << 10;
    std::string doc(3 * kBlock + 777, 'x');
    for (std::size_t cut : {kBlock, 2 * kBlock, 3 * kBlock}) {
        for (std::size_t back : {1, 2, 3, 7}) doc.replace(cut - back - 20 * back, 9, "aAaAaaAaa");
        doc.replace(cut - 3, 6, "aaaaaa");
    }
    doc.replace(doc.size() - 3, 3, "aaa");
    TempFile f(doc);
    auto naive = [&](const std::string& needle, bool cs) {
        std::vector<std::uint64_t> out;
        auto eq = [&](std::size_t at) {
            for (std::size_t k = 0; k < needle.size(); ++k) {
                char a = doc[at + k], b = needle[k];
                if (!cs && a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
                if (a != b) return false;
            }
            return true;
        };
        for (std::size_t i = 0; i + needle.size() <= doc.size();) {
            if (eq(i)) {
                out.push_back(i);
                i += cs ? needle.size() : 1;
            } else {
                ++i;
            }
        }
        return out;
    };
    for (const std::string needle : {"a", "aa", "aaa", "aaaaaa", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
        for (const bool cs : {true, false}) {
            const auto m = rova_rudo::build_text_matcher(needle, cs, false).value();
            const auto want = naive(needle, cs);
            ASSERT_FALSE(needle.size() < 7 && want.empty()) << needle;
            EXPECT_EQ(rova_rudo::find_match_offsets(f.path(), m), want) << needle << " cs " << cs;
        }
    }
}

TEST(TapeNavigation, ChildrenPositionsKeysAndPaths) {
    const std::string doc = R"({"a":[1,{"b":2}],"c":"d"})";
    auto parsed =
        tape_parser::parse_buffer_chunked(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size(), 4, 0.0);
    ASSERT_TRUE(parsed.ok());
    const auto& tape = parsed->tape;
    // 0 {  1 "a"  2 [  3 1  4 {  5 "b"  6 2  7 "c"  8 "d"
    ASSERT_EQ(tape.size(), 9u);
    rova_rudo::TapeChildIndex idx;
    EXPECT_EQ(rova_rudo::tape_children(tape, idx, 0), (std::vector<std::uint32_t>{1, 2, 7, 8}));
    EXPECT_EQ(rova_rudo::tape_children(tape, idx, 2), (std::vector<std::uint32_t>{3, 4}));
    EXPECT_TRUE(rova_rudo::tape_children(tape, idx, 3).empty());
    EXPECT_TRUE(rova_rudo::tape_child_position(tape, idx, 0, 7));
    EXPECT_FALSE(rova_rudo::tape_child_position(tape, idx, 0, 8));
    EXPECT_FALSE(rova_rudo::tape_child_position(tape, idx, 0, 5));
    EXPECT_EQ(rova_rudo::tape_member_key(tape, idx, 0, 8), std::optional<std::uint32_t>(7));
    EXPECT_EQ(rova_rudo::tape_member_key(tape, idx, 0, 2), std::optional<std::uint32_t>(1));
    EXPECT_EQ(rova_rudo::tape_member_key(tape, idx, 0, 6), std::nullopt);
    std::string out;
    std::vector<rova_rudo::TapePathSegment> segs;
    const auto* data = reinterpret_cast<const std::uint8_t*>(doc.data());
    const char* want[] = {".", ".a", ".a", ".a[0]", ".a[1]", ".a[1].b", ".a[1].b", ".c", ".c"};
    for (std::uint32_t i = 0; i < 9; ++i) {
        rova_rudo::tape_node_path(tape, data, i, out, segs, idx);
        EXPECT_EQ(out, want[i]) << i;
    }
}

// The cursor answers, entry after entry, what the child lists answer: the
// printed path, the key position and the member's key. Every sample
// document, walked over every entry and over every 3rd and 17th (so whole
// subtrees and runs of siblings are stepped over), and a few documents for
// what the samples lack.
TEST(TapeNavigation, CursorAgreesWithTheChildLists) {
    std::vector<std::string> docs = {
        R"(1 {"a":[2,{"b":3}]} "c" [[4],[]])",
        "{\"\":{\"\":1,\"a.b\":[[],[{}],{\"x\":\"y\"}]},\"\xff\xfe\":2,\"caf\xc3\xa9\":{\"z\":[null]}}",
        R"({1:"x",true:[1,{"k":2}],"v":3})",
        std::string(3000, '[') + "1" + std::string(3000, ']'),
    };
    for (const char* set : {"real", "jsontestsuite"}) {
        for (const auto& doc : testdata::documents(set)) {
            std::string text;
            if (!testdata::read(doc, text)) continue;
            docs.push_back(std::move(text));
        }
    }
    std::size_t walked = 0;
    for (const std::string& doc : docs) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(doc.data());
        auto parsed = tape_parser::parse_buffer_chunked(data, doc.size(), 1 << 16, 0.0);
        if (!parsed.ok()) continue;
        const auto& tape = parsed->tape;
        for (const std::uint32_t stride : {1u, 3u, 17u}) {
            rova_rudo::TapeChildIndex idx;
            rova_rudo::TapeCursor cursor(tape, data);
            std::string want;
            std::vector<rova_rudo::TapePathSegment> segs;
            for (std::uint32_t i = 0; i < tape.size(); i += stride) {
                cursor.move_to(i);
                rova_rudo::tape_node_path(tape, data, i, want, segs, idx);
                ASSERT_EQ(cursor.path(), want) << doc.substr(0, 80) << " entry " << i;
                const std::uint32_t p = tape[i].parent();
                const bool in_object = p != tape_parser::kNoParent && tape[p].is_object();
                ASSERT_EQ(cursor.at_key_position(), in_object && rova_rudo::tape_child_position(tape, idx, p, i)) << i;
                ASSERT_EQ(cursor.member_key(), in_object ? rova_rudo::tape_member_key(tape, idx, p, i) : std::nullopt)
                    << i;
                ++walked;
            }
        }
    }
    EXPECT_GT(walked, 1000000u);
}

// What a search gave, matches and outcome, as one comparable text.
std::string answer(const rova_rudo::SearchError& res, const Recorder& r) {
    std::string out = std::to_string(static_cast<int>(res.kind())) + " " + std::to_string(res.matches()) + " " +
                      (res.is_success() ? std::string() : res.text()) + "\n";
    for (const Hit& h : r.hits)
        out += h.path + " '" + h.text + "' " + std::to_string(int(h.kind)) + std::to_string(int(h.shape)) + " @" +
               std::to_string(h.offset) + "\n";
    return out;
}

// Documents that are one array, built to break a search in slices: pretty
// elements, deeper objects that open as the elements do (a slice cut inside
// an element), a missing comma, errors late in the document (an invalid
// literal, a bracket of the wrong kind, an unclosed string, a cut end),
// bytes after the array, a byte order mark, wrapper objects (with members
// before and after the array, one repeated across it, and the wrappers the
// in-memory search's tests use), an element
// larger than many slices; and JSON Lines, which are never sliced.
std::vector<std::string> slice_breaking_documents() {
    std::vector<std::string> docs;
    for (const auto& d : test_support::record_documents()) docs.push_back(d.text);
    for (std::string& d : test_support::wrapped_record_documents()) docs.push_back(std::move(d));
    const std::string array = test_support::record_documents()[3].text;
    const std::size_t late = array.rfind("{\"id\":", array.size() * 5 / 6);
    docs.push_back("\xEF\xBB\xBF \n" + array + "\n\n");
    docs.push_back("{\"meta\":{\"id\":\"x\"},\"data\":" + array + "}");
    docs.push_back("{\"k\":\"x\",\"tags\":[\"x\",1],\"data\":" + array + ",\"k\":\"x\",\"n\":{\"x\":\"y\"}}");
    docs.push_back("{\"k\":\"x\",\"data\":" + array + ",\"k\":\"x\"}");
    docs.push_back("{\"data\":" + array + ",\"more\":[1]}");
    docs.push_back("{\"data\":" + array + "} {\"x\":1}");
    for (const char* fault : {"{\"id\":tru},", "{\"id\":[1}},", "{\"id\":\"x", "}"}) {
        std::string bad = array;
        bad.insert(late, fault);
        docs.push_back(bad);
    }
    std::string big = "[{\"id\":\"first x\"},{\"id\":\"" + std::string(5000, 'q') + "x\",\"k\":[";
    for (int k = 0; k < 300; ++k) big += "{\"id\":\"x" + std::to_string(k) + "\"},";
    big += "\"xé\"]}," + test_support::large_record_array(20000).substr(1);
    docs.push_back(big);
    return docs;
}

// Every query the tape engine serves, over the documents above, searched in
// slices of every way gives what the search of the whole document gives:
// the same matches, paths, order and outcome, and a sink that stops
// half-way stops both alike. The small slices make frequent terms pass the
// budget of held matches, and the rest of the elements be searched again.
// One thread (one processor) parses every slice in turn itself.
TEST(TapeSearch, SlicesGiveTheWholeDocumentsAnswer) {
    auto kv = [](std::optional<std::string> k, std::optional<std::string> v) {
        SearchQuery q;
        q.key = std::move(k);
        q.value = std::move(v);
        return q;
    };
    std::vector<SearchQuery> queries = {term("x"),
                                        with(term("X"), [](SearchQuery& q) { q.case_sensitive = true; }),
                                        term("id"),
                                        term("é"),
                                        kv("x", "y"),
                                        kv("id", std::nullopt),
                                        kv(std::nullopt, "q"),
                                        with(term("x"), [](SearchQuery& q) { q.keys_only = true; }),
                                        with(term("x"), [](SearchQuery& q) { q.values_only = true; }),
                                        with(term("x[0-9]+"), [](SearchQuery& q) { q.regex = true; }),
                                        with(term("^x"), [](SearchQuery& q) { q.regex = true; }),
                                        with(term("x"), [](SearchQuery& q) { q.limit = 7; }),
                                        with(term("x"), [](SearchQuery& q) { q.limit = 0; }),
                                        with(kv("i", "1"), [](SearchQuery& q) { q.limit = 3; })};
    std::vector<std::pair<unsigned, std::size_t>> ways = test_support::kSliceWays;
    ways.push_back({1, 250});
    std::vector<std::size_t> sliced(ways.size());  // searches in slices, per way
    for (const std::string& doc : slice_breaking_documents()) {
        TempFile f(doc);
        for (const SearchQuery& q : queries) {
            rova_rudo::TapeSearch whole(q, 0, 0);
            Recorder all;
            const std::string want = answer(whole.search(f.path(), all), all);
            ASSERT_FALSE(whole.searched_in_slices());
            Recorder half_all;
            half_all.stop_after = std::max<std::size_t>(1, all.hits.size() / 2);
            const std::string want_half = answer(whole.search(f.path(), half_all), half_all);
            for (std::size_t w = 0; w < ways.size(); ++w) {
                const auto [threads, slice] = ways[w];
                const std::string what = "doc " + std::to_string(doc.size()) + " term " + q.term.value_or("-") +
                                         " threads " + std::to_string(threads) + " slice " + std::to_string(slice);
                rova_rudo::TapeSearch in_slices(q, threads, slice);
                Recorder got;
                ASSERT_EQ(answer(in_slices.search(f.path(), got), got), want) << what;
                sliced[w] += in_slices.searched_in_slices();
                if (threads > 2) continue;  // two ways suffice for the stop
                Recorder half;
                half.stop_after = half_all.stop_after;
                ASSERT_EQ(answer(in_slices.search(f.path(), half), half), want_half) << what;
            }
        }
    }
    // The eight valid arrays of objects, three of the wrappers, and the
    // eighteen arrays of other elements with the one that misses a comma
    // (which the tape's parse takes, as on the whole document) went in
    // slices every way.
    for (std::size_t w = 0; w < ways.size(); ++w) EXPECT_GE(sliced[w], 30 * queries.size()) << ways[w].first;
}

// An array in which no element start is guessed a slice on (a long run of
// brackets, or a string whose lead the objects after it meet at every key)
// is left to the search of the whole document, which answers alike, and an
// array of rows is searched in slices.
TEST(TapeSearch, ArraysWithoutGuessesAreSearchedWhole) {
    std::string objects = "[\"x\"";
    while (objects.size() < 60000) objects += ",{\"a\":\"x\",\"b\":[1,\"x\"]}";
    std::string rows = "[";
    for (int r = 0; rows.size() < 60000; ++r) rows += (r ? ",[" : "[") + std::to_string(r) + ",\"x\",null]";
    const struct {
        std::string doc;
        bool sliced;
    } cases[] = {
        {std::string(30000, '[') + "\"x\"" + std::string(30000, ']'), false},
        {objects + "]", false},
        {rows + "]", true},
    };
    for (const auto& c : cases) {
        TempFile f(c.doc);
        rova_rudo::TapeSearch whole(term("x"), 0, 0);
        Recorder all;
        const std::string want = answer(whole.search(f.path(), all), all);
        for (const unsigned threads : {1u, 4u}) {
            rova_rudo::TapeSearch in_slices(term("x"), threads, 1000);
            Recorder got;
            EXPECT_EQ(answer(in_slices.search(f.path(), got), got), want) << threads << c.doc.substr(0, 40);
            EXPECT_EQ(in_slices.searched_in_slices(), c.sliced) << threads << c.doc.substr(0, 40);
        }
    }
}

// Documents that put a short needle ("abc"), a long one ("zyzzy") and a
// non-ASCII character at and around each 256 KiB boundary of the raw
// scan's blocks, where consecutive blocks overlap by four bytes: an array of
// strings, and one string that ends a block's length and the overlap past
// a boundary, a needle in those last bytes.
std::vector<std::string> gate_block_documents() {
    std::string d = "[\"x\"";
    const std::size_t block = std::size_t{256} << 10;
    std::size_t boundary = 1;
    for (const char* hit : {"abc", "ZYZZY", "\xC3\xA9"}) {
        // Each at the next boundary and one byte further on, from five bytes
        // before it to the first byte past the overlap.
        for (std::size_t at = boundary * block - 5; at <= boundary * block + 4; at += block + 1, ++boundary) {
            // A filler string first, so that the hit's string puts it at `at`.
            d += ",\"" + std::string(at - (d.size() + 7), 'q') + "\",\"ab" + hit + "b\"";
        }
    }
    const std::string tail = "\"" + std::string(4 * block - 1, 'x') + "abc\"";
    return {d + "]", tail, "\"abc\"", "[\"zyzzy\",\"xabc\"]"};
}

// A regular expression with a gate takes its candidates from the gate's
// raw hits; without one (as in the table's last queries) it is asked of
// every string. Over the documents built to break slices and to cut the raw
// scan's blocks, every query answers with the gate as without it, on one
// tape (read whole, or scanned by the worker for a file past 1 MiB) and in
// slices of every way.
TEST(TapeSearch, GatedExpressionsAnswerAsEveryStringAsked) {
    struct Reset {
        ~Reset() { rova_rudo::set_regex_gate_for_tests(rova_rudo::GateUse::BySize); }
    } reset;
    auto rx = [](
                  std::string t, void (*f)(SearchQuery&) = [](SearchQuery&) {}) {
        SearchQuery q = term(std::move(t));
        q.regex = true;
        f(q);
        return q;
    };
    const std::vector<std::pair<SearchQuery, bool>> queries = {
        {rx("fir.t|qqq"), true},
        {rx("^qqqq"), true},
        {rx("(?i)NAME|tag"), true},
        {rx("DEEP", [](SearchQuery& q) { q.case_sensitive = true; }), true},
        {rx("xb|x\xC3\xA9"), false},
        {rx("x\xC3\xA9"), true},
        {rx("abc|zyzzy|b\xC3\xA9"), true},
        {rx("qqq", [](SearchQuery& q) { q.keys_only = true; }), true},
        {rx("nam|qqq", [](SearchQuery& q) { q.values_only = true; }), true},
        {rx("qqq|fir", [](SearchQuery& q) { q.limit = 5; }), true},
        // The value's gate hits the key "deep", which its expression does not match.
        {with(SearchQuery{},
              [](SearchQuery& q) {
                  q.key = "^de";
                  q.value = "deep[0-9]|^qqq";
                  q.regex = true;
              }),
         true},
        {rx("x[0-9]+"), false},
    };
    std::vector<std::string> docs = slice_breaking_documents();
    docs.push_back(mixed_document(std::size_t{3} << 19, 11));
    for (const std::string& d : gate_block_documents()) docs.push_back(d);
    for (const auto& [q, gated] : queries) {
        auto m = rova_rudo::build_matchers(q);
        ASSERT_TRUE(m.ok());
        EXPECT_EQ((m->value.is_none() ? m->key : m->value).gate() != nullptr, gated) << q.term.value_or("-");
    }
    std::size_t found = 0;
    for (const std::string& doc : docs) {
        TempFile f(doc);
        for (const auto& [q, gated] : queries) {
            const std::string what = "doc " + std::to_string(doc.size()) + " term " + q.term.value_or("-");
            rova_rudo::set_regex_gate_for_tests(rova_rudo::GateUse::Never);
            rova_rudo::TapeSearch every(q, 1, 0);
            Recorder all;
            const std::string want = answer(every.search(f.path(), all), all);
            found += all.hits.size();
            // By size, as searches run: gated on the documents past 64 KiB.
            rova_rudo::set_regex_gate_for_tests(rova_rudo::GateUse::BySize);
            rova_rudo::TapeSearch by_size(q, 1, 0);
            Recorder sized;
            ASSERT_EQ(answer(by_size.search(f.path(), sized), sized), want) << what << " by size";
            rova_rudo::set_regex_gate_for_tests(rova_rudo::GateUse::Always);
            rova_rudo::TapeSearch whole(q, 1, 0);
            Recorder one;
            ASSERT_EQ(answer(whole.search(f.path(), one), one), want) << what;
            for (const auto& [threads, slice] : test_support::kSliceWays) {
                rova_rudo::TapeSearch in_slices(q, threads, slice);
                Recorder got;
                ASSERT_EQ(answer(in_slices.search(f.path(), got), got), want)
                    << what << " threads " << threads << " slice " << slice;
            }
        }
    }
    EXPECT_GT(found, 1000u);
}

// Every case again with the file streamed instead of read whole: the
// threshold is read once per process, so a child process runs them.
TEST(TapeSearch, StreamingRoadGivesTheSameResults) {
    if (getenv(kStreamEnv)) GTEST_SKIP() << "already the streaming run";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv(kStreamEnv, "0", 1);
        execl(self.c_str(), self.c_str(), "--gtest_filter=TapeSearch.*:-TapeSearch.StreamingRoad*", nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

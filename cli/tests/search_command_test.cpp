/*
 * Runs the built qm binary end to end, mostly through e2e::check_cases, on search and on the find
 * and extract commands that are rewritten into it. Cases cover usage and request errors, which
 * exit 2 before any input is read; the presence checks --exists and --missing; every output
 * format; and globs and several file arguments searched in order, where one file's failure is
 * reported while the rest go on. Others cover standard input and JSON Lines. Further tests run one
 * query several ways (tape engine, in-memory engine, a streamed file, a large array in slices) and
 * require identical output. The exit codes seen are 0 for a match, 1 for none, 2 for a bad
 * request, 3 for an input failure and 4 for a key get cannot find.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/help.hpp"
#include "e2e_harness.hpp"
#include "record_documents.hpp"
#include "sanitizers.hpp"

using e2e::QmCase;

namespace {

// Two users and a flag. "alice" hits the first user's name and email, because matching ignores
// case by default. "bob" hits the second user's two strings. The ages 30 and 41 are the only
// numbers.
const std::string kData = R"({"users":[{"name":"Alice","email":"alice@example.com","age":30},)"
                          R"({"name":"Bob","email":"bob@corp.io","age":41}],"ok":true})";

// data.json holding kData, the single file most cases name.
std::vector<std::pair<std::string, std::string>> data_file() { return {{"data.json", kData}}; }

using e2e::usage;

// The system's text for a missing file, which every loader prints after the file name.
const std::string kNoFile = "No such file or directory (os error 2)";

}  // namespace

// Each case fails while the arguments are read, whether or not data.json exists: an unknown short
// flag, the file given before the term, or no term at all. -h still prints usage with exit 0 when
// an unknown flag follows it. An invalid --format value placed before -h is reported instead of
// the help.
TEST(SearchCommand, UsageErrorsTouchNoInput) {
    e2e::check_cases({
        {.name = "unknown short",
         .args = {"search", "-5", "data.json"},
         .files = data_file(),
         .err = "qm: search: unknown flag '-5'\n",
         .code = 2},
        {.name = "order hint",
         .args = {"search", "data.json", "foo"},
         .files = data_file(),
         .err = "qm: search: argument order changed — pattern now comes before file.\n"
                "try: qm search \"foo\" data.json\n(got: qm search data.json foo)\n",
         .code = 2},
        {.name = "no term",
         .args = {"search"},
         .err = "qm: search: missing search term (provide <term>, --key/--value, --type, --where, --path, --emit, "
                "--exists, or --missing)\n",
         .code = 2},
        {.name = "help", .args = {"search", "foo", "-h", "--bogus"}, .err = usage(), .code = 0},
        {.name = "error before help",
         .args = {"search", "--format", "xml", "-h"},
         .err = "qm: search: --format: unknown value 'xml'\n",
         .code = 2},
    });
}

// --exists prints the path exactly as typed, in dot, $-rooted or JSON Pointer form, and exits 0
// when it is present and 1 when it is absent; --missing inverts both. A path through a scalar,
// such as .ok.x on a boolean, is absent rather than an error. Input that is not JSON is exit 3. A
// glob on this road is taken as a literal file name, so it is reported as missing. An empty path
// is a usage error, exit 2.
TEST(SearchCommand, PresenceRoad) {
    e2e::check_cases({
        {.name = "exists",
         .args = {"search", "--exists", ".users[1].age", "data.json"},
         .files = data_file(),
         .out = ".users[1].age\n"},
        {.name = "exists as typed",
         .args = {"search", "--exists", "$.ok", "data.json"},
         .files = data_file(),
         .out = "$.ok\n"},
        {.name = "exists pointer",
         .args = {"search", "--exists", "/users/0/name", "data.json"},
         .files = data_file(),
         .out = "/users/0/name\n"},
        {.name = "exists absent",
         .args = {"search", "--exists", ".users[2]", "data.json"},
         .files = data_file(),
         .code = 1},
        {.name = "missing absent",
         .args = {"search", "--missing", ".nope", "data.json"},
         .files = data_file(),
         .out = ".nope\n"},
        {.name = "missing present",
         .args = {"search", "--missing", ".ok", "data.json"},
         .files = data_file(),
         .code = 1},
        {.name = "stdin", .args = {"search", "--exists", ".a"}, .stdin_data = "{\"a\":null}", .out = ".a\n"},
        {.name = "type mismatch is absent",
         .args = {"search", "--missing", ".ok.x", "data.json"},
         .files = data_file(),
         .out = ".ok.x\n"},
        {.name = "not json is a parse error",
         .args = {"search", "--missing", ".a", "notjson.txt"},
         .files = {{"notjson.txt", "hello"}},
         .err = "qm: search: notjson.txt: parse error: unexpected byte 0x68 ('h') at offset 0\n",
         .code = 3},
        {.name = "unreadable",
         .args = {"search", "--exists", ".a", "nofile.json"},
         .err = "qm: search: nofile.json: " + kNoFile + "\n",
         .code = 3},
        {.name = "pattern not expanded",
         .args = {"search", "--exists", ".a", "*.json"},
         .files = data_file(),
         .err = "qm: search: *.json: " + kNoFile + "\n",
         .code = 3},
        {.name = "unreadable path text",
         .args = {"search", "--exists", "", "data.json"},
         .files = data_file(),
         .err = "qm: search: invalid path '': path is empty\n",
         .code = 2},
    });
}

// Presence and --path reach keys holding "/" or "." and a pointer's digits
// on an object as get does; printed paths keep their unquoted form.
TEST(SearchCommand, QuotedKeysAndPointerDigits) {
    // Two keys share the prefix "node_modules/lodash". Read by splitting at dots,
    // "node_modules/lodash.merge" would become the other key followed by "merge", so only quoting
    // or a pointer's ~1 escape for "/" reaches the right one. o has a key "0", and a is a
    // two-element array.
    const std::vector<std::pair<std::string, std::string>> lock = {
        {"lock.json", R"({"p":{"node_modules/lodash.merge":{"v":"4.6.2"},"node_modules/lodash":{"v":"x"}},)"
                      R"("o":{"0":"zero"},"a":[10,20]})"}};
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int code;
    };
    // "/o/0" on the object o means the key "0", while "/a/1" on the array means index 1. --path
    // prints each match in dot form, with keys unquoted even when they hold "/" or "." and indexes
    // in brackets. The --missing case on a present key exits 1 and prints nothing.
    const std::vector<Case> cases = {
        {{"--exists", "/p/node_modules~1lodash.merge/v"}, "/p/node_modules~1lodash.merge/v\n", 0},
        {{"--missing", "$.p['node_modules/lodash.merge'].v"}, "", 1},
        {{"--exists", ".p[\"node_modules/lodash.merge\"]"}, ".p[\"node_modules/lodash.merge\"]\n", 0},
        {{"--exists", "/o/0"}, "/o/0\n", 0},
        {{"--missing", "/o/1"}, "/o/1\n", 0},
        {{"--exists", "/a/1"}, "/a/1\n", 0},
        {{"--path", ".p['node_modules/lodash.merge']"}, ".p.node_modules/lodash.merge.v\n", 0},
        {{"--path", "/p/node_modules~1lodash.merge"}, ".p.node_modules/lodash.merge.v\n", 0},
        {{"--path", "/o/0"}, ".o.0\n", 0},
        {{"--path", "/a/1"}, ".a[1]\n", 0},
    };
    // Each case runs alone as search, its flag and path, then lock.json; the case name is just the
    // flag and the path.
    for (const auto& c : cases) {
        std::vector<std::string> args = {"search"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("lock.json");
        e2e::check_case(
            {.name = c.args[0] + " " + c.args[1], .args = args, .files = lock, .out = c.out, .code = c.code});
    }
}

// A lockfile names its own package by the empty key; an empty JSON Pointer
// segment names it on every road that takes a path, and "/" alone is the root.
TEST(SearchCommand, EmptyPointerSegmentIsTheEmptyKey) {
    // The empty key appears twice: as packages[''], and as a root-level '' that holds another ''
    // whose value is 1. So "//" reaches 1 through two empty segments.
    const std::vector<std::pair<std::string, std::string>> lock = {
        {"lock.json", R"({"packages":{"":{"name":"app"},"node_modules/x":{"name":"x"}},"":{"":1}})"}};
    // get writes this note to stderr whenever it rewrites a pointer into its root-based canonical
    // form. It comes before any other message, as the missing case shows.
    auto note = [](const std::string& path, const std::string& canonical) {
        return "qm: get: coerced JSON Pointer path '" + path + "' to canonical '" + canonical + "'\n";
    };
    // In the missing case the not-found message names .packages. with a trailing dot: the empty
    // key printed bare.
    e2e::check_cases({
        {.name = "get member of the empty key",
         .args = {"get", "/packages//name", "lock.json"},
         .files = lock,
         .out = "\"app\"\n",
         .err = note("/packages//name", "root.packages[''].name")},
        {.name = "get trailing slash",
         .args = {"get", "--minify", "/packages/", "lock.json"},
         .files = lock,
         .out = "{\"name\":\"app\"}\n",
         .err = note("/packages/", "root.packages['']")},
        {.name = "get two empty keys",
         .args = {"get", "//", "lock.json"},
         .files = lock,
         .out = "1\n",
         .err = note("//", "root['']['']")},
        {.name = "get slash alone is the root",
         .args = {"get", "--minify", "/", "lock.json"},
         .files = lock,
         .out = R"({"packages":{"":{"name":"app"},"node_modules/x":{"name":"x"}},"":{"":1}})"
                "\n",
         .err = note("/", "root")},
        {.name = "get missing below the empty key",
         .args = {"get", "/packages//nope", "lock.json"},
         .files = lock,
         .err = note("/packages//nope", "root.packages[''].nope") + "qm: get: key 'nope' not found at .packages.\n",
         .code = 4},
        {.name = "path",
         .args = {"search", "--path", "/packages//name", "lock.json"},
         .files = lock,
         .out = ".packages.name\n"},
        {.name = "exists",
         .args = {"search", "--exists", "/packages//name", "lock.json"},
         .files = lock,
         .out = "/packages//name\n"},
        {.name = "missing",
         .args = {"search", "--missing", "/packages//version", "lock.json"},
         .files = lock,
         .out = "/packages//version\n"},
        {.name = "extract", .args = {"extract", "/packages//name", "lock.json"}, .files = lock, .out = "\"app\"\n"},
    });
}

// A --where clause names a key with a space or a dot as get and --path do.
TEST(SearchCommand, WhereTakesQuotedKeys) {
    // The keys need bracket quoting because they hold a space ("Major Genre"), a dot ("r.t"), or a
    // space inside the dotted one ("a b"). Record C has no "Major Genre", so the missing clause
    // selects it alone. B's "a b" is empty, so the length clause counts one record.
    const std::vector<std::pair<std::string, std::string>> movies = {
        {"movies.json", R"([{"Title":"A","Major Genre":"Drama","r.t":{"a b":[7,9]}},)"
                        R"({"Title":"B","Major Genre":"Comedy","r.t":{"a b":[]}},{"Title":"C"}])"}};
    e2e::check_cases({
        {.name = "double quotes",
         .args = {"search", "--where", ".[\"Major Genre\"] == \"Drama\"", "movies.json"},
         .files = movies,
         .out = ".[0]\n"},
        {.name = "single quotes",
         .args = {"search", "--where", ".['Major Genre'] != \"Drama\"", "--emit", "value", "movies.json"},
         .files = movies,
         .out = R"({"Title":"B","Major Genre":"Comedy","r.t":{"a b":[]}})"
                "\n"},
        {.name = "dot inside, index after",
         .args = {"search", "--where", ".[\"r.t\"][\"a b\"][1] > 8", "movies.json"},
         .files = movies,
         .out = ".[0]\n"},
        {.name = "length",
         .args = {"search", "-c", "--where", ".[\"r.t\"]['a b'] | length == 0", "movies.json"},
         .files = movies,
         .out = "1\n"},
        {.name = "missing",
         .args = {"search", "--where", ".Title && .['Major Genre'] missing", "movies.json"},
         .files = movies,
         .out = ".[2]\n"},
        {.name = "unclosed quote",
         .args = {"search", "--where", ".[\"Major Genre == 1", "movies.json"},
         .files = movies,
         .err = "qm: search: bad --where: expected field name\n",
         .code = 2},
    });
}

// A path that reads as a path but that the lookup cannot parse must be an
// error, never "absent": otherwise --missing reports success for a typo.
TEST(SearchCommand, PresenceRejectsMalformedPaths) {
    // The two flags must fail alike with exit 2. The message repeats the path after rewriting it
    // to its root-based form.
    for (const char* flag : {"--exists", "--missing"}) {
        e2e::check_cases({
            {.name = std::string(flag) + " .a[",
             .args = {"search", flag, ".a[", "data.json"},
             .files = data_file(),
             .err = "qm: search: invalid path '.a[': malformed path segment: root.a[\n",
             .code = 2},
            {.name = std::string(flag) + " .a[x]",
             .args = {"search", flag, ".a[x]", "data.json"},
             .files = data_file(),
             .err = "qm: search: invalid path '.a[x]': malformed path segment: root.a[x]\n",
             .code = 2},
        });
    }
}

TEST(SearchCommand, FormatsAndFraming) {
    e2e::check_cases({
        {.name = "plain paths",
         .args = {"search", "alice", "data.json"},
         .files = data_file(),
         .out = ".users[0].name\n.users[0].email\n"},
        {.name = "case sensitive",
         .args = {"search", "-S", "alice", "data.json"},
         .files = data_file(),
         .out = ".users[0].email\n"},
        {.name = "no match", .args = {"search", "zzz", "data.json"}, .files = data_file(), .code = 1},
        {.name = "json no match",
         .args = {"search", "--format", "json", "zzz", "data.json"},
         .files = data_file(),
         .out = "[]\n",
         .code = 1},
        {.name = "json",
         .args = {"search", "-f", "json", "alice", "data.json"},
         .files = data_file(),
         .out = "[\".users[0].name\",\".users[0].email\"]\n"},
        {.name = "jsonl values",
         .args = {"search", "--format=jsonl", "--emit", "value", "b", "data.json"},
         .files = data_file(),
         .out = "\"Bob\"\n\"bob@corp.io\"\n"},
        {.name = "count", .args = {"search", "-c", "b", "data.json"}, .files = data_file(), .out = "2\n"},
        {.name = "count zero",
         .args = {"search", "--count", "zzz", "data.json"},
         .files = data_file(),
         .out = "0\n",
         .code = 1},
        {.name = "json count",
         .args = {"search", "--format", "json", "--count", "alice", "data.json"},
         .files = data_file(),
         .out = "2\n"},
        {.name = "assignment",
         .args = {"search", "--emit", "assignment", "bob", "data.json"},
         .files = data_file(),
         .out = ".users[1].name = \"Bob\"\n.users[1].email = \"bob@corp.io\"\n"},
        {.name = "raw value",
         .args = {"search", "--emit", "value", "--raw", "corp", "data.json"},
         .files = data_file(),
         .out = "bob@corp.io\n"},
        {.name = "max output",
         .args = {"search", "--max-output", "10", "alice", "data.json"},
         .files = data_file(),
         .out = ".users[0]."},
        {.name = "ai envelope",
         .args = {"search", "--ai", "bob@", "data.json"},
         .files = data_file(),
         .out = "{\"path\":\".users[1].email\",\"preview\":\"\\\"bob@corp.io\\\"\"}\n"},
        {.name = "where",
         .args = {"search", "--where", ".age > 35", "--emit", "object", "data.json"},
         .files = data_file(),
         .out = "{\"name\":\"Bob\",\"email\":\"bob@corp.io\",\"age\":41}\n"},
        {.name = "type number",
         .args = {"search", "--type", "number", "data.json"},
         .files = data_file(),
         .out = ".users[0].age\n.users[1].age\n"},
        {.name = "path pattern",
         .args = {"search", "-p", ".users[*].name", "--emit", "value", "data.json"},
         .files = data_file(),
         .out = "\"Alice\"\n\"Bob\"\n"},
        {.name = "key and value",
         .args = {"search", "--key", "email", "--value", "corp", "data.json"},
         .files = data_file(),
         .out = ".users[1].email\n"},
        {.name = "keys only",
         .args = {"search", "--keys-only", "mail", "data.json"},
         .files = data_file(),
         .out = ".users[0].email\n.users[1].email\n"},
        {.name = "first", .args = {"search", "-1", "b", "data.json"}, .files = data_file(), .out = ".users[1].name\n"},
    });
}

// A bad regex, path pattern or predicate is exit 2, yet the JSON array is
// still closed and the --count total still written.
TEST(SearchCommand, MoreFlags) {
    // --max-value-bytes 3 keeps "bob" and marks the cut with an ellipsis inside the quotes.
    // --all-types lets the number 41 match "4", and 30 has no 4. A plain term on standard input
    // matches strings only, and no string here holds a 4. -t with data.json after it takes the
    // name as a file because a type query selects matches without a term. "-" names standard input
    // for --where. --limit 2 keeps .foo and .x: .foo matches as key and as value but is one path.
    e2e::check_cases({
        {.name = "max-results",
         .args = {"search", "--max-results", "1", "alice", "data.json"},
         .files = data_file(),
         .out = ".users[0].name\n"},
        {.name = "max-value-bytes",
         .args = {"search", "--emit", "value", "--max-value-bytes", "3", "corp", "data.json"},
         .files = data_file(),
         .out = "\"bob…\"\n"},
        {.name = "value alone",
         .args = {"search", "--value", "corp", "data.json"},
         .files = data_file(),
         .out = ".users[1].email\n"},
        {.name = "key alone",
         .args = {"search", "--key", "age", "data.json"},
         .files = data_file(),
         .out = ".users[0].age\n.users[1].age\n"},
        {.name = "all types",
         .args = {"search", "--all-types", "4", "data.json"},
         .files = data_file(),
         .out = ".users[1].age\n"},
        {.name = "strings only by default in memory",
         .args = {"search", "--emit", "value", "4"},
         .stdin_data = kData,
         .code = 1},
        {.name = "envelope json",
         .args = {"search", "-f", "json", "--envelope", "-t", "boolean", "data.json"},
         .files = data_file(),
         .out = "[{\"path\":\".ok\",\"preview\":\"true\"}]\n"},
        {.name = "parent",
         .args = {"search", "-p", ".users[*]", "--emit", "parent", "bob", "data.json"},
         .files = data_file(),
         .out = "{\"name\":\"Bob\",\"email\":\"bob@corp.io\",\"age\":41}\n"},
        {.name = "where short",
         .args = {"search", "-e", ".name == \"Alice\"", "--emit", "object", "-"},
         .stdin_data = kData,
         .out = "{\"name\":\"Alice\",\"email\":\"alice@example.com\",\"age\":30}\n"},
        {.name = "type as file guess",
         .args = {"search", "-t", "string", "data.json"},
         .files = data_file(),
         .out = ".users[0].name\n.users[0].email\n.users[1].name\n.users[1].email\n"},
        {.name = "lone emit reads stdin", .args = {"search", "--emit", "value"}, .stdin_data = "[1]", .code = 1},
        {.name = "regex",
         .args = {"search", "-r", "^b.b$", "data.json"},
         .files = data_file(),
         .out = ".users[1].name\n"},
        // The limit is a number of unique paths: a key and its value are one.
        {.name = "limit counts paths",
         .args = {"search", "--limit", "2", "foo"},
         .stdin_data = R"({"foo":"foo","x":"foo","y":"foo"})",
         .out = ".foo\n.x\n"},
        {.name = "limit counts paths in count mode",
         .args = {"search", "-c", "-n", "2", "foo"},
         .stdin_data = R"({"foo":"foo","x":"foo","y":"foo"})",
         .out = "2\n"},
    });
}

TEST(SearchCommand, RequestErrorsStillCloseTheOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string out, err_prefix;
    };
    const std::vector<Case> cases = {
        {{"search", "--regex", "(", "data.json"}, "", "qm: search: regex compile error: "},
        {{"search", "-r", "-f", "json", "(", "data.json"}, "[]\n", "qm: search: regex compile error: "},
        {{"search", "-r", "-c", "(", "data.json"}, "0\n", "qm: search: regex compile error: "},
        {{"search", "--regex", "\\Q.\\E", "data.json"},
         "",
         "qm: search: regex compile error: invalid escape sequence: \\Q\n"},
        {{"search", "--path", "", "-"}, "", "qm: search: bad --path: "},
        {{"search", "--where", ".a >", "data.json"}, "", "qm: search: bad --where: "},
        {{"search", "-f", "json", "--where", "(", "x*.json"}, "[]\n", "qm: search: bad --where: "},
    };
    e2e::TempDir dir;
    dir.write("data.json", kData);
    dir.write("x1.json", kData);
    dir.write("x2.json", kData);
    for (const Case& c : cases) {
        // Standard input is always given kData, so a case that reads it has a document and any
        // failure must come from the request itself.
        e2e::QmRun r = e2e::run_qm(c.args, kData, {}, dir.path());
        EXPECT_EQ(r.code, 2) << c.args[2];
        EXPECT_EQ(r.out, c.out) << c.args[2];
        EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
        // One message, even over several files: the loop stops at the first.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// A bad request is the answer before any input is opened or waited for: on
// each engine's road, with a file that does not exist, and with a standard
// input that never ends (the run is killed and fails if qm waits for it).
TEST(SearchCommand, RequestErrorsComeBeforeAnyInput) {
    // Every failing request here is tried with a file that does not exist and on standard input
    // alone, which is the never-finished "[". Only the request error may be printed, on both roads
    // and with nothing on stdout.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The lookahead is refused when the regex is compiled, on the plain road and on the
    // --all-types road alike.
    const std::string bad_regex = "qm: search: regex compile error: invalid perl operator: (?=\n";
    const std::vector<Case> cases = {
        {{"search", "--regex", "(?=a)"}, bad_regex},
        {{"search", "--regex", "--all-types", "(?=a)"}, bad_regex},
        {{"search", "--where", ".a matches /(/"}, "qm: search: bad --where: invalid regex: missing ): (\n"},
        {{"search", "--path", ".a["}, "qm: search: bad --path: unclosed '[' in path\n"},
    };
    for (const Case& c : cases) {
        for (const bool from_stdin : {false, true}) {
            std::vector<std::string> args = c.args;
            if (!from_stdin) args.push_back("missing.json");
            e2e::QmRun r = e2e::run_qm(args, "[", {}, "", 20, true);
            EXPECT_EQ(r.code, 2) << args[2];
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// d/b.json is broken and d/c.json holds "nofoo", which contains the term. e/ holds one file and f/
// holds two valid files with no match. The same tree serves every case.
TEST(SearchCommand, GlobsSearchEveryFileInOrder) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"d/a.json", R"({"k":"foo"})"},    {"d/b.json", "{oops"}, {"d/c.json", R"({"k":"nofoo","j":"foo"})"},
        {"e/only.json", R"({"k":"foo"})"}, {"f/x.json", "{}"},    {"f/y.json", "[]"}};
    // The broken file is reported with the tape parser's wording while its neighbours are still
    // searched in name order. A glob that matches one file prints no prefix, and --first applies
    // to each file separately. The recursive count is 4: .k in a.json, .k and .j in c.json, and .k
    // in e/only.json. A glob matching nothing, or an invalid pattern, fails the run with exit 3.
    e2e::check_cases({
        {.name = "prefix and failure",
         .args = {"search", "foo", "d/*.json"},
         .files = files,
         .out = "d/a.json:.k\nd/c.json:.k\nd/c.json:.j\n",
         .err = "qm: search: d/b.json: Unexpected character 'o' at position 1\n"},
        {.name = "json keeps one array",
         .args = {"search", "-f", "json", "foo", "d/[ac].json"},
         .files = files,
         .out = "[\".k\",\".k\",\".j\"]\n"},
        {.name = "envelope names the file",
         .args = {"search", "-f", "jsonl", "--envelope", "foo", "d/[ab].json"},
         .files = files,
         .out = "{\"file\":\"d/a.json\",\"path\":\".k\",\"preview\":\"\\\"foo\\\"\"}\n",
         .err = "qm: search: d/b.json: Unexpected character 'o' at position 1\n"},
        {.name = "limit applies per file",
         .args = {"search", "--first", "foo", "d/[ac].json"},
         .files = files,
         .out = "d/a.json:.k\nd/c.json:.k\n"},
        {.name = "one file no prefix", .args = {"search", "foo", "e/*.json"}, .files = files, .out = ".k\n"},
        {.name = "failure only",
         .args = {"search", "foo", "d/b*"},
         .files = files,
         .err = "qm: search: d/b.json: Unexpected character 'o' at position 1\n",
         .code = 3},
        {.name = "valid files no match", .args = {"search", "foo", "f/*"}, .files = files, .code = 1},
        {.name = "recursive",
         .args = {"search", "-c", "foo", "**/*.json"},
         .files = files,
         .out = "4\n",
         .err = "qm: search: d/b.json: Unexpected character 'o' at position 1\n"},
        {.name = "names not utf-8",
         .args = {"search", "foo", "u/*"},
         .files = {{"u/a\xff.json", R"(["foo"])"}, {"u/b\xfe.json", "["}},
         .out = "u/a\xEF\xBF\xBD.json:.[0]\n",
         .err = "qm: search: u/b\xEF\xBF\xBD.json: Unclosed container\n"},
        {.name = "no match",
         .args = {"search", "foo", "none/*.json"},
         .files = files,
         .err = "qm: search: no files match pattern 'none/*.json'\n",
         .code = 3},
        {.name = "bad pattern",
         .args = {"search", "foo", "a[.json"},
         .err = "qm: search: invalid glob pattern 'a[.json': Pattern syntax error near position 1: invalid range "
                "pattern\n",
         .code = 3},
        {.name = "missing file",
         .args = {"search", "foo", "nofile.json"},
         .err = "qm: search: nofile.json: " + kNoFile + "\n",
         .code = 3},
        {.name = "missing file in memory",
         .args = {"search", "--all-types", "foo", "nofile.json"},
         .err = "qm: search: nofile.json: " + kNoFile + "\n",
         .code = 3},
    });
}

// A glob of more files than the search takes ahead at once: matches, counts
// and failures come out in the glob's order, whichever thread searched each
// file and with either engine, also with a JSON Lines file between two
// globs.
TEST(SearchCommand, ManyFilesKeepTheGlobsOrder) {
    // Expected outputs are built beside the files: out holds the prefixed paths, err and
    // in_memory_err the two engines' messages, values and lines the --emit value and envelope
    // forms, and firsts each file's first hit.
    std::vector<std::pair<std::string, std::string>> files;
    std::string out, counted, err, in_memory_err, values, lines, firsts;
    int total = 0;
    // 150 files named f000 to f149, so glob order is numeric order. Every i with i % 7 == 3 (3,
    // 10, 17, ...) is broken. Every other file holds i % 4 "foo" strings before one "bar": f001
    // has one hit, f002 two, f004 none.
    for (int i = 0; i < 150; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "m/f%03d.json", i);
        if (i % 7 == 3) {
            files.push_back({name, "{oops"});
            // The two engines word the same fault differently. Both point at the "o" right after
            // "{", at offset 1.
            err += "qm: search: " + std::string(name) + ": Unexpected character 'o' at position 1\n";
            in_memory_err +=
                "qm: search: " + std::string(name) + ": parse error: unexpected byte 0x6F ('o') at offset 1\n";
            continue;
        }
        const int hits = i % 4;
        std::string doc = "[";
        for (int h = 0; h < hits; ++h) doc += "\"foo\",";
        doc += "\"bar\"]";
        files.push_back({name, doc});
        // A file's first hit is always .[0], which is what --limit 1 with --path .[0] gives.
        if (hits > 0) firsts += std::string(name) + ":.[0]\n";
        for (int h = 0; h < hits; ++h) {
            out += std::string(name) + ":.[" + std::to_string(h) + "]\n";
            values += std::string(name) + ":\"foo\"\n";
            lines += "{\"file\":\"" + std::string(name) + "\",\"path\":\".[" + std::to_string(h) +
                     "]\",\"preview\":\"\\\"foo\\\"\"}\n";
        }
        total += hits;
    }
    counted = std::to_string(total) + "\n";
    // The first `n` lines of `text`.
    auto first_lines = [](const std::string& text, int n) {
        // out has far more than 40 lines here, so each find succeeds and at ends just past the
        // fortieth newline.
        std::size_t at = 0;
        for (int k = 0; k < n && at != std::string::npos; ++k) at = text.find('\n', at) + 1;
        return text.substr(0, at);
    };
    // l.jsonl lies outside m/, so only an explicit argument picks it. Its two lines are searched
    // as separate values and give .[0].a and .[1].b.
    files.push_back({"l.jsonl", "{\"a\":\"foo\"}\n{\"b\":\"foo\"}\n"});
    // m/f1*.json matches f100 to f149, which sort last, so out.substr from the first "m/f1" is
    // their part of the output. 12 is the length of "qm: search: ", so err.find("m/f1") - 12 steps
    // back to the start of that line.
    e2e::check_cases({
        {.name = "paths", .args = {"search", "foo", "m/*.json"}, .files = files, .out = out, .err = err},
        {.name = "count", .args = {"search", "-c", "foo", "m/*.json"}, .files = files, .out = counted, .err = err},
        {.name = "between globs",
         .args = {"search", "foo", "m/*.json", "l.jsonl", "m/f1*.json"},
         .files = files,
         .out = out + "l.jsonl:.[0].a\nl.jsonl:.[1].b\n" + out.substr(out.find("m/f1")),
         .err = err + err.substr(err.find("m/f1") - 12)},
        // Files searched ahead while later arguments are listed wait for
        // what those arguments say: the reports of the files come after it,
        // and an argument that is no pattern leaves standard output empty.
        {.name = "then a glob that matches nothing",
         .args = {"search", "foo", "m/*.json", "none/*.json"},
         .files = files,
         .out = out,
         .err = "qm: search: no files match pattern 'none/*.json'\n" + err},
        {.name = "then a bad pattern",
         .args = {"search", "foo", "m/*.json", "a[.json"},
         .files = files,
         .err = "qm: search: invalid glob pattern 'a[.json': Pattern syntax error near position 1: invalid range "
                "pattern\n",
         .code = 3},
        {.name = "in memory",
         .args = {"search", "--all-types", "foo", "m/*.json"},
         .files = files,
         .out = out,
         .err = in_memory_err},
        {.name = "in memory count",
         .args = {"search", "-c", "--type", "string", "foo", "m/*.json"},
         .files = files,
         .out = counted,
         .err = in_memory_err},
        {.name = "in memory values",
         .args = {"search", "--emit", "value", "foo", "m/*.json"},
         .files = files,
         .out = values,
         .err = in_memory_err},
        {.name = "in memory lines",
         .args = {"search", "-f", "jsonl", "--envelope", "--type", "string", "foo", "m/*.json"},
         .files = files,
         .out = lines,
         .err = in_memory_err},
        {.name = "in memory with a limit per file",
         .args = {"search", "--limit", "1", "--path", ".[0]", "foo", "m/*.json"},
         .files = files,
         .out = firsts,
         .err = in_memory_err},
        {.name = "in memory within the output cap",
         .args = {"search", "--max-output", std::to_string(first_lines(out, 40).size()), "--all-types", "foo",
                  "m/*.json"},
         .files = files,
         .out = first_lines(out, 40),
         .err = in_memory_err},
        {.name = "in memory between globs",
         .args = {"search", "--all-types", "foo", "m/*.json", "l.jsonl", "m/f1*.json"},
         .files = files,
         .out = out + "l.jsonl:.[0].a\nl.jsonl:.[1].b\n" + out.substr(out.find("m/f1")),
         .err = in_memory_err + in_memory_err.substr(in_memory_err.find("m/f1") - 12)},
    });
}

// Files searched ahead hold descriptors while the glob still lists
// directories: under a low limit on open files every file must still be
// found, whatever the number of processors, and a directory that cannot be
// listed at all is reported and fails the run rather than read as empty.
TEST(SearchCommand, LowOpenFileLimitLosesNoDirectory) {
    // 4 × 5 × 30 = 600 files in 20 leaf directories. A file holds Ruby when (a + b + f) % 3 == 0.
    // For each (a, b) exactly 10 of the 30 values of f qualify, so truth ends at 200.
    test_support::TempDir dir;
    int truth = 0;
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 5; ++b)
            for (int f = 0; f < 30; ++f) {
                char name[48];
                std::snprintf(name, sizeof name, "t/a%d/b%d/f%02d.json", a, b, f);
                const bool hit = (a + b + f) % 3 == 0;
                truth += hit;
                dir.write(name, hit ? R"({"lang":"Ruby"})" : R"({"lang":"Go"})");
            }
    const std::string counted = std::to_string(truth) + "\n";
    struct Case {
        std::vector<std::string> args;
        unsigned open_files;
    };
    // The two argument lists reach the two engines: a plain case-sensitive term, and --all-types,
    // which sends the count to the in-memory engine.
    const std::vector<std::string> tape = {"search", "-S", "--count", "Ruby", "t/**/*.json"};
    const std::vector<std::string> in_memory = {"search", "--all-types", "--count", "Ruby", "t/**/*.json"};
    // The sanitizers' run-time checks open descriptors of their own.
    const unsigned room = test_support::kSanitized ? 2 : 0;
    std::vector<Case> cases;
    // Limits from 4 to 64 descriptors, each raised by the sanitizer room. Every one must count all
    // 200 files, print nothing on stderr and exit 0.
    for (const unsigned limit : {4u, 5u, 6u, 7u, 8u, 10u, 12u, 16u, 24u, 64u}) {
        cases.push_back({tape, limit + room});
        cases.push_back({in_memory, limit + room});
    }
    for (const Case& c : cases) {
        // Only the count is compared, so a directory lost while listing shows as a smaller number.
        const e2e::QmRun r = e2e::run_qm_with_open_files(c.args, dir.path(), c.open_files);
        SCOPED_TRACE(c.args[1] + " with " + std::to_string(c.open_files) + " open files");
        EXPECT_EQ(r.out, counted);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.code, 0);
    }
}

// File arguments the shell listed are searched like the files of one glob:
// in order, each prefixed, a failed one reported while the others go on.
TEST(SearchCommand, SeveralFileArgumentsSearchEachInOrder) {
    // l.jsonl is chosen as JSON Lines by its extension. bad.json fails to parse, and the files in
    // g/ are reached only through a quoted glob.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.json", R"({"k":"foo"})"}, {"b.json", R"({"j":"foo","n":"bar"})"},
        {"bad.json", "{oops"},        {"l.jsonl", "{\"m\":\"foo\"}\n{\"m\":\"foo\"}\n"},
        {"g/x.json", R"(["foo"])"},   {"g/y.json", R"(["bar"])"}};
    // The arguments keep the order given, not name order, and a failing file or a glob matching
    // nothing is reported while the rest go on. The run fails with 3 only when no argument
    // succeeds. --count adds 1 from a.json, 1 from b.json and 2 from l.jsonl, giving 4, and JSON
    // keeps one array without prefixes. Among several files "-" is opened as a file of that name,
    // so it is reported missing even though standard input holds data.
    e2e::check_cases({
        {.name = "in order with prefixes",
         .args = {"search", "foo", "b.json", "a.json"},
         .files = files,
         .out = "b.json:.j\na.json:.k\n"},
        {.name = "failure goes on",
         .args = {"search", "foo", "bad.json", "a.json"},
         .files = files,
         .out = "a.json:.k\n",
         .err = "qm: search: bad.json: Unexpected character 'o' at position 1\n"},
        {.name = "missing file goes on",
         .args = {"search", "--all-types", "foo", "nofile.json", "a.json"},
         .files = files,
         .out = "a.json:.k\n",
         .err = "qm: search: nofile.json: " + kNoFile + "\n"},
        {.name = "failure only",
         .args = {"search", "foo", "bad.json", "nofile.json"},
         .files = files,
         .err =
             "qm: search: bad.json: Unexpected character 'o' at position 1\nqm: search: nofile.json: " + kNoFile + "\n",
         .code = 3},
        {.name = "no match", .args = {"search", "zzz", "a.json", "b.json"}, .files = files, .code = 1},
        {.name = "each by its own extension",
         .args = {"search", "foo", "l.jsonl", "a.json"},
         .files = files,
         .out = "l.jsonl:.[0].m\nl.jsonl:.[1].m\na.json:.k\n"},
        {.name = "quoted glob among them",
         .args = {"search", "foo", "a.json", "g/*.json"},
         .files = files,
         .out = "a.json:.k\ng/x.json:.[0]\n"},
        {.name = "glob matching nothing goes on",
         .args = {"search", "foo", "a.json", "none/*.json"},
         .files = files,
         .out = "a.json:.k\n",
         .err = "qm: search: no files match pattern 'none/*.json'\n"},
        {.name = "globs matching nothing only",
         .args = {"search", "foo", "none/*.json", "no/*.json"},
         .files = files,
         .err = "qm: search: no files match pattern 'none/*.json'\nqm: search: no files match pattern 'no/*.json'\n",
         .code = 3},
        {.name = "where takes every file",
         .args = {"search", "--where", ".k == \"foo\"", "a.json", "b.json", "g/x.json"},
         .files = files,
         .out = "a.json:.\n"},
        {.name = "where with a term",
         .args = {"search", "--where", ".n exists", "bar", "b.json", "a.json"},
         .files = files,
         .out = "b.json:.n\n"},
        {.name = "type takes every file",
         .args = {"search", "--type", "string", "a.json", "g/x.json", "b.json"},
         .files = files,
         .out = "a.json:.k\ng/x.json:.[0]\nb.json:.j\nb.json:.n\n"},
        {.name = "extract takes every file",
         .args = {"extract", ".k", "a.json", "b.json"},
         .files = files,
         .out = "a.json:\"foo\"\n"},
        {.name = "count over all",
         .args = {"search", "-c", "foo", "a.json", "b.json", "l.jsonl"},
         .files = files,
         .out = "4\n"},
        {.name = "json keeps one array",
         .args = {"search", "-f", "json", "foo", "a.json", "b.json"},
         .files = files,
         .out = "[\".k\",\".j\"]\n"},
        {.name = "key query",
         .args = {"search", "--key", "n", "a.json", "b.json"},
         .files = files,
         .out = "b.json:.n\n"},
        {.name = "dash among files is a name",
         .args = {"search", "foo", "-", "a.json"},
         .stdin_data = kData,
         .files = files,
         .out = "a.json:.k\n",
         .err = "qm: search: -: " + kNoFile + "\n"},
    });
}

// A term may look like a file ("-", a glob, a name ending in .json); only a
// query that selects matches without one reads such arguments as files.
TEST(SearchCommand, TermThatLooksLikeAFile) {
    // d.json holds values shaped like file arguments: "-", "*", "a?" and "b.json". a.json and
    // b.json are real files, so taking a term for a file would change the answer.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"d.json", R"({"a":"x-y","b":"-","d":"*","e":"a?","f":"b.json"})"},
        {"a.json", R"({"a":1})"},
        {"b.json", R"({"a":2,"n":"b.json"})"}};
    // find always takes its first positional as the value, so each file-like value is searched for
    // in d.json. With search, --emit and -f select nothing by themselves, so the file-like
    // argument stays the term. --where, --path and --type select matches without a term, so every
    // later argument is read as a file. "json" names no file, so with --where it stays the term
    // and b.json is searched alone, without a prefix.
    e2e::check_cases({
        {.name = "find dash", .args = {"find", "-", "d.json"}, .files = files, .out = ".a = \"x-y\"\n.b = \"-\"\n"},
        {.name = "find star", .args = {"find", "*", "d.json"}, .files = files, .out = ".d = \"*\"\n"},
        {.name = "find question mark", .args = {"find", "a?", "d.json"}, .files = files, .out = ".e = \"a?\"\n"},
        {.name = "find a file name", .args = {"find", "b.json", "d.json"}, .files = files, .out = ".f = \"b.json\"\n"},
        {.name = "find with a type still has a value",
         .args = {"find", "--type", "string", "*", "d.json"},
         .files = files,
         .out = ".d = \"*\"\n"},
        {.name = "emit is no query of its own",
         .args = {"search", "--emit", "value", "*", "d.json"},
         .files = files,
         .out = "\"*\"\n"},
        {.name = "emit with one file-like term",
         .args = {"search", "--emit", "value", "b.json"},
         .stdin_data = R"(["b.json","c"])",
         .files = files,
         .out = "\"b.json\"\n"},
        {.name = "format is no query",
         .args = {"search", "-f", "jsonl", "b.json", "d.json"},
         .files = files,
         .out = "\".f\"\n"},
        {.name = "regex keeps its pattern",
         .args = {"search", "--regex", "--path", ".*", "x-?y", "d.json"},
         .files = files,
         .out = ".a\n"},
        {.name = "regex pattern with a question mark",
         .args = {"search", "--regex", "--path", ".", "x?i", "d.json"},
         .files = files,
         .code = 1},
        {.name = "regex with one glob-like pattern",
         .args = {"search", "--regex", "--type", "string", "x?a"},
         .stdin_data = R"(["b","xa"])",
         .out = ".[1]\n"},
        {.name = "where reads every file",
         .args = {"search", "--where", ".a", "a.json", "b.json"},
         .files = files,
         .out = "a.json:.\nb.json:.\n"},
        {.name = "path reads every file",
         .args = {"search", "--path", ".n", "a.json", "b.json"},
         .files = files,
         .out = "b.json:.n\n"},
        {.name = "type reads every file",
         .args = {"search", "--type", "string", "b.json", "d.json"},
         .files = files,
         .out = "b.json:.n\nd.json:.a\nd.json:.b\nd.json:.d\nd.json:.e\nd.json:.f\n"},
        {.name = "where with a term that is no file",
         .args = {"search", "--where", ".n", "json", "b.json"},
         .files = files,
         .out = ".n\n"},
    });
}

// lines holds three values, one per line; the first two "m" values are "foo" and "bar", and the
// third contains foo.
TEST(SearchCommand, StandardInputAndJsonLines) {
    const std::string lines = "{\"m\":\"foo\"}\n{\"m\":\"bar\"}\n{\"m\":\"foo2\"}\n";
    // A match found before standard input breaks is still printed, then the parse error follows.
    // The first line {"m":"foo"} is 11 bytes and its newline the 12th, so the second value begins
    // at offset 12. --ndjson, or an .jsonl or .ndjson extension in any case, reads one value per
    // line, so .[0].m and .[2].m match. A name ending in .jsonl.gz is not such an extension.
    e2e::check_cases({
        {.name = "stdin", .args = {"search", "alice"}, .stdin_data = kData, .out = ".users[0].name\n.users[0].email\n"},
        {.name = "stdin dash",
         .args = {"search", "bob", "-"},
         .stdin_data = kData,
         .out = ".users[1].name\n.users[1].email\n"},
        {.name = "stdin error after match",
         .args = {"search", "foo"},
         .stdin_data = "[\"foo\",",
         .out = ".[0]\n",
         .err = "qm: search: stdin: parse error: unexpected end of input\n"},
        {.name = "stdin not json lines",
         .args = {"search", "foo"},
         .stdin_data = lines,
         .out = ".m\n",
         .err = "qm: search: stdin: parse error: multiple top-level values (JSONL) detected at offset "
                "12 — not supported by rova_rudo\n"},
        {.name = "ndjson flag on stdin",
         .args = {"search", "--ndjson", "foo"},
         .stdin_data = lines,
         .out = ".[0].m\n.[2].m\n"},
        {.name = "extension",
         .args = {"search", "foo", "logs.JSONL"},
         .files = {{"logs.JSONL", lines}},
         .out = ".[0].m\n.[2].m\n"},
        {.name = "glob extension",
         .args = {"search", "foo", "l/*.ndjson"},
         .files = {{"l/a.ndjson", lines}, {"l/b.ndjson", "{\"m\":\"foo\"}"}},
         .out = "l/a.ndjson:.[0].m\nl/a.ndjson:.[2].m\nl/b.ndjson:.[0].m\n"},
        {.name = "not an extension",
         .args = {"search", "--all-types", "foo", "x.jsonl.gz"},
         .files = {{"x.jsonl.gz", lines}},
         .out = ".m\n",
         .err = "qm: search: x.jsonl.gz: parse error: multiple top-level values (JSONL) detected at "
                "offset 12 — not supported by rova_rudo\n"},
    });
}

// The tape engine (plain queries on files, read whole or streamed) and the
// in-memory engine must agree wherever both select the same matches (string
// values, keys).
TEST(SearchCommand, EnginesAgree) {
    const std::string doc =
        R"({"a":{"name":"Ann","tags":["x-ann","y"],"sub":{"annex":"ANN\"q"}},"list":[{"k":"ann"},{"k":"bob"},)"
        R"({"annual":1}],"e\u00e9":"é ann"})";
    const std::vector<std::vector<std::string>> queries = {
        {"ann"},       {"-S", "ann"},  {"--keys-only", "ann"}, {"--values-only", "ann"},
        {"-r", "^an"}, {"--key", "k"}, {"--value", "bob"},     {"--key", "name", "--value", "a"},
        {"é"},         {"ANN\\\"q"},   {"-r", "[xy]$"},        {"--limit", "2", "ann"},
    };
    e2e::TempDir dir;
    dir.write("doc.json", doc);
    // Each query runs three or four ways: on the file, on standard input, and on the file with
    // QUELLMOR_MMAP_THRESHOLD_MB set to 0.
    for (const auto& q : queries) {
        std::vector<std::string> file_args = {"search"}, stdin_args = {"search"};
        file_args.insert(file_args.end(), q.begin(), q.end());
        stdin_args.insert(stdin_args.end(), q.begin(), q.end());
        file_args.push_back("doc.json");
        e2e::QmRun tape = e2e::run_qm(file_args, "", {}, dir.path());
        e2e::QmRun mem = e2e::run_qm(stdin_args, doc, {}, dir.path());
        e2e::QmRun streamed = e2e::run_qm(file_args, "", {{"QUELLMOR_MMAP_THRESHOLD_MB", "0"}}, dir.path());
        // Stdout and exit code must match on all three runs, stderr between the file and standard
        // input. The query's last word labels a failure.
        EXPECT_EQ(tape.out, streamed.out) << q.back();
        EXPECT_EQ(tape.code, streamed.code) << q.back();
        EXPECT_EQ(tape.out, mem.out) << q.back();
        EXPECT_EQ(tape.code, mem.code) << q.back();
        EXPECT_EQ(tape.err, mem.err) << q.back();
    }
}

// The engine follows the query (a plain term on a file goes to the tape
// engine; standard input, a limit up to 32 and the other filters to the
// in-memory one), but the answer must not: each case gives the same output
// and exit code on a file, on standard input and with either limit.
TEST(SearchCommand, EveryEngineGivesTheSameAnswer) {
    // The literals true, 1234, null and false sit beside strings that contain their text ("true
    // 1234", "null"). A plain term must therefore find only the strings, and only --all-types
    // reaches the literals.
    const std::string doc = R"({"a":true,"n":1234,"s":"x","z":null,"f":false,"t":"true 1234","l":[1,"null",2.5]})";
    struct Case {
        std::vector<std::string> query;
        std::string out;
        int code;
    };
    // "true" finds .t but not .a. With --all-types it finds both, and "2" then finds 1234, the
    // string and 2.5. "fals" and "2.5" match nothing because false and 2.5 are not strings, while
    // "nul" matches the string "null" at .l[1]. --key n --value 1 fails because .n holds a number.
    // Key matches ignore value type: "z" finds .z although it is null.
    const std::vector<Case> cases = {
        {{"true"}, ".t\n", 0},
        {{"1234"}, ".t\n", 0},
        {{"x"}, ".s\n", 0},
        {{"null"}, ".l[1]\n", 0},
        {{"nul"}, ".l[1]\n", 0},
        {{"fals"}, "", 1},
        {{"2.5"}, "", 1},
        {{"-S", "TRUE"}, "", 1},
        {{"-r", "^(true|null|1234|2)"}, ".t\n.l[1]\n", 0},
        {{"--values-only", "true"}, ".t\n", 0},
        {{"--value", "1"}, ".t\n", 0},
        {{"--key", "n", "--value", "1"}, "", 1},
        {{"--key", "t", "--value", "1"}, ".t\n", 0},
        {{"--key", "n"}, ".n\n", 0},
        {{"z"}, ".z\n", 0},
        {{"--keys-only", "a"}, ".a\n", 0},
        {{"--all-types", "true"}, ".a\n.t\n", 0},
        {{"--all-types", "null"}, ".z\n.l[1]\n", 0},
        {{"--all-types", "2"}, ".n\n.t\n.l[2]\n", 0},
        {{"--type", "number", "1"}, "", 1},
        {{"--type", "number", "--all-types", "1"}, ".n\n.l[0]\n", 0},
        {{"--type", "boolean", "--all-types", "e"}, ".a\n.f\n", 0},
        {{"--type", "null", "--all-types", "l"}, ".z\n.l\n", 0},
        {{"--type", "number", "--path", ".n"}, ".n\n", 0},
        {{"--type", "string", "1"}, ".t\n", 0},
    };
    e2e::TempDir dir;
    dir.write("t.json", doc);
    for (const Case& c : cases) {
        const std::string label = c.query.back();
        auto args = [&](std::vector<std::string> extra, bool file) {
            std::vector<std::string> a = {"search"};
            a.insert(a.end(), extra.begin(), extra.end());
            a.insert(a.end(), c.query.begin(), c.query.end());
            if (file) a.push_back("t.json");
            return a;
        };
        // Four runs per case: the file, standard input, and the file with --limit 32 and 33,
        // values on either side of the limit where the engine choice changes. All four must also
        // leave stderr empty.
        for (const auto& [road, run] :
             {std::pair{"file", e2e::run_qm(args({}, true), "", {}, dir.path())},
              std::pair{"stdin", e2e::run_qm(args({}, false), doc, {}, dir.path())},
              std::pair{"limit 32", e2e::run_qm(args({"--limit", "32"}, true), "", {}, dir.path())},
              std::pair{"limit 33", e2e::run_qm(args({"--limit", "33"}, true), "", {}, dir.path())}}) {
            EXPECT_EQ(run.out, c.out) << label << " on " << road;
            EXPECT_EQ(run.code, c.code) << label << " on " << road;
            EXPECT_EQ(run.err, "") << label << " on " << road;
        }
    }
}

// find prints assignments, path = value, and overrides any --emit given to it. "-" is its value
// rather than a file, so standard input is searched for it. extract takes its path pattern as a
// positional, and giving --path as well is an error. Its limit and emit flags, and its unknown
// flags, are handled by search and reported under search's name. Help for either command appears
// wherever -h or --help stands.
TEST(FindAndExtract, RewriteIntoSearch) {
    e2e::check_cases({
        {.name = "find",
         .args = {"find", "bob", "data.json"},
         .files = data_file(),
         .out = ".users[1].name = \"Bob\"\n.users[1].email = \"bob@corp.io\"\n"},
        {.name = "find number",
         .args = {"find", "41", "data.json"},
         .files = data_file(),
         .out = ".users[1].age = 41\n"},
        {.name = "find overrides emit",
         .args = {"find", "--emit", "path", "true", "data.json"},
         .files = data_file(),
         .out = ".ok = true\n"},
        // "-" passes find's own check and is the value, searched for on standard input.
        {.name = "find stdin dash", .args = {"find", "-"}, .stdin_data = "[\"a-b\"]", .out = ".[0] = \"a-b\"\n"},
        {.name = "find help anywhere",
         .args = {"find", "x", "--help"},
         .out = std::string(cli::FIND_HELP) + "\n\n" + std::string(cli::EXIT_CODES) + "\n"},
        {.name = "find no value",
         .args = {"find", "--count"},
         .err = "qm: find: usage: find [flags] <value> [<file>]\n",
         .code = 2},
        {.name = "extract",
         .args = {"extract", ".users[*].email", "data.json"},
         .files = data_file(),
         .out = "\"alice@example.com\"\n\"bob@corp.io\"\n"},
        {.name = "extract limit value",
         .args = {"extract", "--limit", "1", ".users[*].email", "data.json"},
         .files = data_file(),
         .out = "\"alice@example.com\"\n"},
        {.name = "extract inline flag",
         .args = {"extract", "--limit=1", ".users[*].name", "data.json"},
         .files = data_file(),
         .out = "\"Alice\"\n"},
        {.name = "extract own emit",
         .args = {"extract", ".users[*]", "--emit", "object", "data.json"},
         .files = data_file(),
         .out = "{\"name\":\"Alice\",\"email\":\"alice@example.com\",\"age\":30}\n"
                "{\"name\":\"Bob\",\"email\":\"bob@corp.io\",\"age\":41}\n"},
        {.name = "extract help",
         .args = {"extract", "-h"},
         .out = std::string(cli::EXTRACT_HELP) + "\n\n" + std::string(cli::EXIT_CODES) + "\n"},
        {.name = "extract conflict",
         .args = {"extract", ".a", "--path=.b"},
         .err = "qm: extract: positional <path-pattern> conflicts with --path/-p\n",
         .code = 2},
        {.name = "extract no pattern",
         .args = {"extract", "--limit", "5"},
         .err = "qm: extract: usage: extract [flags] <path-pattern> [<file>]\n",
         .code = 2},
        {.name = "extract unknown flag is search's",
         .args = {"extract", "-5", ".a", "data.json"},
         .files = data_file(),
         .err = "qm: search: unknown flag '-5'\n",
         .code = 2},
    });
}

// --color always wraps the matched part of the key as it stands in the data, "Ema" of "Email", in
// escape sequences, though the term was typed upper case. auto prints plain text because the
// output is captured, and a later --no-color wins over always. With a glob the file name and the
// colon are each wrapped separately.
TEST(SearchCommand, Colour) {
    const std::string doc = R"({"users":[{"Email":"q"}]})";
    const std::string hl = ".users[0].\x1b[1;31mEma\x1b[0mil\n";
    e2e::check_cases({
        {.name = "always highlights the lowered term",
         .args = {"search", "--keys-only", "--color", "always", "EMA"},
         .stdin_data = doc,
         .out = hl},
        {.name = "auto off when redirected",
         .args = {"search", "--keys-only", "--color", "auto", "ema"},
         .stdin_data = doc,
         .out = ".users[0].Email\n"},
        {.name = "no-color wins last",
         .args = {"search", "--keys-only", "--color", "always", "--no-color", "ema"},
         .stdin_data = doc,
         .out = ".users[0].Email\n"},
        {.name = "file prefix",
         .args = {"search", "--color=always", "-S", "zz", "g/*.json"},
         .files = {{"g/a.json", R"(["zz"])"}, {"g/b.json", R"(["zz"])"}},
         .out = "\x1b[36mg/a.json\x1b[0m\x1b[36m:\x1b[0m.[0]\n\x1b[36mg/b.json\x1b[0m\x1b[36m:\x1b[0m.[0]\n"},
    });
}

// Two directories let doc.json and bad.json hold different bytes under the same names. The
// arguments and the printed file names stay identical between the sliced run and its twin.
struct TempDirs {
    e2e::TempDir sliced, whole;
};

// The search of `doc` in slices, and of it with a late error inserted
// before the last `element` opening 1000 bytes from its end, answers as
// the search on one tape.
static void expect_slices_answer_as_one_tape(const std::string& doc, const std::string& element) {
    // The last element opening no later than 1000 bytes before the end gets "tru," in front of it:
    // an invalid literal late in the document, after most slices are good.
    std::string bad = doc;
    bad.insert(bad.rfind(element, bad.size() - 1000), "tru,");
    TempDirs dirs;
    // The same tail goes after the good and the broken document, so each twin differs from its
    // sliced file only by the trailing comma.
    for (const auto& [dir, tail] : {std::pair{&dirs.sliced, ""}, std::pair{&dirs.whole, ","}}) {
        dir->write("doc.json", doc + tail);
        dir->write("bad.json", bad + tail);
    }
    // QUELLMOR_PARSER_TIMINGS=1 makes qm name its source on stderr. It must read sliced-file, or
    // the runs below would compare the one-tape search with itself.
    const e2e::QmRun r =
        e2e::run_qm({"search", "q", "doc.json"}, "", {{"QUELLMOR_PARSER_TIMINGS", "1"}}, dirs.sliced.path());
    EXPECT_NE(r.err.find("Source: sliced-file"), std::string::npos) << r.err;
    const std::vector<std::vector<std::string>> runs = {
        {"search", "q", "doc.json"},
        {"search", "id", "doc.json"},
        {"search", "-S", "Q", "doc.json"},
        {"search", "--key", "w", "doc.json"},
        {"search", "--value", "12", "doc.json"},
        {"search", "--key", "w", "--value", "7", "doc.json"},
        {"search", "--keys-only", "k1", "doc.json"},
        {"search", "--values-only", "id", "doc.json"},
        {"search", "-r", "^q{3,5}$", "doc.json"},
        {"search", "-r", "-S", "K1[0-9]", "doc.json"},
        {"search", "-n", "100", "q", "doc.json"},
        {"search", "-c", "a", "doc.json"},
        {"search", "-f", "jsonl", "--envelope", "--max-value-bytes", "8", "id", "doc.json"},
        {"search", "-f", "json", "1", "doc.json"},
        {"search", "--ai", "qqqqqqqqqqqqqqqqqqqq", "doc.json"},
        {"search", "q", "bad.json"},
    };
    // Each run is compared with its twin on stdout, stderr and exit code. The argument before the
    // file name labels a failure.
    for (const auto& args : runs) {
        const e2e::QmRun want = e2e::run_qm(args, "", {}, dirs.whole.path());
        const e2e::QmRun got = e2e::run_qm(args, "", {}, dirs.sliced.path());
        const std::string what = args[args.size() - 2];
        EXPECT_EQ(got.out, want.out) << what;
        EXPECT_EQ(got.err, want.err) << what;
        EXPECT_EQ(got.code, want.code) << what;
    }
}

// A large document that is one array, of records or of rows, is searched
// in slices, whatever the processors (its timings report says so); every
// flag and output form gives what its twin with a comma after the array
// gives, which the tape builder takes and the slices do not: the search on
// one tape. So does a late error, reported alone.
TEST(SearchCommand, ArrayInSlicesAnswersAsOneTape) {
    // std::size_t{3} << 20 asks for about 3 MiB of generated array. The marker passed with it is
    // the text that opens an element, ",[" for rows and "{\"id\":" for records.
    for (const bool rows : {false, true}) {
        SCOPED_TRACE(rows ? "rows" : "records");
        expect_slices_answer_as_one_tape(rows ? test_support::large_row_array(std::size_t{3} << 20)
                                              : test_support::large_record_array(std::size_t{3} << 20),
                                         rows ? ",[" : "{\"id\":");
    }
}

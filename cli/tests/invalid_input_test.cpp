// Input that is not JSON, or not all of it: one answer from every command and
// every engine, the parse error the walkers name, exit 3, and nothing printed
// as though the input were good.
#include <string>
#include <vector>

#include "e2e_harness.hpp"

namespace {

using e2e::QmCase;

const std::string kEnd = "unexpected end of input\n";

std::string second_value_at(int offset) {
    return "multiple top-level values (JSONL) detected at offset " + std::to_string(offset) +
           " \xE2\x80\x94 not supported by rova_rudo\n";
}

// A reader of standard input and what it writes before a parse error's text.
struct Reader {
    std::vector<std::string> args;
    std::string prefix;
};

// Input that ends where a key, its colon or the next member is due is short
// of bytes, not holding a zero byte, whichever reader meets it.
TEST(InvalidInput, EndOfInputIsNamedAsSuch) {
    const std::vector<Reader> readers = {
        {{"get", ".b"}, "qm: get: "},
        {{"flatten"}, "qm: flatten: parse error: "},
        {{"schema"}, "qm: schema: parse error: "},
        {{"paths"}, "qm: schema: parse error: "},
        {{"keys"}, "qm: keys: parse error: "},
        {{"search", "zz"}, "qm: search: stdin: parse error: "},
        {{"search", "--all-types", "--emit", "value", "zz"}, "qm: search: stdin: parse error: "},
        {{"search", "--ndjson", "zz"}, "qm: search: stdin: parse error: "},
        {{"search", "--where", ".zz == 1"}, "qm: search: stdin: parse error: "},
        {{"search", "--missing", ".b"}, "qm: search: stdin: parse error: "},
    };
    // The document, and what flatten prints before it meets the end.
    const std::vector<std::pair<std::string, std::string>> docs = {
        {R"({"a":1,)", ".a = 1\n"},
        {R"({"a":1, )", ".a = 1\n"},
        {R"({"a")", ""},
        {"{\"a\" \n", ""},
        {"{", ""},
        {"{ \t", ""},
        {R"([{"a":{"b")", ""},
        {R"([1, {)", ".[0] = 1\n"},
    };
    std::vector<QmCase> cases;
    for (const auto& [doc, flattened] : docs) {
        for (const Reader& r : readers) {
            std::string name = doc + " |";
            for (const auto& a : r.args) name += " " + a;
            cases.push_back({.name = name,
                             .args = r.args,
                             .stdin_data = doc,
                             .out = r.args[0] == "flatten" ? flattened : "",
                             .err = r.prefix + kEnd,
                             .code = 3});
        }
    }
    e2e::check_cases(cases);
}

// The whole document is printed only when it is JSON: a syntax fault in it
// is its parse error, pretty or minified, as a fault the lookup meets on the
// way to a value is. What the strict printer alone refuses (nesting deeper
// than it goes, a number such as 01) is still printed as it stands, and a
// fault after a located value is never read.
TEST(InvalidInput, GetPrintsNoBrokenDocument) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::vector<std::pair<std::string, std::string>> broken = {
        {R"({"a":[1,2)", kEnd},
        {R"({"a":[1,2 )", kEnd},
        {R"({"a" 1})", "unexpected byte 0x31 ('1') at offset 5\n"},
        {R"([{"a":1}}])", "unexpected byte 0x7D ('}') at offset 8\n"},
        {R"({"a":1}})", second_value_at(7)},
        {"5 7", second_value_at(2)},
        {"tx", "invalid literal at offset 0\n"},
        {"-1x", second_value_at(2)},
        {R"("abc)", "unclosed string\n"},
        {"\xEF\xBB\xBF [1,]", "unexpected byte 0x5D (']') at offset 7\n"},
        {deep.substr(1), second_value_at(398)},
        {deep.substr(0, 399), kEnd},
    };
    std::vector<QmCase> cases;
    for (const auto& [doc, why] : broken) {
        for (const bool minify : {false, true}) {
            std::vector<std::string> args = {"get", "."};
            if (minify) args.insert(args.begin() + 1, "--minify");
            cases.push_back({.name = doc.substr(0, 20) + (minify ? " minified" : ""),
                             .args = args,
                             .files = {{"d.json", doc}},
                             .err = "qm: get: " + why,
                             .code = 3});
            cases.back().args.push_back("d.json");
            // Standard input is read whole rather than mapped: the same answer.
            cases.push_back({.name = doc.substr(0, 20) + (minify ? " minified stdin" : " stdin"),
                             .args = args,
                             .stdin_data = doc,
                             .err = "qm: get: " + why,
                             .code = 3});
        }
    }
    cases.push_back({.name = "too deep to pretty-print",
                     .args = {"get", ".", "d.json"},
                     .files = {{"d.json", deep}},
                     .out = deep + "\n"});
    cases.push_back({.name = "too deep, minified",
                     .args = {"get", "--minify", ".", "d.json"},
                     .files = {{"d.json", deep}},
                     .out = deep + "\n"});
    cases.push_back({.name = "01", .args = {"get", "."}, .stdin_data = "[01]", .out = "[01]\n"});
    cases.push_back({.name = "fault after the value", .args = {"get", ".a"}, .stdin_data = R"({"a":1,)", .out = "1\n"});
    cases.push_back({.name = "fault after a container",
                     .args = {"get", ".a"},
                     .stdin_data = R"({"a":[1, 2]}})",
                     .out = "[\n  1,\n  2\n]\n"});
    cases.push_back({.name = "scalar", .args = {"get", "."}, .stdin_data = " -1.5e3 \n", .out = "-1.5e3\n"});
    e2e::check_cases(cases);
}

// A large array of records, or of rows, cut short or broken in its middle,
// is checked in slices on several threads before a byte is printed: the
// answer is the parse error all the same, and nothing is written.
TEST(InvalidInput, GetOfALargeBrokenArray) {
    for (const bool rows : {false, true}) {
        std::string doc = "[";
        for (int i = 0; i < (rows ? 200000 : 120000); ++i) {
            if (i) doc += ",\n";
            const std::string n = std::to_string(i);
            doc += rows ? "[" + n + R"(,"person )" + n + R"(",["a","b"]])"
                        : R"({"id":)" + n + R"(,"name":"person )" + n + R"(","tags":["a","b"]})";
        }
        doc += "]\n";
        ASSERT_GT(doc.size(), std::size_t{6} << 20);
        std::string cut = doc.substr(0, doc.size() - 100);
        std::string bad = doc;
        const std::size_t at = bad.find(rows ? ",[\"a\"" : "\"tags\"", bad.size() / 2) - (rows ? 0 : 1);  // a comma
        ASSERT_EQ(bad[at], ',');
        bad[at] = ';';
        const std::string semicolon = "unexpected byte 0x3B (';') at offset " + std::to_string(at) + "\n";
        std::vector<QmCase> cases;
        for (const char* minify : {"", "--minify"}) {
            std::vector<std::string> args = {"get", "."};
            if (*minify) args.push_back(minify);
            args.push_back("d.json");
            const std::string what = std::string(rows ? "rows " : "records ") + minify;
            cases.push_back({.name = "cut " + what,
                             .args = args,
                             .files = {{"d.json", cut}},
                             .err = "qm: get: " + kEnd,
                             .code = 3});
            cases.push_back({.name = "semicolon " + what,
                             .args = args,
                             .files = {{"d.json", bad}},
                             .err = "qm: get: " + semicolon,
                             .code = 3});
        }
        e2e::check_cases(cases);
    }
}

// --exists and --missing answer only what the document says: a syntax fault
// met before the lookup has its answer is a parse error on both, while one
// after it is never read.
TEST(InvalidInput, PresenceInABrokenDocument) {
    struct Case {
        std::string doc;
        std::string path;
        std::string fault;  // empty: the lookup answers "present"
    };
    const std::vector<Case> docs = {
        {"a,b\n1,2\n", ".a", "unexpected byte 0x61 ('a') at offset 0\n"},
        {R"({"a" 1})", ".a", "unexpected byte 0x31 ('1') at offset 5\n"},
        {R"({"a":[1,2)", ".b", kEnd},
        {R"({"a":1,)", ".b", kEnd},
        {R"({"a":{"b":tru}})", ".a.b", "invalid literal at offset 10\n"},
        {R"({"b":[1,}, "a":1})", ".a", "unexpected byte 0x7D ('}') at offset 8\n"},
        {R"({"a":[1,2)", ".", kEnd},
        {"{\"a\":1} x", ".", second_value_at(8)},
        {R"([1,})", ".[0]", ""},
        {R"({"a":1,)", ".a", ""},
    };
    std::vector<QmCase> cases;
    for (const Case& c : docs) {
        for (const bool exists : {true, false}) {
            const std::string flag = exists ? "--exists" : "--missing";
            QmCase file{.name = c.doc + " " + flag + " " + c.path,
                        .args = {"search", flag, c.path, "d.txt"},
                        .files = {{"d.txt", c.doc}}};
            if (!c.fault.empty()) {
                file.err = "qm: search: d.txt: parse error: " + c.fault;
                file.code = 3;
            } else {
                file.out = exists ? c.path + "\n" : "";
                file.code = exists ? 0 : 1;
            }
            QmCase in = file;
            in.name += " stdin";
            in.args.pop_back();
            in.files.clear();
            in.stdin_data = c.doc;
            if (!c.fault.empty()) in.err = "qm: search: stdin: parse error: " + c.fault;
            cases.push_back(std::move(file));
            cases.push_back(std::move(in));
        }
    }
    e2e::check_cases(cases);
}

// A file of nothing but whitespace (or a byte order mark) holds no value:
// the same parse error on either search engine, on the presence road and in
// every other command.
TEST(InvalidInput, BlankFileIsAParseErrorOnEveryRoad) {
    const std::vector<std::string> blanks = {"", " \n\t\r ", "\xEF\xBB\xBF", "\xEF\xBB\xBF\n"};
    struct Road {
        std::vector<std::string> args;  // the file is appended
        std::string prefix;             // before the message; "F" stands for the file's name
        std::string out;
    };
    const std::vector<Road> roads = {
        {{"search", "x"}, "qm: search: F: parse error: ", ""},
        {{"search", "--count", "x"}, "qm: search: F: parse error: ", "0\n"},
        {{"search", "--format", "json", "--key", "x"}, "qm: search: F: parse error: ", "[]\n"},
        {{"search", "--limit", "32", "x"}, "qm: search: F: parse error: ", ""},
        {{"search", "--exists", ".a"}, "qm: search: F: parse error: ", ""},
        {{"search", "--missing", ".a"}, "qm: search: F: parse error: ", ""},
        {{"search", "--exists", "."}, "qm: search: F: parse error: ", ""},
        {{"get", "."}, "qm: get: ", ""},
        {{"get", "--minify", "."}, "qm: get: ", ""},
        {{"flatten"}, "qm: flatten: parse error: ", ""},
        {{"schema"}, "qm: schema: parse error: ", ""},
        {{"keys"}, "qm: keys: parse error: ", ""},
    };
    std::vector<QmCase> cases;
    for (std::size_t i = 0; i < blanks.size(); ++i) {
        const std::string file = "blank" + std::to_string(i) + ".json";
        for (const Road& r : roads) {
            std::vector<std::string> args = r.args;
            args.push_back(file);
            std::string prefix = r.prefix;
            if (const auto at = prefix.find('F'); at != std::string::npos) prefix.replace(at, 1, file);
            cases.push_back({.name = file + " " + r.args[0] + " " + r.args[1 % r.args.size()],
                             .args = args,
                             .files = {{file, blanks[i]}},
                             .out = r.out,
                             .err = prefix + kEnd,
                             .code = 3});
        }
    }
    // Standard input always takes the in-memory engine; a glob that matches a
    // blank file beside a good one fails that file only.
    cases.push_back({.name = "stdin",
                     .args = {"search", "x"},
                     .stdin_data = " \n",
                     .err = "qm: search: stdin: parse error: " + kEnd,
                     .code = 3});
    cases.push_back({.name = "glob",
                     .args = {"search", "x", "*.json"},
                     .files = {{"a.json", R"({"k":"x"})"}, {"b.json", "  "}},
                     .out = "a.json:.k\n",
                     .err = "qm: search: b.json: parse error: " + kEnd});
    e2e::check_cases(cases);
}

}  // namespace

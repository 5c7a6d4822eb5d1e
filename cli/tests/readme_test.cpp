// The README's examples are run as written and must print what it shows.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.hpp"

namespace {

// One console example: the command after "$ ", and every line the block shows under it up to the
// next command, each ending in a newline.
struct Example {
    std::string command;
    std::string expected;
};

// Scans README.md for each console block. A line starting with "$ " opens a new example, and any
// other line is appended to the latest example's expected output. A block with no closing fence
// makes end npos, so substr takes the rest of the file and the loop then stops.
std::vector<Example> readme_examples() {
    std::ifstream f(e2e::source_dir() + "/README.md");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    std::vector<Example> out;
    std::size_t pos = 0;
    while ((pos = text.find("```console\n", pos)) != std::string::npos) {
        // 11 is the length of the console fence marker, so pos now points at the block's first
        // line.
        pos += 11;
        std::size_t end = text.find("```", pos);
        std::istringstream block(text.substr(pos, end - pos));
        for (std::string line; std::getline(block, line);) {
            if (line.rfind("$ ", 0) == 0) {
                out.push_back({line.substr(2), ""});
            } else if (!out.empty()) {
                out.back().expected += line + "\n";
            }
        }
        // The next search starts at the closing fence, so the same block is never read twice.
        pos = end;
    }
    return out;
}

// The command runs through bash so that pipes and quoting in the README work as written. The
// script travels in an environment variable, so its quotes need no second escaping inside the
// popen command line. The 2>&1 covers the whole command.
std::string run_shell(const std::string& command) {
    // `qm` in the examples is the program just built; stderr shows before stdout.
    std::string script =
        "cd '" + e2e::source_dir() + "' && qm() { '" + std::string(QM_BINARY) + "' \"$@\"; }; " + command + " 2>&1";
    ::setenv("QM_README_SCRIPT", script.c_str(), 1);
    std::string out;
    FILE* p = ::popen("bash -c \"$QM_README_SCRIPT\"", "r");
    // The returned text matches no expected output, so the example fails under its own trace.
    if (!p) return "popen failed";
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

TEST(Readme, ExamplesPrintWhatTheReadmeShows) {
    auto examples = readme_examples();
    // At least ten examples, so a README in which the scanner finds no blocks cannot pass with
    // nothing checked.
    ASSERT_GE(examples.size(), 10u);
    for (const auto& e : examples) {
        SCOPED_TRACE(e.command);
        EXPECT_EQ(run_shell(e.command), e.expected);
    }
}

// The README's "What it does not do", one case per claim, as a user meets it.
TEST(Readme, WhatItDoesNotDoHolds) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"e.json", R"({"n":"caf\u00e9","m":"café","caf\u00e9":1})"},
        {"r.jsonl", "{\"a\":\"x\"}\n{\"b\":\"x\"}\n"},
        {"p.json", R"({"a.b":1,"a":{"b":2},"y":{"":5}})"},
        {"f1.json", R"({"a":"x"})"},
        {"f2.json", R"({"b":"x"})"}};
    // r.jsonl's first value is nine bytes and its newline the tenth, so the second value starts at
    // offset 10.
    const std::string jsonl_error =
        "parse error: multiple top-level values (JSONL) detected at offset 10 \u2014 not supported by rova_rudo\n";
    // In the paths case .a.b prints twice, once for the key "a.b" and once for b under a, and the
    // empty key under y prints as a bare trailing dot. In the where case nothing matches (exit 1),
    // though .n decodes to the same text.
    e2e::check_cases({
        {.name = "decoded term", .args = {"search", "\u00e9", "e.json"}, .files = files, .out = ".m\n"},
        {.name = "escaped term", .args = {"search", "\\u00e9", "e.json"}, .files = files, .out = ".n\n.caf\\u00e9\n"},
        {.name = "where string",
         .args = {"search", "--where", ".n == \"caf\u00e9\"", "e.json"},
         .files = files,
         .code = 1},
        {.name = "search reads lines", .args = {"search", "x", "r.jsonl"}, .files = files, .out = ".[0].a\n.[1].b\n"},
        {.name = "keys does not",
         .args = {"keys", "r.jsonl"},
         .files = files,
         .err = "qm: keys: " + jsonl_error,
         .code = 3},
        {.name = "get looks at the first",
         .args = {"get", ".b", "r.jsonl"},
         .files = files,
         .err = "qm: get: key 'b' not found at .\n",
         .code = 4},
        {.name = "printed paths", .args = {"paths", "p.json"}, .files = files, .out = ".\n.a.b\n.a\n.a.b\n.y\n.y.\n"},
        {.name = "bare records",
         .args = {"search", "-f", "jsonl", "x", "f1.json", "f2.json"},
         .files = files,
         .out = "\".a\"\n\".b\"\n"},
        {.name = "cut record",
         .args = {"search", "--ai", "--max-output", "20", "x", "f1.json"},
         .files = files,
         .out = "{\"path\":\".a\",\"previe"},
    });
}

}  // namespace

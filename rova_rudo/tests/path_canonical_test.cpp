/*
 * Checks canonicalize_path, which turns a path written in one of several notations into canonical
 * text starting with "root" and reports which notation it read, or returns a PathSyntaxError. The
 * table gives, per input, either the expected text and form number or the expected display text of
 * the error. In the table the form follows the opening: 0 for text already starting with "root", 1
 * for a leading ".", 2 for "$", 3 for "/" and 4 for anything else, such as "rootx" or "$a". The
 * last two tests check an error's code and text, and the note name given to each PathForm.
 */
#include "rova_rudo/path_canonical.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rova_rudo {
namespace {

// One table row; the sign of `form` picks whether `out` is compared with the canonical text or
// with path_syntax_error_display of the error.
struct Conversion {
    std::string in;
    std::string out;  // canonical text, or the error's display text
    // Compared with the returned PathForm cast to int; any negative value makes the row expect a
    // failure instead.
    int form;         // -1 when an error is expected
};

TEST(CanonicalizePath, ConversionTable) {
    // Among these, JSON Pointer digit segments become indices ("/users/0" gives "root.users[0]"),
    // while ".users.0" keeps "0" as a key. "~1" unescapes to "/" and "~0" to "~" in one
    // left-to-right pass. A key is put back in brackets only when it holds "." or brackets
    // ("$['a.b']" stays quoted, "$['my key']" becomes "root.my key").
    const std::vector<Conversion> cases = {
        {"", "path is empty", -1},
        {"root", "root", 0},
        {"root.users[0].email", "root.users[0].email", 0},
        {"root[0]", "root[0]", 0},
        {"rootx", "root.rootx", 4},
        {".", "root", 1},
        {".users[0].email", "root.users[0].email", 1},
        {".[0]", "root[0]", 1},
        {".users.0", "root.users.0", 1},
        {"..a", "root..a", 1},
        {".['my key']", "root['my key']", 1},
        {"$", "root", 2},
        {"$.users[0].email", "root.users[0].email", 2},
        {"$[0]", "root[0]", 2},
        {"$['my key']", "root.my key", 2},
        {"$[\"my key\"]", "root.my key", 2},
        {"$['a\"]", "root['a\"]", 2},        // mismatched quotes are not a quoted key
        {"$['a.b'].c", "root['a.b'].c", 2},  // quoted only where ".key" would split
        {"$[\"a[0]\"]", "root['a[0]']", 2},
        {"$[\"x']\"]", "root.x']", 2},
        {"$[\"x'].y\"]", "root[\"x'].y\"]", 2},
        {"$['a]b']", "root.a]b", 2},
        {"$['']", "root['']", 2},
        {"$['12']", "root.12", 2},
        {"$..a", "root.a", 2},
        {"$.a[*]", "root.a[*]", 2},
        {"$.a[]", "root.a[]", 2},
        {"$.a.0", "root.a[0]", 2},
        {"$a", "root.$a", 4},
        {"$.a[0", "unclosed '[' in '.a[0'", -1},
        {"/", "root", 3},
        {"/users/0/email", "root.users[0].email", 3},
        {"/a~1b/c~0d", "root.a/b.c~d", 3},
        {"/~01", "root.~1", 3},  // unescaped left to right, once
        {"/00", "root[00]", 3},
        {"/-", "root.-", 3},
        {"/a.b", "root['a.b']", 3},
        {"/a~1b.c", "root['a/b.c']", 3},
        {"/x'].y", "root[\"x'].y\"]", 3},
        {"/x']\"].y", "key 'x']\"].y' holds both '] and \"], which no quote can hold", -1},
        {"/a//b", "root.a[''].b", 3},  // an empty segment names the empty key
        {"/a/", "root.a['']", 3},
        {"//x", "root[''].x", 3},
        {"//", "root['']['']", 3},
        {"/packages//name", "root.packages[''].name", 3},
        {"/a~2", "invalid JSON Pointer escape in 'a~2'", -1},
        {"/a~", "invalid JSON Pointer escape in 'a~'", -1},
        {"/ok/b~x/c", "invalid JSON Pointer escape in 'b~x'", -1},
        {"users.0.email", "root.users[0].email", 4},
        {"a[0]", "root.a[0]", 4},
        {"[0].a", "root[0].a", 4},
        {"0", "root[0]", 4},
        {"a..b", "root.a.b", 4},
        {"a.", "root.a", 4},
        {"a[*]", "root.a[*]", 4},
        {"a[0", "unclosed '[' in 'a[0'", -1},
        {"['']", "root['']", 4},
        {"a['x']b", "root.a.x.b", 4},
        {"a['x.y]z']", "root.a['x.y]z']", 4},  // the key ends at the quote before "]"
        {"a['x'y']", "root.a.x'y", 4},
        {"x]y", "root.x]y", 4},
        {"caf\xc3\xa9.1", "root.caf\xc3\xa9[1]", 4},
    };
    for (const auto& c : cases) {
        // Tags every failure below with the input that caused it.
        SCOPED_TRACE("input: " + c.in);
        auto r = canonicalize_path(c.in);
        if (c.form < 0) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(path_syntax_error_display(r.error()), c.out);
        } else {
            // gtest evaluates the streamed message only when the assertion fails, so r.error() is
            // read only for a failed result.
            ASSERT_TRUE(r.ok()) << path_syntax_error_display(r.error());
            EXPECT_EQ(r.value().text, c.out);
            EXPECT_EQ(static_cast<int>(r.value().form), c.form);
        }
    }
}

// The error text is only the part it concerns: the failing pointer segment ("a~2"), or what
// follows the "$" (".a[0"); an empty path gives empty text.
TEST(CanonicalizePath, ErrorsCarryCodeAndText) {
    auto e = canonicalize_path("/a~2").error();
    EXPECT_EQ(e.code, PathSyntaxError::kPointerEscape);
    EXPECT_EQ(e.text, "a~2");
    e = canonicalize_path("$.a[0").error();
    EXPECT_EQ(e.code, PathSyntaxError::kUnclosedBracket);
    EXPECT_EQ(e.text, ".a[0");
    e = canonicalize_path("").error();
    EXPECT_EQ(e.code, PathSyntaxError::kEmpty);
    EXPECT_EQ(e.text, "");
}

TEST(CanonicalizePath, NoteNames) {
    // Canonical and Jq input gets an empty note name; the other three forms name their notation.
    EXPECT_EQ(path_form_note_name(PathForm::Canonical), "");
    EXPECT_EQ(path_form_note_name(PathForm::Jq), "");
    EXPECT_EQ(path_form_note_name(PathForm::JsonPath), "JSONPath ($)");
    EXPECT_EQ(path_form_note_name(PathForm::JsonPointer), "JSON Pointer");
    EXPECT_EQ(path_form_note_name(PathForm::Lodash), "lodash");
}

}  // namespace
}  // namespace rova_rudo

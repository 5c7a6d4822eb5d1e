/*
 * Checks compile_path_pattern, which reads a path in any accepted notation into a PathPattern of
 * segments, and the step functions that move a match position through that pattern. render spells
 * each segment as a short tag, so a whole pattern compares as one string, and compile turns a
 * failure into "error: " plus its message. ProgressRules then shows how pattern_key_step and
 * pattern_index_step advance or hold a position and when pattern_is_anchor holds.
 */
#include "rova_rudo/path_pattern.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rova_rudo {
namespace {

std::string render(const PathPattern& p) {
    // Tags: Key as K(name), AnyKey as K*, Index as I(n), AnyIndex as I*, KeyOrIndex as
    // KI(key,index); a pattern with no segments renders as "".
    std::string s;
    for (const auto& seg : p) {
        switch (seg.kind) {
            case PathSegmentPattern::Kind::Key: s += "K(" + seg.key + ")"; break;
            case PathSegmentPattern::Kind::AnyKey: s += "K*"; break;
            case PathSegmentPattern::Kind::Index: s += "I(" + std::to_string(seg.index) + ")"; break;
            case PathSegmentPattern::Kind::AnyIndex: s += "I*"; break;
            case PathSegmentPattern::Kind::KeyOrIndex:
                s += "KI(" + seg.key + "," + std::to_string(seg.index) + ")";
                break;
        }
    }
    return s;
}

std::string compile(std::string_view text) {
    // An empty string therefore means a pattern with no segments, as "$", "root" and "." compile
    // to.
    auto r = compile_path_pattern(text);
    return r.ok() ? render(r.value()) : "error: " + r.error();
}

TEST(PathPattern, Compiles) {
    // A pointer segment of digits becomes KI, holding the text and its number ("/n/007" gives
    // KI(007,7)), unless the number is too large for an index, so "99999999999" stays a plain key.
    // A bracket index takes leading zeros and one "+", but no "-", spaces or values above
    // 4294967295.
    const std::pair<const char*, const char*> cases[] = {
        {".users[*].email", "K(users)I*K(email)"},
        {"$.users[*].email", "K(users)I*K(email)"},
        {"root.users[].email", "K(users)I*K(email)"},
        {"/users/*/email", "K(users)K*K(email)"},  // a pointer wildcard names members
        {".users[0]", "K(users)I(0)"},
        {".users[+0]", "K(users)I(0)"},
        {".users[007]", "K(users)I(7)"},
        {".users[4294967295]", "K(users)I(4294967295)"},
        {".users.0", "K(users)K(0)"},  // the printed form keeps digit segments as keys
        {"users.0", "K(users)I(0)"},
        {"$['my key'].*", "K(my key)K*"},
        {"$['a.b'][\"c[0]\"]", "K(a.b)K(c[0])"},  // a quoted key is one key, whole
        {".x['a/b'].y", "K(x)K(a/b)K(y)"},
        {"root['a.b']", "K(a.b)"},
        {".['*']", "K(*)"},  // quoted in the canonical text: the key named "*"
        {".['']", "K()"},
        {"/a.b/c~1d", "K(a.b)K(c/d)"},
        {"/users/0/email", "K(users)KI(0,0)K(email)"},  // a pointer's digits: member or element
        {"/n/007", "K(n)KI(007,7)"},
        {"/n/99999999999", "K(n)K(99999999999)"},
        {".['a.b]", "error: invalid array index ''a.b'"},
        {"$", ""},
        {"root", ""},
        {".", ""},
        {"", "error: path is empty"},
        {".users[-1]", "error: invalid array index '-1'"},
        {".users[4294967296]", "error: invalid array index '4294967296'"},
        {".users[+]", "error: invalid array index '+'"},
        {".users[++1]", "error: invalid array index '++1'"},
        {".users[ 1]", "error: invalid array index ' 1'"},
        {".a.", "error: empty path segment"},
        {"..a", "error: empty path segment"},
        {".a.[0]", "error: empty path segment"},
        {".a[0", "error: unclosed '[' in path"},
        {"$.a[0", "error: unclosed '[' in '.a[0'"},
        {"/a//b", "K(a)K()K(b)"},
        {"/a/", "K(a)K()"},
        {"root[0]x", "error: unexpected 'x' in path"},
        {".a[0]\xc3\xa9", "error: unexpected '\\xc3' in path"},  // a byte that is no character alone
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(compile(text), expected) << text;
}

TEST(PathPattern, ProgressRules) {
    // A position counts the segments matched so far; a key that is not the one due leaves it where
    // it was, so "x" at 0 returns 0.
    auto p = compile_path_pattern(".a[*].b").value();
    // Siblings start from their container's saved progress.
    EXPECT_EQ(pattern_key_step(p, 0, "a"), 1u);
    EXPECT_EQ(pattern_key_step(p, 0, "x"), 0u);
    EXPECT_EQ(pattern_index_step(p, 1, 7), 2u);
    // At position 1 the due segment is the any-index, so a key cannot advance it.
    EXPECT_EQ(pattern_key_step(p, 1, "b"), 1u);  // an index is due, not a key
    EXPECT_EQ(pattern_key_step(p, 2, "b"), 3u);
    EXPECT_EQ(pattern_key_step(p, 3, "anything"), 3u);  // complete stays complete
    // Of the cases shown, only progress 3, which equals the pattern's length, with second argument
    // 2 is an anchor; progress 3 with 3, progress 2 with 1, and an empty pattern are not.
    EXPECT_TRUE(pattern_is_anchor(p, 3, 2));
    EXPECT_FALSE(pattern_is_anchor(p, 3, 3));  // inside a complete position
    EXPECT_FALSE(pattern_is_anchor(p, 2, 1));
    PathPattern empty;
    EXPECT_FALSE(pattern_is_anchor(empty, 0, 0));
}

}  // namespace
}  // namespace rova_rudo

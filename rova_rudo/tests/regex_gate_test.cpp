#include "rova_rudo/regex_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "rova_rudo/matcher.hpp"

namespace rova_rudo {
namespace {

TextMatcher regex(const std::string& pattern, bool case_sensitive) {
    auto m = build_text_matcher(pattern, case_sensitive, true);
    EXPECT_TRUE(m.ok()) << pattern;
    return m ? std::move(*m) : TextMatcher();
}

// The expression's own answer, asked of the text alone.
std::size_t direct(const TextMatcher& m, std::string_view text) {
    const auto at = text_matcher_find(m, text);
    return at ? *at : kNotFound;
}

// Checks, for every text: the gate passes each text the expression matches,
// and a DocumentMatcher over all the texts laid end to end (as a walk meets
// keys and scalars) answers as the expression does on each text alone.
// Returns how many matched texts the gate had to pass.
std::size_t check_against_re2(const TextMatcher& m, const std::vector<std::string>& texts, const std::string& what) {
    std::string doc;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const std::string& t : texts) {
        doc += "\",\"";
        spans.emplace_back(doc.size(), t.size());
        doc += t;
    }
    doc += "\"";
    DocumentMatcher ahead(m, doc);
    std::size_t matched = 0;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        const std::string_view text(doc.data() + spans[k].first, spans[k].second);
        const std::size_t want = direct(m, text);
        if (want != kNotFound && m.gate()) {
            EXPECT_TRUE(m.gate()->passes(text)) << what << " text '" << texts[k] << "'";
            ++matched;
        }
        EXPECT_EQ(ahead.find(text), want) << what << " text '" << texts[k] << "'";
    }
    return matched;
}

// The gate on documents of every size, for the tests of this file.
class GateAlways : public ::testing::Environment {
public:
    void SetUp() override { set_regex_gate_for_tests(GateUse::Always); }
};
const auto* const kGateAlways = ::testing::AddGlobalTestEnvironment(new GateAlways);

const std::vector<std::string>& table_texts() {
    static const std::vector<std::string> texts = {
        "",
        "json",
        "JSON",
        "a JsOn b",
        "j\xC5\xBFon",  // long s, which folds with s
        "J\xC5\xBFON",  // long s
        "\xE2\x84\xAA"
        "elvin",  // Kelvin sign
        "kelvin",
        "KELVIN",
        "\xC4\xB0stanbul",  // dotted capital I
        "istanbul",
        "caf\xC3\xA9",
        "CAF\xC3\x89",
        "cafe",
        "\\u0041BC",
        "ABC",
        "abc",
        "zyzzabon",
        "zyzzon",
        "ZYZZ-on",
        "xx zyzzyon",
        "github",
        "GitLab.com",
        "gitea",
        "hello world",
        "hello_world",
        "helloworld",
        "foo",
        "foobar",
        "barfoo",
        "aaaa",
        "aaa",
        "ab1234cd",
        "\xC3\xA9t\xC3\xA9",
        "\xE2\x80\x94json\xE2\x80\x94",
    };
    return texts;
}

// Patterns that hold a literal of three bytes or more get a gate, and over a
// table of texts (ASCII and non-ASCII, case variants, characters that lower
// or fold to ASCII letters, escapes as raw text) the gate never fails a text
// the expression matches: case-insensitive and case-sensitive, with inline
// flags, alternations, optional parts, classes, dots, anchors, boundaries and
// counted repeats; patterns without a literal get none.
TEST(RegexGate, PassesEveryTextTheExpressionMatches) {
    struct Pattern {
        std::string text;
        bool gated;  // in both case modes
    };
    const std::vector<Pattern> patterns = {
        {"json", true},
        {"(?i)json", true},
        {"(?-i)json", true},
        {"JSON", true},
        {"j.on", false},
        {"kelvin", true},
        {"\\x{212A}elvin", true},
        {"(?i)\\x{212A}ELVIN", true},
        {"\\x{130}stanbul", true},
        {"istanbul", true},
        {"caf\xC3\xA9", true},
        {"CAF\xC3\x89", true},
        {"caf.", true},
        {"\\\\u0041", true},
        {"zyzz[a-z]+on", true},
        {"^zyzz", true},
        {"zyzz$", true},
        {"git(hub|lab)", true},
        {"github|gitlab|gitea", true},
        {"hello\\bworld", true},
        {"hello\\Bworld", true},
        {"hello.world", true},
        {"hello[ _]?world", true},
        {"(?:foo)?bar", true},
        {"a{3}", true},
        {"a{2,}", false},
        {"[a-c]{3}", false},
        {"\\d{4}", false},
        {"[a-z]+", false},
        {"", false},
        {".*", false},
        {"x?", false},
        {"ab", false},
        {"ab\\d+cd", false},
        {"\xC3\xA9t\xC3\xA9", true},
        {"(?i)JSON|\\x{2014}", true},
    };
    std::size_t gated_matches = 0;
    for (const Pattern& p : patterns) {
        for (const bool sensitive : {false, true}) {
            const std::string what = "'" + p.text + "'" + (sensitive ? " -S" : "");
            const TextMatcher m = regex(p.text, sensitive);
            EXPECT_EQ(m.gate() != nullptr, p.gated) << what;
            gated_matches += check_against_re2(m, table_texts(), what);
        }
    }
    EXPECT_GT(gated_matches, 80u);  // the gate was asked about matches, many of them
}

// A case-insensitive text with non-ASCII letters is matched as an
// expression: its gate (the non-ASCII bytes alone) passes what it matches.
TEST(RegexGate, NonAsciiTextsPassWhatTheyMatch) {
    for (const char* text : {"caf\xC3\xA9", "CAF\xC3\x89", "\xC3\xA9t\xC3\xA9", "json\xE2\x80\x94"}) {
        auto m = build_text_matcher(text, false, false);
        ASSERT_TRUE(m.ok());
        ASSERT_EQ(m->kind(), TextMatcherKind::EscapedRegex);
        ASSERT_NE(m->gate(), nullptr) << text;
        EXPECT_GT(check_against_re2(*m, table_texts(), text), 0u);
    }
}

// RE2 reads a prefilter in time that grows with the square of a long
// literal beside classes (seconds for this one): such an expression goes
// without a gate rather than pay it.
TEST(RegexGate, LargeExpressionGoesWithout) {
    const TextMatcher m = regex("b[0-9]a{20000}[0-9]c[0-9]", true);
    EXPECT_EQ(m.gate(), nullptr);
}

// The in-memory walk looks ahead in windows of 32 KiB: a needle or a
// non-ASCII character that straddles a window's end, in a text long or
// short, is still found.
TEST(RegexGate, LookAheadAcrossWindowEnds) {
    const TextMatcher m = regex("zyzz[a-z]+on|caf\xC3\xA9", false);
    ASSERT_NE(m.gate(), nullptr);
    for (const char* inner : {"ZYZZabon", "caf\xC3\xA9", "zyzzq", "\xC3\xA9"}) {
        for (std::size_t at = 32 * 1024 - 12; at <= 32 * 1024 + 4; ++at) {
            // A short text first (where the walk's first window starts), then
            // a long one holding `inner` at `at` in the document, then short
            // ones with and without a match.
            std::vector<std::string> texts = {"a", std::string(at - 7, 'x') + inner + "yy", "zyzzzon", "zyzz", "b"};
            check_against_re2(m, texts, std::string(inner) + " at " + std::to_string(at));
            // Many short texts across the same place.
            std::vector<std::string> shorts(at / 4 - 2, "xy");
            shorts.push_back(std::string("x") + inner);
            shorts.push_back("zyzzon");
            check_against_re2(m, shorts, std::string(inner) + " among short texts at " + std::to_string(at));
        }
    }
}

// A view that starts in the document but runs past its end, or lies
// before it, is not the walk's: it is asked of the matcher directly, for an
// expression with a gate and for a plain text alike.
TEST(RegexGate, ViewsOutsideTheDocumentAreAskedDirectly) {
    const std::string buffer = "zyzzabon\"x\"zyzzcdon";
    const std::string_view doc = std::string_view(buffer).substr(9, 3);
    const TextMatcher expression = regex("zyzz[a-z]+on", false);
    ASSERT_NE(expression.gate(), nullptr);
    const TextMatcher plain = build_text_matcher("zyzz", false, false).value();
    for (const TextMatcher* m : {&expression, &plain}) {
        DocumentMatcher ahead(*m, doc);
        for (const std::string_view view : {std::string_view(buffer).substr(10), std::string_view(buffer).substr(0, 8)})
            EXPECT_EQ(ahead.find(view), direct(*m, view)) << view;
        EXPECT_EQ(ahead.find(std::string_view(buffer).substr(10)), 1u);
    }
}

// A scan of a haystack gives every needle start and every high byte, in
// ascending order, whatever the step between asks.
TEST(RegexGate, ScanGivesEveryHitInOrder) {
    const TextMatcher m = regex("abc|bcd[0-9]|\\x{E9}xy", false);
    ASSERT_NE(m.gate(), nullptr);
    const RegexGate& g = *m.gate();
    std::mt19937 rng(7);
    const char alphabet[] = {'a', 'b', 'c', 'd', 'A', 'B', 'x', '\xC3', '\xA9'};
    for (int round = 0; round < 200; ++round) {
        std::string hay;
        const std::size_t len = rng() % (round < 100 ? 40 : 400);
        for (std::size_t k = 0; k < len; ++k) hay += alphabet[rng() % sizeof alphabet];
        std::vector<std::size_t> want;
        for (std::size_t p = 0; p < hay.size(); ++p) {
            bool hit = static_cast<unsigned char>(hay[p]) >= 0x80;
            for (std::size_t i = 0; i < g.needle_count(); ++i)
                hit |= find_ascii_nocase(hay.substr(p, g.needle(i).size()), g.needle(i)) == 0 &&
                       p + g.needle(i).size() <= hay.size();
            if (hit) want.push_back(p);
        }
        GateScan scan(g, hay);
        std::vector<std::size_t> got;
        for (std::size_t from = 0;;) {
            const std::size_t k = scan.next(from);
            if (k == kNotFound) break;
            got.push_back(k);
            from = k + 1;
        }
        ASSERT_EQ(got, want) << hay;
        EXPECT_EQ(g.passes(hay), !want.empty()) << hay;
    }
}

// Generated patterns and texts over letters that fold to one another across
// the ASCII line (k and the Kelvin sign, s and the long s), non-ASCII
// letters and punctuation: the gate and the walk's look-ahead agree with the
// expression on every text.
TEST(RegexGate, RandomPatternsAgreeWithTheExpression) {
    std::mt19937 rng(35);
    const std::vector<std::string> pieces = {"k",         "s",        "K",        "S",        "a", "b",
                                             "\\x{212A}", "\\x{17F}", "\xC3\xA9", "\xC3\x89", ".", "[ab]",
                                             "(?i)",      "(?-i)",    "\\b",      "x"};
    const std::vector<std::string> text_pieces = {
        "k", "s", "K", "S", "a", "b", "\xE2\x84\xAA", "\xC5\xBF", "\xC3\xA9", "\xC3\x89", "x", " ", "\\u006B"};
    std::size_t gated = 0;
    for (int round = 0; round < 300; ++round) {
        std::string pattern;
        const int n = 3 + static_cast<int>(rng() % 6);
        for (int k = 0; k < n; ++k) {
            pattern += pieces[rng() % pieces.size()];
            switch (rng() % 8) {
                case 0: pattern += "?"; break;
                case 1: pattern += "|"; break;
                case 2: pattern += "{2}"; break;
                default: break;
            }
        }
        if (pattern.back() == '|') pattern.pop_back();
        const bool sensitive = rng() % 2;
        auto built = build_text_matcher(pattern, sensitive, true);
        if (!built) continue;
        gated += built->gate() != nullptr;
        std::vector<std::string> texts;
        for (int t = 0; t < 40; ++t) {
            std::string text;
            const std::size_t len = rng() % 12;
            for (std::size_t k = 0; k < len; ++k) text += text_pieces[rng() % text_pieces.size()];
            texts.push_back(text);
        }
        check_against_re2(*built, texts, "'" + pattern + "'" + (sensitive ? " -S" : ""));
    }
    EXPECT_GT(gated, 50u);
}

}  // namespace
}  // namespace rova_rudo

/*
 * Turns a path written in one of several forms into one "root"-prefixed canonical text, and reads
 * that text back one segment at a time. canonicalize_path picks the form from the first
 * characters: "/" for a pointer, "root" as given, "$" for JSONPath, "." for jq, and anything else
 * for lodash. The JSONPath and lodash forms go through normalize_path_segments. It writes runs of
 * digits as brackets and quotes again any key read from quotes. read_canonical_segment and the
 * normalizer share scan_bracket, so a quoted key ends at the same quote-and-"]" pair both ways.
 */
#include "rova_rudo/path_canonical.hpp"

#include <limits>

namespace rova_rudo {

// open points at "[". The key ends at the first quote of the opening kind that "]" directly
// follows, so a quote without "]" after it stays in the key. For t = "['a.b']" and open 0, the
// pair "']" sits at 5, so the key is "a.b" and end is 7.
std::optional<QuotedKey> read_quoted_key(std::string_view t, std::size_t open) {
    const std::size_t body = open + 1;
    if (body >= t.size() || (t[body] != '\'' && t[body] != '"')) return std::nullopt;
    const char closer[] = {t[body], ']'};
    std::size_t close = t.find(std::string_view(closer, 2), body + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return QuotedKey{t.substr(body + 1, close - body - 1), close + 2};
}

namespace {

// The empty string passes, so callers that need a number also check that it is not empty.
bool all_ascii_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The bracket that opens at `open`: a quoted key when its content starts with
// a quote and a same quote directly followed by "]" comes later, else plain
// content up to the first "]".
struct BracketSpan {
    std::string_view content;  // the key without its quotes, or the plain content
    bool quoted = false;
    std::size_t end = std::string_view::npos;  // one past the "]"; npos when unclosed
};

// The quoted reading is tried first. A quote never closed by its pair falls back to plain content,
// so "['a]" gives the content "'a".
BracketSpan scan_bracket(std::string_view t, std::size_t open) {
    BracketSpan b;
    if (auto q = read_quoted_key(t, open)) {
        b.content = q->key;
        b.quoted = true;
        b.end = q->end;
        return b;
    }
    const std::size_t body = open + 1;
    std::size_t close = t.find(']', body);
    if (close == std::string_view::npos) return b;
    b.content = t.substr(body, close - body);
    b.end = close + 1;
    return b;
}

// Whether `key` between quotes `q` reads back whole: no "q]" inside it.
bool quotes_hold(std::string_view key, char q) {
    const char closer[] = {q, ']'};
    return key.find(std::string_view(closer, 2)) == std::string_view::npos;
}

// Appends one key as ".key" when that reads back as the one key, else quoted;
// false when neither quote can hold it (it holds both "']" and "\"]").
bool append_key_segment(std::string& out, std::string_view key) {
    // The empty key, and any key holding "." or "[", cannot be written dotted, so it gets
    // brackets, with the single quote preferred.
    if (!key.empty() && key.find_first_of(".[") == std::string_view::npos) {
        out += '.';
        out += key;
        return true;
    }
    char q = quotes_hold(key, '\'') ? '\'' : quotes_hold(key, '"') ? '"' : '\0';
    if (q == '\0') return false;
    out += '[';
    out += q;
    out += key;
    out += q;
    out += ']';
    return true;
}

void append_bracket_segment(std::string& out, std::string_view digits) {
    out += '[';
    out += digits;
    out += ']';
}

// Expects p to start with "/". For "/a~1b/3", the pieces unescape to "a/b" and "3", which gives
// "root.a/b[3]". A "~" followed by neither "0" nor "1" is an error naming the raw piece. "/" alone
// names the root.
platform::Result<CanonicalPath, PathSyntaxError> canonicalize_pointer(std::string_view p) {
    CanonicalPath out{"root", PathForm::JsonPointer};
    if (p == "/") return out;
    std::string_view rest = p.substr(1);
    std::string piece;
    for (;;) {
        std::size_t slash = rest.find('/');
        // An empty piece ("//x", "/a/") names the empty key.
        std::string_view raw = rest.substr(0, slash);
        piece.clear();
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '~') {
                piece += raw[i];
                continue;
            }
            char next = i + 1 < raw.size() ? raw[i + 1] : '\0';
            if (next != '0' && next != '1')
                return platform::Err{PathSyntaxError{PathSyntaxError::kPointerEscape, std::string(raw)}};
            piece += next == '0' ? '~' : '/';
            ++i;
        }
        if (!piece.empty() && all_ascii_digits(piece)) {
            append_bracket_segment(out.text, piece);
        } else if (!append_key_segment(out.text, piece)) {
            return platform::Err{PathSyntaxError{PathSyntaxError::kUnquotableKey, piece}};
        }
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    return out;
}

}  // namespace

// Forms without a note name get an empty view.
std::string_view path_form_note_name(PathForm form) {
    switch (form) {
        case PathForm::JsonPath: return "JSONPath ($)";
        case PathForm::JsonPointer: return "JSON Pointer";
        case PathForm::Lodash: return "lodash";
        default: return {};
    }
}

std::string path_syntax_error_display(const PathSyntaxError& e) {
    switch (e.code) {
        case PathSyntaxError::kEmpty: return "path is empty";
        case PathSyntaxError::kPointerEscape: return "invalid JSON Pointer escape in '" + e.text + "'";
        case PathSyntaxError::kUnclosedBracket: return "unclosed '[' in '" + e.text + "'";
        case PathSyntaxError::kUnquotableKey:
            return "key '" + e.text + "' holds both '] and \"], which no quote can hold";
    }
    return {};
}

// Dots only separate segments and are skipped. For "a.0['x.y']", the result is ".a[0]['x.y']".
// Unquoted bracket content is copied as it stands, so "[*]" stays "[*]". An unclosed bracket fails
// with the whole input.
platform::Result<std::string, PathSyntaxError> normalize_path_segments(std::string_view t) {
    std::string out;
    std::size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c == '.') {
            ++i;
        } else if (c == '[') {
            BracketSpan b = scan_bracket(t, i);
            if (b.end == std::string_view::npos)
                return platform::Err{PathSyntaxError{PathSyntaxError::kUnclosedBracket, std::string(t)}};
            // A key read between one kind of quote always fits between them again.
            if (b.quoted) {
                append_key_segment(out, b.content);
            } else {
                append_bracket_segment(out, b.content);
            }
            i = b.end;
        } else {
            std::size_t end = t.find_first_of(".[", i);
            if (end == std::string_view::npos) end = t.size();
            std::string_view run = t.substr(i, end - i);
            if (all_ascii_digits(run)) {
                append_bracket_segment(out, run);
            } else {
                out += '.';
                out += run;
            }
            i = end;
        }
    }
    return out;
}

// For example, "$.a[0]" gives "root.a[0]", and ".a" gives "root.a" with the jq text copied
// unchecked. "[0].x" gives "root[0].x". "rootx" is not the root form, so it reads as a lodash key
// and gives "root.rootx".
platform::Result<CanonicalPath, PathSyntaxError> canonicalize_path(std::string_view p) {
    if (p.empty()) return platform::Err{PathSyntaxError{PathSyntaxError::kEmpty, {}}};
    if (p.front() == '/') return canonicalize_pointer(p);
    if (p.substr(0, 4) == "root" && (p.size() == 4 || p[4] == '.' || p[4] == '['))
        return CanonicalPath{std::string(p), PathForm::Canonical};
    if (p.front() == '$' && (p.size() == 1 || p[1] == '.' || p[1] == '[')) {
        auto norm = normalize_path_segments(p.substr(1));
        if (!norm) return platform::Err{std::move(norm.error())};
        return CanonicalPath{"root" + norm.value(), PathForm::JsonPath};
    }
    if (p.front() == '.') {
        CanonicalPath out{"root", PathForm::Jq};
        if (p.size() == 1) return out;
        if (p[1] != '[') out.text += '.';
        out.text += p.substr(1);
        return out;
    }
    auto norm = normalize_path_segments(p);
    if (!norm) return platform::Err{std::move(norm.error())};
    CanonicalPath out{"root", PathForm::Lodash};
    const std::string& n = norm.value();
    if (!n.empty() && n.front() != '.' && n.front() != '[') out.text += '.';
    out.text += n;
    return out;
}

// One leading "+" is allowed, and the value is checked after each digit, so it cannot wrap. "+7"
// gives 7, and "4294967296" gives no value.
std::optional<std::uint32_t> parse_path_index(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !all_ascii_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// Expects pos < c.size(). A name runs to the next "." or "[". A quoted bracket is a Key. Digits
// under a pointer become KeyOrIndex, or Key when they exceed 32 bits. In other forms a parsable
// number, "+" allowed, becomes Index, and anything else becomes Bracket with index 0. pos moves
// past the segment only on success.
SegmentFault read_canonical_segment(std::string_view c, std::size_t& pos, PathForm form, CanonicalSegment& out) {
    if (c[pos] == '.') {
        std::size_t end = c.find_first_of(".[", pos + 1);
        if (end == std::string_view::npos) end = c.size();
        out.kind = CanonicalSegment::Kind::Name;
        out.text = c.substr(pos + 1, end - pos - 1);
        pos = end;
        return SegmentFault::None;
    }
    if (c[pos] != '[') return SegmentFault::Unexpected;
    BracketSpan b = scan_bracket(c, pos);
    if (b.end == std::string_view::npos) return SegmentFault::Unclosed;
    pos = b.end;
    out.text = b.content;
    if (b.quoted) {
        out.kind = CanonicalSegment::Kind::Key;
        return SegmentFault::None;
    }
    auto index = parse_path_index(b.content);
    // A pointer cannot say whether its digits name a member or an element.
    const bool either = form == PathForm::JsonPointer && all_ascii_digits(b.content) && !b.content.empty();
    if (either) {
        out.kind = index ? CanonicalSegment::Kind::KeyOrIndex : CanonicalSegment::Kind::Key;
    } else {
        out.kind = index ? CanonicalSegment::Kind::Index : CanonicalSegment::Kind::Bracket;
    }
    out.index = index.value_or(0);
    return SegmentFault::None;
}

}  // namespace rova_rudo

/*
 * Builds text matchers from a search term and runs them over text or over slices of one document.
 * build_text_matcher picks one of four kinds: a substring finder for case-sensitive plain text, an
 * ASCII case-folding search for case-insensitive ASCII text, a compiled user regex, or an escaped
 * regex for case-insensitive non-ASCII text. build_matchers places the result in the key and value
 * slots a query asks for. Regex matchers share a lazily built gate that is read only when the
 * input is large next to the program. DocumentMatcher keeps, for each needle it searches, the next
 * hit found ahead in a window, so later slices of the same document reuse it instead of searching
 * again.
 */
#include "rova_rudo/matcher.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "rova_rudo/byte_search.hpp"
#include "platform/utf8.hpp"

namespace rova_rudo {

namespace {

// The characters the expression syntax treats specially; everything else,
// non-ASCII included, stands for itself.
bool needs_escape(char c) {
    switch (c) {
        case '#':
        case '$':
        case '&':
        case '(':
        case ')':
        case '*':
        case '+':
        case '-':
        case '.':
        case '?':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '{':
        case '|':
        case '}':
        case '~': return true;
        default: return false;
    }
}

// A process-wide setting, read on each call of gate_for_input, so a change applies to document
// matchers built after it.
std::atomic<GateUse> g_gate_use{GateUse::BySize};

// Below this many bytes of input, asking the expression of every text
// costs less than reading its gate.
constexpr std::uint64_t kGateFromBytes = 64 << 10;
// Reading the gate takes up to some 20 ns per square of the program's size;
// asking the expression of the input costs about a nanosecond per byte. The
// gate is read for an input of at least this many bytes per square.
constexpr std::uint64_t kGateBytesPerSquare = 32;

}  // namespace

void set_regex_gate_for_tests(GateUse use) { g_gate_use.store(use, std::memory_order_relaxed); }

// Held through a shared pointer, so every copy of a TextMatcher reaches the same slot; once makes
// the first caller build the gate and makes any others wait for it.
struct TextMatcher::GateSlot {
    std::once_flag once;
    std::shared_ptr<const RegexGate> gate;
};

// Returns null for a matcher built without a slot. Otherwise the first call builds the gate from
// the program, pattern and case setting, and every later call, from any copy, returns the same
// pointer, which the slot owns.
const RegexGate* TextMatcher::gate() const {
    if (!gate_) return nullptr;
    std::call_once(gate_->once, [&] {
        gate_->gate = shared_gate(*re_, bytes_, RegexOptions{.case_insensitive = case_insensitive_});
    });
    return gate_->gate.get();
}

// Under BySize, a gate pays only for large inputs and small programs. For a program of size 100,
// the input needs at least 100 * 100 * 32 = 320000 bytes. For a program of size 10, the 64 KiB
// floor decides instead, since 10 * 10 * 32 is only 3200.
const RegexGate* TextMatcher::gate_for_input(std::uint64_t input_bytes) const {
    switch (g_gate_use.load(std::memory_order_relaxed)) {
        case GateUse::Never: return nullptr;
        case GateUse::Always: return gate();
        case GateUse::BySize: break;
    }
    if (!re_) return nullptr;
    const auto program = static_cast<std::uint64_t>(re_->ProgramSize());
    if (input_bytes < kGateFromBytes || input_bytes / kGateBytesPerSquare < program * program) return nullptr;
    return gate();
}

// The defaulted copies share the compiled program and the gate slot, so a gate built through one
// copy serves all of them.
TextMatcher::TextMatcher() = default;
TextMatcher::TextMatcher(const TextMatcher&) = default;
TextMatcher& TextMatcher::operator=(const TextMatcher&) = default;
TextMatcher::TextMatcher(TextMatcher&&) noexcept = default;
TextMatcher& TextMatcher::operator=(TextMatcher&&) noexcept = default;
TextMatcher::~TextMatcher() = default;

// Plain case-sensitive text becomes Literal, plain ASCII text becomes AsciiNoCase, a regex becomes
// UserRegex, and the rest, plain non-ASCII text without case, becomes an escaped regex.
platform::Result<TextMatcher, SearchError> build_text_matcher(std::string_view text, bool case_sensitive,
                                                              bool is_regex) {
    TextMatcher m;
    if (!is_regex && case_sensitive) {
        m.kind_ = TextMatcherKind::Literal;
        m.bytes_.assign(text);
        m.finder_ = SubstringFinder(text);
        return m;
    }
    bool ascii = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    // For "abc", first_ is 'a' and first_alt_ is 'A'; a first byte that is not a lowercase letter
    // has both fields equal.
    if (!is_regex && ascii) {
        m.kind_ = TextMatcherKind::AsciiNoCase;
        m.bytes_ = platform::ascii_lowered(text);
        if (!m.bytes_.empty()) {
            m.first_ = static_cast<std::uint8_t>(m.bytes_[0]);
            m.first_alt_ = (m.first_ >= 'a' && m.first_ <= 'z') ? static_cast<std::uint8_t>(m.first_ - 0x20) : m.first_;
        }
        m.probe_ = ascii_nocase_probe(m.bytes_);
        return m;
    }
    // A compile error returns as a SearchError; on success, bytes_ keeps the pattern as the shared
    // cache returned it.
    if (is_regex) {
        auto re = shared_regex(text, RegexOptions{.case_insensitive = !case_sensitive});
        if (!re) return platform::Err{SearchError::regex(std::move(re).error())};
        m.kind_ = TextMatcherKind::UserRegex;
        m.case_insensitive_ = !case_sensitive;
        m.bytes_ = std::move(re->pattern);
        m.re_ = std::move(re->re);
        m.gate_ = std::make_shared<TextMatcher::GateSlot>();
        return m;
    }
    {
        // The escaped characters are all ASCII, so escaping byte by byte is the
        // same as escaping character by character on UTF-8 text.
        m.kind_ = TextMatcherKind::EscapedRegex;
        // Only case-insensitive non-ASCII plain text gets here, since case-sensitive plain text
        // returned as Literal earlier. For example, "é.x" becomes "é\.x".
        m.case_insensitive_ = true;
        for (char c : text) {
            if (needs_escape(c)) m.bytes_ += '\\';
            m.bytes_ += c;
        }
    }
    const RegexOptions opt{.case_insensitive = m.case_insensitive_};
    m.re_ = shared_translated(m.bytes_, opt);
    // A program past the size limit gets the fixed kRegexTooLargeMessage rather than the library's
    // own text.
    if (!m.re_->ok()) {
        if (m.re_->error_code() == re2::RE2::ErrorPatternTooLarge)
            return platform::Err{SearchError::regex(kRegexTooLargeMessage)};
        return platform::Err{SearchError::regex(m.re_->error())};
    }
    m.gate_ = std::make_shared<TextMatcher::GateSlot>();
    return m;
}

// A term goes to the key, the value, or both. In the both case the key copies the matcher before
// the value takes it by move. Without a term, key and value build separately, an empty or absent
// one leaves its slot default-constructed, and the first build error ends the call.
platform::Result<QueryMatchers, SearchError> build_matchers(const SearchQuery& q) {
    QueryMatchers out;
    if (q.term) {
        auto m = build_text_matcher(*q.term, q.case_sensitive, q.regex);
        if (!m) return platform::Err{std::move(m).error()};
        if (q.keys_only) {
            out.key = std::move(*m);
        } else if (q.values_only) {
            out.value = std::move(*m);
        } else {
            out.key = *m;
            out.value = std::move(*m);
        }
        return out;
    }
    if (q.key && !q.key->empty()) {
        auto m = build_text_matcher(*q.key, q.case_sensitive, q.regex);
        if (!m) return platform::Err{std::move(m).error()};
        out.key = std::move(*m);
    }
    if (q.value && !q.value->empty()) {
        auto m = build_text_matcher(*q.value, q.case_sensitive, q.regex);
        if (!m) return platform::Err{std::move(m).error()};
        out.value = std::move(*m);
    }
    return out;
}

// Gives the copy freshly compiled programs, so it shares no regex program with m. Value is
// compiled first; when m's key and value shared one program, the key takes the value's new
// program, so the two still share with each other.
QueryMatchers with_own_programs(const QueryMatchers& m) {
    QueryMatchers out = m;
    std::shared_ptr<const re2::RE2> value_program;
    for (TextMatcher* t : {&out.value, &out.key}) {
        if (!t->re_) continue;
        if (t == &out.key && m.key.re_ == m.value.re_) {
            t->re_ = value_program;
            continue;
        }
        t->re_ = compile_translated(t->bytes_, RegexOptions{.case_insensitive = t->case_insensitive_});
        value_program = t->re_;
    }
    return out;
}

std::optional<std::size_t> ascii_nocase_find(const AsciiNoCaseNeedle& needle, std::string_view hay) {
    // The vectorised search filters on the first byte in either case and on
    // one more needle byte, then compares folded; the leftmost hit is the same
    // as a scan for the first byte alone would give.
    const std::size_t at = find_ascii_nocase(hay, needle.lowered, needle.probe);
    if (at == kNotFound) return std::nullopt;
    return at;
}

// A matcher of kind None matches nothing.
bool text_matcher_is_match(const TextMatcher& m, std::string_view hay) {
    switch (m.kind()) {
        case TextMatcherKind::Literal: return m.finder().find(hay) != kNotFound;
        case TextMatcherKind::AsciiNoCase: return ascii_nocase_find(m.ascii_needle(), hay).has_value();
        case TextMatcherKind::EscapedRegex:
        case TextMatcherKind::UserRegex: return m.regex()->Match(hay, 0, hay.size(), re2::RE2::UNANCHORED, nullptr, 0);
        case TextMatcherKind::None: break;
    }
    return false;
}

// Returns where the leftmost match starts in hay; for a regex, the start of the whole match from
// an unanchored search.
std::optional<std::size_t> detail::text_matcher_find_other(const TextMatcher& m, std::string_view hay) {
    switch (m.kind()) {
        case TextMatcherKind::Literal: {
            const std::size_t at = m.finder().find(hay);
            if (at == kNotFound) return std::nullopt;
            return at;
        }
        case TextMatcherKind::AsciiNoCase: return ascii_nocase_find(m.ascii_needle(), hay);
        case TextMatcherKind::EscapedRegex:
        case TextMatcherKind::UserRegex: {
            re2::StringPiece whole;
            if (!m.regex()->Match(hay, 0, hay.size(), re2::RE2::UNANCHORED, &whole, 1)) return std::nullopt;
            return static_cast<std::size_t>(whole.data() - hay.data());
        }
        case TextMatcherKind::None: break;
    }
    return std::nullopt;
}

// Stores the document's address and size so that any slice of it can be found as an offset. A
// regex matcher gets a gate chosen by the document's size, and the gate gets one look-ahead entry
// per needle plus a last one for high bytes.
DocumentMatcher::DocumentMatcher(const TextMatcher& m, std::string_view document)
    : m_(m),
      doc_start_(reinterpret_cast<std::uintptr_t>(document.data())),
      doc_size_(document.size()),
      n_(m.bytes().size()) {
    // An empty text is found at the start of every text: nothing to look ahead for.
    ahead_ = n_ > 0 && (m.kind() == TextMatcherKind::Literal || m.kind() == TextMatcherKind::AsciiNoCase);
    if (m.kind() == TextMatcherKind::UserRegex || m.kind() == TextMatcherKind::EscapedRegex) {
        gate_ = m.gate_for_input(document.size());
        if (gate_) gate_ahead_.resize(gate_->needle_count() + 1);
    }
}

// The inside test checks the size before subtracting, so the offset arithmetic cannot wrap. When
// the gate finds none of its needles and every entry's answer is known, the slice is reported as
// holding no match. A slice before text_.from, one outside the document, or any kind but the two
// plain ones gets an ordinary search.
std::size_t DocumentMatcher::find_slow(std::string_view hay) {
    const auto h = reinterpret_cast<std::uintptr_t>(hay.data());
    const std::uint64_t s = h - doc_start_;
    const bool inside = h >= doc_start_ && hay.size() <= doc_size_ && s <= doc_size_ - hay.size();
    if (!gate_ahead_.empty() && inside) {
        bool known = true;
        if (!gate_passes(s, hay.size(), known) && known) return kNotFound;
    }
    if (!ahead_ || !inside || s < text_.from) {
        const auto o = text_matcher_find(m_, hay);
        return o ? *o : kNotFound;
    }
    const std::uint64_t at = first_in(text_, s, s + hay.size() - n_, n_, [&](std::string_view w) {
        return m_.kind() == TextMatcherKind::Literal ? m_.finder().find(w)
                                                     : find_ascii_nocase(w, m_.bytes(), m_.ascii_probe());
    });
    // first_in works in document offsets; subtracting s turns the hit back into an offset within
    // hay.
    return at == kNotFound ? kNotFound : static_cast<std::size_t>(at - s);
}

// Returns true once any needle, or for the last entry one high byte, lies within [s, s + size). A
// needle longer than the slice is skipped. When an entry last searched from an offset past s, its
// cache cannot speak for this slice, so known becomes false and the caller searches normally.
bool DocumentMatcher::gate_passes(std::uint64_t s, std::size_t size, bool& known) {
    const RegexGate& g = *gate_;
    for (std::size_t i = 0; i < gate_ahead_.size(); ++i) {
        Ahead& a = gate_ahead_[i];
        if (s < a.from) {
            known = false;
            return true;
        }
        const bool high = i == g.needle_count();
        const std::size_t n = high ? 1 : g.needle(i).size();
        if (size < n) continue;
        const std::uint64_t at =
            high ? first_in(a, s, s + size - 1, 1, [](std::string_view w) { return find_high_byte(w); })
                 : first_in(a, s, s + size - n, n,
                            [&](std::string_view w) { return find_ascii_nocase(w, g.needle(i), g.probe(i)); });
        if (at != kNotFound) return true;
    }
    return false;
}

// When an entry holds no hit, next marks the start of the unsearched region; a next past last
// means no hit in range. A cached hit at or after s is reused without searching. Otherwise the
// entry searches one window at a time, from s when its old hit lies before s, else from the later
// of s and next. It records s in from.
template <typename Search>
std::uint64_t DocumentMatcher::first_in(Ahead& a, std::uint64_t s, std::uint64_t last, std::size_t n, Search search) {
    if (!a.found) {
        if (a.next > last) return kNotFound;
    } else if (a.next >= s) {
        return a.next <= last ? a.next : kNotFound;
    }
    for (;;) {
        look_ahead(a, a.found ? s : std::max(s, a.next), n, search);
        a.from = s;
        if (a.found) return a.next <= last ? a.next : kNotFound;
        if (a.next > last) return kNotFound;
    }
}

// With n = 3 and a 100000-byte document, a search at 0 reads bytes [0, 32770), which covers every
// start from 0 to 32767. Finding no hit sets next to 32768. In a window that ends at the
// document's end, next becomes doc_size, so later ranges end at once.
template <typename Search>
void DocumentMatcher::look_ahead(Ahead& a, std::uint64_t at, std::size_t n, Search search) {
    // A window small enough that the walker finds its bytes still in cache;
    // it takes every start in [at, at + kWindow).
    constexpr std::uint64_t kWindow = 32 * 1024;
    const std::uint64_t end = std::min<std::uint64_t>(doc_size_, at + kWindow + n - 1);
    const std::string_view w(reinterpret_cast<const char*>(doc_start_ + at), end - at);
    // A window shorter than the needle cannot hold it, so it counts as holding no hit.
    const std::size_t k = w.size() >= n ? search(w) : kNotFound;
    a.found = k != kNotFound;
    if (a.found) a.next = at + k;
    else a.next = end == doc_size_ ? doc_size_ : at + kWindow;
}

}  // namespace rova_rudo

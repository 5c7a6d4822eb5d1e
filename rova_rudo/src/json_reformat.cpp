#include "rova_rudo/json_value.hpp"

#include <functional>
#include <optional>
#include <string>

#include "json_strict_parser.hpp"
#include "json_text_writer.hpp"
#include "platform/pages.hpp"
#include "rova_rudo/parser.hpp"
#include "rova_rudo/record_rounds.hpp"

namespace rova_rudo {

using json_detail::JsonTextWriter;

namespace {

// A repeated key's value is written at its first position: that needs the
// whole object, so the document is built.
bool write_through_document(std::string_view text, JsonStyle style, std::string& out,
                            const std::function<void(std::string&)>& drain, const std::function<bool()>& stop) {
    auto doc = parse_json_strict(text);
    if (!doc) return false;
    write_json(doc.value(), style, out, drain, stop);
    return true;
}

// What checking a slice of a top array's elements ahead of its turn found,
// and the checker, kept for the next slice its thread takes.
struct CheckedSlice {
    explicit CheckedSlice(std::string_view text) : checker(text) {}
    JsonStrictParser checker;
    bool repeated_key = false;  // it ended at a repeated key rather than a fault
};

// The elements of the top array from the cursor (after the "[" or a comma),
// each checked as the check of the whole text checks it, and the commas
// between them; as walk_records walks records, so the first fault in
// document order is the one reported.
RecordsEnd check_elements(JsonStrictParser& p, JsonCursor& c, std::uint32_t& j, std::uint64_t until,
                          bool& repeated_key) {
    for (;;) {
        std::size_t pos = c.pos;
        if (const auto r = p.check_value(pos, 1); r != JsonStrictParser::Check::Valid) {
            repeated_key = r == JsonStrictParser::Check::RepeatedKey;
            return RecordsEnd::Error;
        }
        c.pos = pos;
        skip_whitespace(c);
        if (c.at_end()) return RecordsEnd::Error;
        if (c.peek() == ']') return RecordsEnd::End;
        if (c.peek() != ',') return RecordsEnd::Error;
        ++c.pos;
        ++j;
        if (c.pos >= until) return RecordsEnd::Until;
    }
}

// The text a slice of checked elements was written into ahead of its turn,
// the writer's buffer, and a checker for a slice that may begin inside a
// string, all kept for the next slice its thread takes.
struct WrittenSlice {
    std::string text;
    JsonTextWriter::Buffer buffer;
    std::optional<CheckedSlice> check;
};

// Whether every place where `lead` (as array_element_lead gives it) follows
// a comma in valid JSON starts an element of some array, so that writing
// from there reads valid elements. Outside a string it does, for any lead
// but a string's: after a comma an object member would start with a quote.
// Inside a string a line feed, a carriage return or a tab never stands raw,
// so an array's lead that holds one is never met there. An object's lead
// could be: the first quote of the lead would close the string, and what
// follows it in the lead must then go on from a closed string: a lead whose
// first key starts with anything else (as `{"id":` does) cannot be met
// there.
bool lead_starts_only_elements(std::string_view lead) {
    if (lead[0] == '[') return lead.find_first_of("\n\r\t") != std::string_view::npos;
    if (lead[0] != '{') return false;
    std::size_t i = 1;  // past the "{"
    while (i < lead.size() && is_json_whitespace(static_cast<std::uint8_t>(lead[i]))) ++i;
    if (i + 1 >= lead.size() || lead[i] != '"') return false;
    const auto after = static_cast<std::uint8_t>(lead[i + 1]);
    return !is_json_whitespace(after) && after != '"' && after != ',' && after != ':' && after != '}' && after != ']';
}

// The checked elements of an array from the cursor (after its "[" or a
// comma), each with the separator before it; the cursor ends at the "]"
// (End) or after a comma (Until).
RecordsEnd write_elements(JsonTextWriter& w, JsonCursor& c, std::uint32_t& j, std::uint64_t until, bool first) {
    for (;;) {
        std::size_t pos = c.pos;
        if (!w.element(pos, first)) return RecordsEnd::Stopped;
        c.pos = pos;
        first = false;
        skip_whitespace(c);
        if (c.peek() == ']') return RecordsEnd::End;
        ++c.pos;  // the comma
        ++j;
        if (c.pos >= until) return RecordsEnd::Until;
    }
}

}  // namespace

bool reformat_json(std::string_view text, JsonStyle style, std::string& out,
                   const std::function<void(std::string&)>& drain, const std::function<bool()>& stop) {
    JsonStrictParser checker(text);
    switch (checker.check()) {
        case JsonStrictParser::Check::Invalid: return false;
        case JsonStrictParser::Check::RepeatedKey: return write_through_document(text, style, out, drain, stop);
        case JsonStrictParser::Check::Valid: break;
    }
    JsonTextWriter w(text, style, out, drain, stop);
    w.run();
    return true;
}

namespace {

// Below this a map's pages are left to fault in as the text is read.
constexpr std::size_t kPopulateFrom = std::size_t{1} << 20;

// For a text worth walking in slices of about `slice` bytes that is one
// array of records: that array.
std::optional<RecordArray> sliced_array(std::string_view text, unsigned threads, std::size_t slice) {
    JsonCursor c(text);
    skip_whitespace(c);
    return find_record_array(text, c.pos, threads, slice);
}

// The text read whole in turn: the pages of a large map are mapped at once
// from several threads, as one fault per page taken in turn costs more here
// than the reading does.
void populate_for_turn(std::string_view text, const void* file_map) {
    if (file_map && text.size() >= kPopulateFrom) platform::populate_read_pages(text.data(), text.size());
}

// The check of an array that sliced_array gave, in slices of
// about `check_slice` bytes: Valid when the whole text is strict JSON,
// RepeatedKey when the check stopped at a repeated key.
JsonStrictParser::Check check_in_slices(std::string_view text, const RecordArray& array, unsigned threads,
                                        std::size_t check_slice, const void* file_map) {
    JsonStrictParser checker(text);
    bool repeated_key = false;
    std::uint32_t j = 0;
    ParseError error;
    JsonCursor c(text);
    const RecordsEnd how = walk_in_slices<CheckedSlice>(
        text, &array, threads, check_slice, file_map,  // read again by the writing, from the page cache
        c, j, error,
        [&](JsonCursor& cur, std::uint32_t& r, std::uint64_t until, ParseError&) {
            return check_elements(checker, cur, r, until, repeated_key);
        },
        [&](HeldSlice<CheckedSlice>& s, unsigned, JsonCursor& sc, std::uint64_t until) {
            CheckedSlice& held = s.held ? *s.held : s.held.emplace(text);
            held.repeated_key = false;
            return check_elements(held.checker, sc, s.records, until, held.repeated_key);
        },
        NoSettle{},
        [&](const CheckedSlice& held, std::uint32_t) {
            repeated_key = held.repeated_key;
            return false;
        });
    if (how == RecordsEnd::Error)
        return repeated_key ? JsonStrictParser::Check::RepeatedKey : JsonStrictParser::Check::Invalid;
    skip_whitespace(c);
    return c.at_end() ? JsonStrictParser::Check::Valid : JsonStrictParser::Check::Invalid;
}

}  // namespace

bool check_json_given(std::string_view text, unsigned threads, std::size_t check_slice, const void* file_map) {
    const std::optional<RecordArray> array = sliced_array(text, threads, check_slice);
    if (!array) {
        populate_for_turn(text, file_map);
        return JsonStrictParser(text).check() == JsonStrictParser::Check::Valid;
    }
    return check_in_slices(text, *array, threads, check_slice, file_map) == JsonStrictParser::Check::Valid;
}

bool reformat_json_given(std::string_view text, JsonStyle style, std::string& out,
                         const std::function<void(std::string&)>& drain, const std::function<bool()>& stop,
                         unsigned threads, std::size_t check_slice, std::size_t write_slice, const void* file_map) {
    const std::optional<RecordArray> array = sliced_array(text, threads, write_slice);
    if (!array) {
        populate_for_turn(text, file_map);
        return reformat_json(text, style, out, drain, stop);
    }

    // Checked first, in slices, and nothing written until the whole text is
    // known good: a fault late in it still leaves `out` as it was.
    switch (check_in_slices(text, *array, threads, check_slice, file_map)) {
        case JsonStrictParser::Check::Invalid: return false;
        case JsonStrictParser::Check::RepeatedKey: return write_through_document(text, style, out, drain, stop);
        case JsonStrictParser::Check::Valid: break;
    }

    // Then written in slices: the walk in turn straight to `out` and the
    // drain, the slices ahead into text of their own, handed on in document
    // order. A slice that begins at an element of a deeper array writes
    // that array's elements (the text is valid) and does not count. The
    // writer reads only valid elements: a slice that may begin elsewhere
    // (inside a string, at an object's key) is checked from there first,
    // and given up where the check fails.
    const bool check_first = !lead_starts_only_elements(array->lead);
    JsonTextWriter w(text, style, out, drain, stop);
    w.begin_elements(true);
    // A slice's text past this (records far larger than their slice) is
    // given up, and the rest is written in turn.
    const std::size_t held_cap = 4 * write_slice;
    const std::function<void(std::string&)> keep = [](std::string&) {};
    std::uint32_t j = 0;
    ParseError error;
    JsonCursor c(text);
    const RecordsEnd how = walk_in_slices<WrittenSlice>(
        text, &*array, threads, write_slice, file_map,  // a slice's text is a copy
        c, j, error,
        [&](JsonCursor& cur, std::uint32_t& r, std::uint64_t until, ParseError&) {
            const RecordsEnd e = write_elements(w, cur, r, until, r == 0);
            // What the walk in turn wrote goes before the slices ahead.
            if (e == RecordsEnd::Until && !w.hand_over(true)) return RecordsEnd::Stopped;
            return e;
        },
        [&](HeldSlice<WrittenSlice>& s, unsigned, JsonCursor& sc, std::uint64_t until) {
            WrittenSlice& held = s.held ? *s.held : s.held.emplace();
            if (held.text.capacity() < held_cap) held.text.reserve(held_cap);
            held.text.clear();
            if (check_first) {
                CheckedSlice& check = held.check ? *held.check : held.check.emplace(text);
                JsonCursor cc = sc;
                std::uint32_t records = 0;
                if (check_elements(check.checker, cc, records, until, check.repeated_key) == RecordsEnd::Error) {
                    s.failed = true;
                    return RecordsEnd::Error;
                }
            }
            const std::function<bool()> full = [&] { return held.text.size() > held_cap; };
            JsonTextWriter hw(text, style, held.text, keep, full, held.buffer);
            hw.begin_elements(false);
            const RecordsEnd e = write_elements(hw, sc, s.records, until, false);
            if (e == RecordsEnd::Stopped) s.failed = true;
            else hw.hand_over(false);
            return e;
        },
        NoSettle{},
        [&](WrittenSlice& held, std::uint32_t) {
            if (!drain || !out.empty()) {
                out += held.text;
                return false;
            }
            // Drained as it stands, without a copy into `out`.
            out.swap(held.text);
            drain(out);
            out.swap(held.text);
            return stop && stop();
        });
    if (how == RecordsEnd::End) {
        w.end_elements();
        w.hand_over(false);
    }
    return true;
}

}  // namespace rova_rudo

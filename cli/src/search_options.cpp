/*
 * Turns the search command's argument words into SearchOptions. parse_search_args looks each word
 * up in one flag table by long or short name, applies flags in command-line order and collects the
 * rest as positionals. It then splits those into term and files and checks the finished options
 * for conflicts, so a bad flag value is reported before any positional or combination error.
 * parse_byte_count trims Unicode white space and accepts a K, M or G suffix, and
 * search_flag_takes_value tells a caller whether a bare flag word consumes the next word.
 */
#include "cli/search_options.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "cli/file_arg.hpp"
#include "platform/utf8.hpp"

namespace cli {

namespace {

using rova_rudo::EmitMode;
using rova_rudo::TypeFilter;

// Length in bytes of a Unicode White_Space character at the start of `s`, or 0.
std::size_t white_space_at(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    // ASCII space and the controls tab through carriage return (0x09 to 0x0D) are one byte each.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // U+0085 and U+00A0 are the two-byte sequences C2 85 and C2 A0.
    if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        // cp is assembled before the byte pattern is checked and is used only once that check
        // passes; E3 80 80 gives 0x3000, so 3 is returned.
        std::uint32_t cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        if ((c & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80 &&
            (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
             cp == 0x205F || cp == 0x3000))
            return 3;
    }
    return 0;
}

std::string_view trim_white_space(std::string_view s) {
    while (std::size_t n = white_space_at(s)) s.remove_prefix(n);
    // From the end: try the three possible character lengths.
    for (bool again = true; again && !s.empty();) {
        again = false;
        for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
            // The result must equal n so the whole suffix is one character: for the suffix " x"
            // white_space_at gives 1, not 2, and nothing is removed.
            if (white_space_at(s.substr(s.size() - n)) == n) {
                s.remove_suffix(n);
                again = true;
                break;
            }
        }
    }
    return s;
}

enum class Flag {
    Regex,
    CaseSensitive,
    KeysOnly,
    ValuesOnly,
    Key,
    Value,
    AllTypes,
    Type,
    Path,
    Where,
    Exists,
    Missing,
    Emit,
    Limit,
    MaxResults,
    First,
    Count,
    MaxValueBytes,
    MaxOutput,
    Ai,
    Envelope,
    Raw,
    Format,
    Color,
    NoColor,
    Ndjson,
    Help,
};

struct FlagInfo {
    std::string_view long_name;
    std::string_view short_name;
    bool takes_value;
    Flag flag;
};

// find_flag scans these entries in order; an empty short name means the flag has no short form,
// and "--ndjson" and "--jsonl-in" both map to Flag::Ndjson.
constexpr std::array<FlagInfo, 28> kFlags{{
    {"--regex", "-r", false, Flag::Regex},
    {"--case-sensitive", "-S", false, Flag::CaseSensitive},
    {"--keys-only", "", false, Flag::KeysOnly},
    {"--values-only", "", false, Flag::ValuesOnly},
    {"--key", "", true, Flag::Key},
    {"--value", "", true, Flag::Value},
    {"--all-types", "", false, Flag::AllTypes},
    {"--type", "-t", true, Flag::Type},
    {"--path", "-p", true, Flag::Path},
    {"--where", "-e", true, Flag::Where},
    {"--exists", "", true, Flag::Exists},
    {"--missing", "", true, Flag::Missing},
    {"--emit", "", true, Flag::Emit},
    {"--limit", "-n", true, Flag::Limit},
    {"--max-results", "", true, Flag::MaxResults},
    {"--first", "-1", false, Flag::First},
    {"--count", "-c", false, Flag::Count},
    {"--max-value-bytes", "", true, Flag::MaxValueBytes},
    {"--max-output", "", true, Flag::MaxOutput},
    {"--ai", "", false, Flag::Ai},
    {"--envelope", "", false, Flag::Envelope},
    {"--raw", "", false, Flag::Raw},
    {"--format", "-f", true, Flag::Format},
    {"--color", "", true, Flag::Color},
    {"--no-color", "", false, Flag::NoColor},
    {"--ndjson", "", false, Flag::Ndjson},
    {"--jsonl-in", "", false, Flag::Ndjson},
    {"--help", "-h", false, Flag::Help},
}};

const FlagInfo* find_flag(std::string_view name) {
    for (const FlagInfo& f : kFlags)
        if (name == f.long_name || (!f.short_name.empty() && name == f.short_name)) return &f;
    return nullptr;
}

platform::Result<TypeFilter, std::string> parse_type(const std::string& v) {
    // Kind names are compared lowercased, so "STR" is accepted; an unknown kind is echoed
    // lowercased, while the object/array message keeps the value as given.
    std::string l = platform::ascii_lowered(v);
    if (l == "str" || l == "string") return TypeFilter::String;
    if (l == "num" || l == "number") return TypeFilter::Number;
    if (l == "bool" || l == "boolean") return TypeFilter::Boolean;
    if (l == "null") return TypeFilter::Null;
    if (l == "array" || l == "object")
        return platform::Err{"--type " + v +
                             ": object/array filters are not supported yet (use --emit object instead)"};
    return platform::Err{"--type: unknown kind '" + l + "' (expected: string|number|boolean|null)"};
}

platform::Result<EmitMode, std::string> parse_emit(const std::string& v) {
    // Unlike --type, the emit, format and color values are case-sensitive: "Value" is an unknown
    // mode.
    if (v == "path") return EmitMode::Path;
    if (v == "value") return EmitMode::Value;
    if (v == "assignment") return EmitMode::Assignment;
    if (v == "object") return EmitMode::Object;
    if (v == "parent") return EmitMode::Parent;
    return platform::Err{"--emit: unknown mode '" + v + "'"};
}

platform::Result<OutputFormat, std::string> parse_format(const std::string& v) {
    if (v == "plain") return OutputFormat::Plain;
    if (v == "jsonl") return OutputFormat::JsonLines;
    if (v == "json") return OutputFormat::Json;
    return platform::Err{"--format: unknown value '" + v + "'"};
}

platform::Result<ColorMode, std::string> parse_color(const std::string& v) {
    if (v == "auto") return ColorMode::Auto;
    if (v == "always") return ColorMode::Always;
    if (v == "never") return ColorMode::Never;
    return platform::Err{"--color: unknown value '" + v + "'"};
}

platform::Result<std::uint64_t, std::string> count_for(std::string_view prefix, const std::string& v) {
    if (auto n = parse_count(v)) return *n;
    return platform::Err{std::string(prefix) + ": '" + v + "' is not a non-negative integer"};
}

// Applies one flag; `v` is its value for flags that take one.
platform::Result<platform::Unit, std::string> apply(SearchOptions& o, Flag f, const std::string& v) {
    // Flags apply in command-line order and later ones overwrite earlier: "--first --limit 5"
    // leaves a limit of 5, "--limit 5 --first" leaves 1.
    switch (f) {
        case Flag::Regex: o.regex = true; break;
        case Flag::CaseSensitive: o.case_sensitive = true; break;
        case Flag::KeysOnly: o.keys_only = true; break;
        case Flag::ValuesOnly: o.values_only = true; break;
        case Flag::Key: o.key = v; break;
        case Flag::Value: o.value = v; break;
        case Flag::AllTypes: o.all_types = true; break;
        case Flag::Type: {
            auto t = parse_type(v);
            if (!t) return platform::Err{std::move(t.error())};
            o.type_filter = *t;
            break;
        }
        case Flag::Path: o.path = v; break;
        case Flag::Where: o.where = v; break;
        case Flag::Exists: o.exists = v; break;
        case Flag::Missing: o.missing = v; break;
        case Flag::Emit: {
            auto e = parse_emit(v);
            if (!e) return platform::Err{std::move(e.error())};
            o.emit = *e;
            break;
        }
        // --limit and --max-results both set o.limit and differ only in the flag named by an
        // error.
        case Flag::Limit:
        case Flag::MaxResults:
        case Flag::MaxValueBytes: {
            std::string_view prefix = f == Flag::Limit        ? "--limit"
                                      : f == Flag::MaxResults ? "--max-results"
                                                              : "--max-value-bytes";
            auto n = count_for(prefix, v);
            if (!n) return platform::Err{std::move(n.error())};
            (f == Flag::MaxValueBytes ? o.max_value_bytes : o.limit) = *n;
            break;
        }
        case Flag::First: o.limit = 1; break;
        case Flag::Count: o.count = true; break;
        // Only --max-output goes through parse_byte_count, so it alone accepts a size suffix such
        // as "2M".
        case Flag::MaxOutput: {
            auto n = parse_byte_count(v);
            if (!n) return platform::Err{std::move(n.error())};
            o.max_output = *n;
            break;
        }
        // --ai fills only what is still unset when it is read: plain format becomes JSON Lines,
        // max_output 1048576, max_value_bytes 256; a later --format or --max-output still
        // overrides it.
        case Flag::Ai:
            if (o.format == OutputFormat::Plain) o.format = OutputFormat::JsonLines;
            o.envelope = true;
            if (!o.max_output) o.max_output = 1048576;
            if (!o.max_value_bytes) o.max_value_bytes = 256;
            break;
        case Flag::Envelope: o.envelope = true; break;
        case Flag::Raw: o.raw = true; break;
        case Flag::Format: {
            auto fm = parse_format(v);
            if (!fm) return platform::Err{std::move(fm.error())};
            o.format = *fm;
            break;
        }
        case Flag::Color: {
            auto c = parse_color(v);
            if (!c) return platform::Err{std::move(c.error())};
            o.color = *c;
            break;
        }
        case Flag::NoColor: o.color = ColorMode::Never; break;
        case Flag::Ndjson: o.jsonl_in = true; break;
        case Flag::Help: break;
    }
    return platform::Unit{};
}

platform::Result<platform::Unit, std::string> assign_positionals(SearchOptions& o, const std::vector<std::string>& pos,
                                                                 FirstPositional first) {
    const bool kv = o.key || o.value;
    const bool presence = o.exists || o.missing;
    // Only these select matches without a term; --emit and the output flags
    // do not, and --regex and `find` always have one.
    const bool selects_without_term = o.where || o.type_filter != TypeFilter::None || o.path;
    // The first positional is read as a term when the caller asks for that, with --regex, or when
    // no --where, --type or --path can select matches alone.
    const bool term_first = first == FirstPositional::Term || o.regex || !selects_without_term;
    // Every argument from `first_file` on is a file, as a shell lists the
    // names a glob expanded to.
    auto take_files = [&](std::size_t first_file) {
        if (first_file < pos.size()) o.file = pos[first_file];
        for (std::size_t i = first_file + 1; i < pos.size(); ++i) o.more_files.push_back(pos[i]);
    };
    if (kv || presence) {
        // Presence tests one document; a key/value search takes several files,
        // but a first argument that does not look like one is a stray term.
        if (pos.size() >= 2 && (presence || !looks_like_file_arg(pos[0])))
            return platform::Err{"unexpected positional argument '" + pos[1] +
                                 "' (--key/--value/--exists/--missing take no <term>)"};
        take_files(0);
    } else if (!term_first && !pos.empty() && std::all_of(pos.begin(), pos.end(), looks_like_file_arg)) {
        // A query that needs no term: arguments that all look like files are
        // all files.
        take_files(0);
    } else {
        // A message from argument_order_hint is returned as the error before any term or file is
        // set.
        if (auto hint = argument_order_hint("search", pos, "pattern")) return platform::Err{std::move(*hint)};
        if (pos.size() >= 1) o.term = pos[0];
        take_files(1);
    }
    // No file positional means standard input, written as "-".
    if (!o.file) o.file = "-";
    return platform::Unit{};
}

// Returns the first conflict in the order checked, or nullopt when the options fit together.
std::optional<std::string> check_combinations(const SearchOptions& o) {
    const bool kv = o.key || o.value;
    const bool presence = o.exists || o.missing;
    // Here --emit other than path counts as a query, so "--emit value" alone passes the
    // missing-term check, though assign_positionals still takes a term first for it.
    const bool other_query = o.where || o.type_filter != TypeFilter::None || o.path || o.emit != EmitMode::Path;
    if (o.keys_only && o.values_only) return "--keys-only and --values-only are mutually exclusive";
    if (kv && (o.keys_only || o.values_only)) return "--keys-only/--values-only cannot be combined with --key/--value";
    if (o.exists && o.missing) return "--exists and --missing are mutually exclusive";
    if (presence && (o.term || kv || o.where || o.path))
        return "--exists/--missing cannot be combined with <term>, --key/--value, --where, or --path";
    if (!presence && !o.term && !kv && !other_query)
        return "missing search term (provide <term>, --key/--value, --type, --where, --path, --emit, --exists, or "
               "--missing)";
    return std::nullopt;
}

}  // namespace

// The word is looked up whole, without split_flag_word, so only a bare flag name such as "-n" can
// give true.
bool search_flag_takes_value(std::string_view arg) {
    const FlagInfo* f = find_flag(arg);
    return f != nullptr && f->takes_value;
}

platform::Result<std::uint64_t, std::string> parse_byte_count(std::string_view text) {
    std::string_view t = trim_white_space(text);
    if (t.empty()) return platform::Err{std::string("empty byte count")};
    std::uint64_t mult = 1;
    std::string_view digits = t;
    // Only the last character can be a suffix: "4k" is 4 * 1024 = 4096 and "1G" is 1073741824; any
    // other last character leaves the whole text to parse_count.
    switch (t.back()) {
        case 'K':
        case 'k': mult = 1024; break;
        case 'M':
        case 'm': mult = 1048576; break;
        case 'G':
        case 'g': mult = 1073741824; break;
        default: break;
    }
    if (mult != 1) digits.remove_suffix(1);
    auto n = parse_count(digits);
    if (!n) return platform::Err{"invalid byte count '" + std::string(t) + "'"};
    // The bound is checked before multiplying so the product cannot wrap: with K, any count above
    // UINT64_MAX / 1024 is rejected.
    if (*n > UINT64_MAX / mult) return platform::Err{"byte count '" + std::string(t) + "' overflows usize"};
    return *n * mult;
}

platform::Result<ParsedSearchArgs, std::string> parse_search_args(std::span<const std::string> args,
                                                                  FirstPositional first) {
    ParsedSearchArgs out;
    SearchOptions& o = out.options;
    std::vector<std::string> positionals;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto [name, inline_value] = split_flag_word(arg);
        // A name of at most one character, such as "-" for standard input, is always a positional.
        if (name.size() <= 1) {
            positionals.push_back(arg);
            continue;
        }
        // The table is searched before the dash test, so "-1" is the --first flag, not a number.
        if (const FlagInfo* f = find_flag(name)) {
            // Help returns at once: positionals are not assigned and combinations are not checked.
            if (f->flag == Flag::Help) {
                out.help = true;
                return out;
            }
            std::string value;
            if (f->takes_value) {
                if (inline_value) {
                    value = std::string(*inline_value);
                } else if (i + 1 < args.size()) {
                    value = args[++i];
                } else {
                    return platform::Err{std::string(f->long_name) + " requires a value"};
                }
            }
            auto r = apply(o, f->flag, value);
            if (!r) return platform::Err{std::move(r.error())};
            continue;
        }
        if (name[0] == '-') {
            // "-1…" that is not the flag itself reads as a negative number.
            if (name[1] == '1') {
                positionals.push_back(arg);
                continue;
            }
            return platform::Err{"unknown flag '" + std::string(name) + "'"};
        }
        positionals.push_back(arg);
    }
    // Positionals are assigned only after every flag is applied, so flags may come anywhere among
    // them, and --key/--value/--exists/--missing affect how they are split.
    if (auto r = assign_positionals(o, positionals, first); !r) return platform::Err{std::move(r.error())};
    if (auto msg = check_combinations(o)) return platform::Err{std::move(*msg)};
    return out;
}

}  // namespace cli

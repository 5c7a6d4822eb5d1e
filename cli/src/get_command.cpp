// `qm get [--minify] <path> [<file>]`: prints the value one path names.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "cli/diagnostics.hpp"
#include "cli/emitter.hpp"
#include "cli/file_arg.hpp"
#include "cli/help.hpp"
#include "cli/input.hpp"
#include "cli/schema_flags.hpp"
#include "platform/fault.hpp"
#include "platform/pages.hpp"
#include "platform/system.hpp"
#include "rova_rudo/get.hpp"
#include "rova_rudo/json_value.hpp"
#include "rova_rudo/path_canonical.hpp"

namespace cli {

namespace {

// A path that cannot be read is a usage error; one that names nothing in the
// document is "not found"; a document that cannot be read is a runtime error.
int exit_code_for(const rova_rudo::GetError& e) {
    using Kind = rova_rudo::GetError::Kind;
    switch (e.kind) {
        case Kind::EmptyPath:
        case Kind::BadStart:
        case Kind::MalformedSegment: return 2;
        case Kind::KeyNotFound:
        case Kind::IndexOutOfBounds:
        case Kind::TypeMismatch: return 4;
        case Kind::Parse: return 3;
    }
    return 3;
}

// Looks the path up in `document` and prints the value; returns the exit code.
// `input`, when given, holds `document` (read from `file`) and is asked
// whether its bytes held before a lookup failure or the end is reported: a
// file written meanwhile fails with that alone.
int run_get(std::string_view document, const std::string& path, bool minify, const InputBuffer* input = nullptr,
            const std::string& file = "") {
    auto held = [&] { return !input || input_held("get", file, *input); };
    const void* file_map = input ? input->file_map() : nullptr;
    auto canonical = rova_rudo::canonicalize_path(path);
    if (!canonical) {
        write_error("get", "invalid path '" + path + "': " + rova_rudo::path_syntax_error_display(canonical.error()));
        return 2;
    }
    const rova_rudo::CanonicalPath& cp = canonical.value();
    std::string_view form_name = rova_rudo::path_form_note_name(cp.form);
    if (!form_name.empty())
        write_error("get", "coerced " + std::string(form_name) + " path '" + path + "' to canonical '" + cp.text + "'");

    auto found = rova_rudo::get_value_at_path(document, cp.text, cp.form);
    if (!found) {
        // A path that cannot be read is wrong whatever the bytes.
        const int code = exit_code_for(found.error());
        if (code != 2 && !held()) return 3;
        write_error("get", rova_rudo::get_error_display(found.error()));
        return code;
    }
    const rova_rudo::ValueSpan& v = found.value();
    auto threads = [] { return platform::slice_thread_count(); };
    constexpr std::size_t kCheckSlice = std::size_t{8} << 20;
    // The whole document comes back from the lookup unread: a syntax fault
    // in it is a parse error, as one that the lookup meets is. Called before
    // anything is written.
    auto broken = [&] {
        if (!v.unread) return false;
        const auto fault = rova_rudo::value_syntax_error(document, v);
        // Bytes of two versions of a changed file: only the change is said.
        if (fault && held()) write_error("get", rova_rudo::parse_error_display(*fault));
        return fault.has_value();
    };

    using rova_rudo::GetValueKind;
    const bool raw = v.kind == GetValueKind::Null || v.kind == GetValueKind::Boolean || v.kind == GetValueKind::Number;
    // Strict JSON needs no second look, and the strict check runs on several
    // threads: the walkers' syntax is read only where it says no.
    if (minify && v.unread && !rova_rudo::check_json_given(v.text(), threads(), kCheckSlice, file_map) && broken())
        return 3;
    if (!minify && raw && broken()) return 3;

    BufferedWriter out(1);
    if (minify) {
        // A mapped value's pages are given back every few MiB as the runs
        // written pass them (a run is a MiB at most): what the writing has
        // passed stops counting as the process's memory.
        constexpr std::size_t kGiveBackEvery = std::size_t{8} << 20;
        const char* passed = v.text().data();  // what is before it has been given back
        for_each_minified_run(v.text(), [&](std::string_view run) {
            out.write(run);
            const char* end = run.data() + run.size();
            if (file_map && static_cast<std::size_t>(end - passed) >= kGiveBackEvery) {
                platform::release_read_pages(passed, static_cast<std::size_t>(end - passed));
                passed = end;
            }
        });
        out.put('\n');
        out.flush();
        return held() ? 0 : 3;
    }
    bool written = false;
    if (!raw) {
        // Values the strict reader rejects that the lookup reads through
        // (too deep, or content it never examines, such as 01 or a bad
        // escape) are printed as they stand; nothing is written on a false.
        std::string buf;
        // A large array of records is checked and written on several
        // threads: checked in slices of 8 MiB, written in slices of 256 KiB,
        // as the written text of each slice is held until the slices before
        // it are out. A mapped value's pages are mapped at once, or given
        // back as the slices pass them.
        written = rova_rudo::reformat_json_given(
            v.text(), rova_rudo::JsonStyle::Pretty, buf,
            [&](std::string& chunk) {
                out.write(chunk);
                chunk.clear();
            },
            [&] { return out.failed(); }, threads(), kCheckSlice, std::size_t{1} << 18, file_map);
        if (!written && broken()) return 3;
        out.write(buf);
    }
    if (!written) out.write(v.text());
    out.put('\n');
    out.flush();
    return held() ? 0 : 3;
}

// What the argument scan collects.
struct GetArgs {
    std::string file;  // "-" for standard input
    std::string path;  // as typed
    bool minify = false;
};

// The scan: a usage error message, or the arguments; nullopt after -h/--help
// (the usage has been written).
std::optional<platform::Result<GetArgs, std::string>> parse_get_args(Args args) {
    std::vector<std::string> positionals;
    positionals.reserve(2);
    GetArgs out;
    for (const std::string& a : args) {
        if (a == "--minify") {
            out.minify = true;
        } else if (a == "--help" || a == "-h") {
            print_usage_to_stderr();
            return std::nullopt;
        } else if (a.size() <= 1 || !a.starts_with("--")) {
            positionals.push_back(a);
        } else {
            return platform::Err{"unknown flag '" + a + "'"};
        }
    }
    if (positionals.size() > 2) return platform::Err{"unexpected positional argument '" + positionals[2] + "'"};
    if (auto hint = argument_order_hint("get", positionals, "path")) return platform::Err{std::move(*hint)};
    if (positionals.empty()) return platform::Err{std::string("missing <path> argument")};
    out.path = positionals[0];
    out.file = positionals.size() > 1 ? positionals[1] : "-";
    return out;
}

}  // namespace

int run_get_command(Args args) {
    auto parsed = parse_get_args(args);
    if (!parsed) return 0;
    if (!parsed->ok()) {
        write_error("get", parsed->error());
        return 2;
    }
    const GetArgs& a = parsed->value();
    if (a.file == "-") {
        auto in = read_stdin_all();
        if (!in) {
            write_error("get", "stdin", in.error().message());
            return 3;
        }
        return run_get(in.value().text(), a.path, a.minify);
    }
    auto in = open_mapped_file(a.file);
    if (!in) {
        write_error("get", a.file, in.error().message());
        return 3;
    }
    platform::name_input_for_faults("get", a.file);
    return run_get(in.value().text(), a.path, a.minify, &in.value(), a.file);
}

}  // namespace cli

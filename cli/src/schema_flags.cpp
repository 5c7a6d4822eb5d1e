/*
 * Reads the schema command's argument words into SchemaCommandOptions and gives commands helpers
 * for their input: loading it from a file or standard input, warning that a path cap was reached,
 * and asking a buffer after use whether its bytes held. Each failure is written through
 * write_error under the command's name before the helper returns its failed result.
 */
#include "cli/schema_flags.hpp"
#include "cli/diagnostics.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/help.hpp"
#include "platform/fault.hpp"

namespace cli {

using platform::Err;

platform::Result<SchemaCommandOptions, std::string> parse_schema_flags(Args args) {
    SchemaCommandOptions opts;
    std::optional<std::string> file;
    std::optional<std::string> extra;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto [name, inline_value] = split_flag_word(arg);
        // Help prints and returns at once, so words after it, even invalid ones, are never
        // checked.
        if (name == "-h" || name == "--help") {
            print_topic_help(SCHEMA_HELP);
            opts.help = true;
            return opts;
        }
        if (name == "--format" || name == "--examples" || name == "--max-paths") {
            std::string_view value;
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < args.size()) {
                // The next word is taken even when it looks like a flag: "--format --paths-only"
                // fails as an unknown format value.
                value = args[++i];
            } else {
                return Err{std::string(name) + " requires a value"};
            }
            if (name == "--format") {
                if (value == "text") {
                    opts.format = SchemaFormat::Text;
                } else if (value == "jsonl") {
                    opts.format = SchemaFormat::JsonLines;
                } else if (value == "json") {
                    opts.format = SchemaFormat::Json;
                } else {
                    return Err{"--format: unknown value '" + std::string(value) + "'"};
                }
                continue;
            }
            const auto n = parse_count(value);
            if (!n) return Err{std::string(name) + ": '" + std::string(value) + "' is not a non-negative integer"};
            (name == "--examples" ? opts.examples : opts.max_paths) = *n;
            continue;
        }
        if (name == "--paths-only") {
            opts.paths_only = true;
            continue;
        }
        if (name == "--no-collapse") {
            opts.no_collapse = true;
            continue;
        }
        // Only a word starting with "--" is an unknown flag; a single-dash word such as "-x" is
        // taken as a positional.
        if (arg.size() >= 2 && arg.compare(0, 2, "--") == 0) return Err{"unknown flag '" + arg + "'"};
        // The first positional is the file and the second is kept only to be reported after the
        // scan; with "a b c" the error names 'b' and 'c' is ignored.
        if (!file) {
            file = arg;
        } else if (!extra) {
            extra = arg;
        }
    }
    if (extra) return Err{"unexpected positional argument '" + *extra + "'"};
    if (file) opts.file = *file;
    return opts;
}

std::optional<InputBuffer> load_command_input(std::string_view command, const std::string& file) {
    if (file == "-") {
        auto bytes = read_stdin_all();
        if (bytes) return InputBuffer(std::move(bytes.value()));
        // Standard input is reported under the name "stdin", and only a mapped file is named for
        // fault reports.
        write_error(command, "stdin", bytes.error().message());
    } else {
        auto buf = open_mapped_file(file);
        if (buf) {
            platform::name_input_for_faults(command, file);
            return std::move(*buf);
        }
        write_error(command, file, buf.error().message());
    }
    return std::nullopt;
}

void write_max_paths_warning(std::string_view command, std::uint64_t max_paths) {
    write_error(command, "WARNING \xE2\x80\x94 exceeded max-paths (" + std::to_string(max_paths) +
                             "); output may be truncated. Use --max-paths to raise the cap.");
}

bool input_held(std::string_view command, const std::string& file, const InputBuffer& input) {
    const char* why = input.failure_after_use();
    if (!why) return true;
    write_error(command, file, why);
    return false;
}

}  // namespace cli

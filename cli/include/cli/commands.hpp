// The subcommand handlers the dispatcher routes to. Each takes the arguments
// after the subcommand word and returns the process exit code.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace cli {

using Args = std::span<const std::string>;

// How search reads its first positional argument: as the term, or as a file
// too when the query needs no term and every argument looks like a file
// (`find` always has a term: the value it looks for).
enum class FirstPositional : std::uint8_t { TermOrFile, Term };

[[nodiscard]] int run_search_command(Args args, FirstPositional first = FirstPositional::TermOrFile);
[[nodiscard]] int run_get_command(Args args);
[[nodiscard]] int run_schema_command(Args args);
[[nodiscard]] int run_paths_command(Args args);
[[nodiscard]] int run_keys_command(Args args);
[[nodiscard]] int run_flatten_command(Args args);
[[nodiscard]] int run_find_command(Args args);
[[nodiscard]] int run_extract_command(Args args);

// The dispatcher: `argv` holds the program name first.
[[nodiscard]] int dispatch_subcommand(Args argv);

}  // namespace cli

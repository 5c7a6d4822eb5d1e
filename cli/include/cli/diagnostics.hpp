// The one writer of the commands' messages on standard error.
#pragma once

#include <string_view>

namespace cli {

// Writes "qm: <command>: <message>\n", or with an input (a file's name, or
// "stdin") "qm: <command>: <input>: <message>\n", in one write so that lines
// from concurrent writers stay whole.
void write_error(std::string_view command, std::string_view message);
void write_error(std::string_view command, std::string_view input, std::string_view message);

}  // namespace cli

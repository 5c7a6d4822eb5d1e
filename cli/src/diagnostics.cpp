/*
 * Builds each diagnostic into one string and sends it to standard error with a single fwrite and
 * then a flush. Both overloads go through write_line; they differ only in whether an input name
 * sits between the command and the message.
 */
#include "cli/diagnostics.hpp"

#include <cstdio>
#include <optional>
#include <string>

namespace cli {

namespace {

void write_line(std::string_view command, std::optional<std::string_view> input, std::string_view message) {
    std::string line = "qm: ";
    line += command;
    line += ": ";
    if (input) {
        line += *input;
        line += ": ";
    }
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void write_error(std::string_view command, std::string_view message) { write_line(command, std::nullopt, message); }

void write_error(std::string_view command, std::string_view input, std::string_view message) {
    write_line(command, input, message);
}

}  // namespace cli

/*
 * Turns an extract call into a search call. It first checks for help and for an explicit path
 * flag. It then finds the first positional word and removes it, then re-appends it after --path.
 * --values-only and "--emit value" are added only when the user gave no scope or emit flag.
 */
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "cli/diagnostics.hpp"
#include "cli/help.hpp"
#include "cli/search_options.hpp"

namespace cli {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// `extract` is search --path <pattern> printing values; the defaults are only
// added when the user did not choose a scope or an emit mode.
int run_extract_command(Args args) {
    for (const std::string& a : args) {
        if (a == "-h" || a == "--help") {
            print_topic_help(EXTRACT_HELP);
            return 0;
        }
    }
    // The positional pattern becomes --path, so a second one supplied by the user is refused.
    for (const std::string& a : args) {
        if (a == "-p" || a == "--path" || starts_with(a, "--path=") || starts_with(a, "-p=")) {
            write_error("extract", "positional <path-pattern> conflicts with --path/-p");
            return 2;
        }
    }
    std::size_t i = 0;
    bool found = false;
    while (i < args.size()) {
        const std::string& a = args[i];
        // A one-character word such as "-" is taken as the pattern, even though it starts with a
        // dash.
        if (a.size() < 2) {
            found = true;
            break;
        }
        if (starts_with(a, "--") && a.find('=') != std::string::npos) {
            i += 1;
        } else if (search_flag_takes_value(a)) {
            // A flag that takes a value skips its value word as well: in [F, v, pat], i goes from
            // 0 to 2.
            i += 2;
        } else if (a[0] == '-') {
            i += 1;
        } else {
            found = true;
            break;
        }
    }
    // The scan can also run past the end when a value-taking flag comes last.
    if (!found) {
        write_error("extract", "usage: extract [flags] <path-pattern> [<file>]");
        return 2;
    }
    bool chose_emit = false, chose_scope = false;
    for (const std::string& a : args) {
        if (a == "--emit" || starts_with(a, "--emit=")) chose_emit = true;
        if (a == "--values-only" || a == "--keys-only") chose_scope = true;
    }
    std::vector<std::string> rewritten;
    rewritten.reserve(args.size() + 5);
    for (std::size_t k = 0; k < args.size(); ++k)
        if (k != i) rewritten.push_back(args[k]);
    if (!chose_scope) rewritten.emplace_back("--values-only");
    if (!chose_emit) {
        rewritten.emplace_back("--emit");
        rewritten.emplace_back("value");
    }
    // --path goes last, after any added defaults.
    rewritten.emplace_back("--path");
    rewritten.push_back(args[i]);
    return run_search_command(rewritten);
}

}  // namespace cli

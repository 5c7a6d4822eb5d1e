// Any pattern must translate and compile to an expression or an error text,
// never crash or loop; a compiled expression must run over a small subject,
// and its gate must pass every subject it matches (the fixed one, and the
// pattern's own bytes, whose literals the expression often matches). The
// first byte chooses the flags.
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rova_rudo/regex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const rova_rudo::RegexOptions opt{
        .case_insensitive = (data[0] & 1) != 0, .multi_line = (data[0] & 2) != 0, .dot_nl = (data[0] & 4) != 0};
    std::string_view pattern(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto re = rova_rudo::compile_regex(pattern, opt);
    if (!re) {
        if (re.error().empty()) std::abort();
        return 0;
    }
    if (!re->re->ok()) std::abort();
    const auto gate = rova_rudo::shared_gate(*re->re, re->pattern, opt);
    for (const std::string_view subject : {std::string_view("ab\xC3\xA9 \xD9\xA3_\n-K"), pattern}) {
        const bool matched = re2::RE2::PartialMatch(subject, *re->re);
        if (matched && gate && !gate->passes(subject)) std::abort();
    }
    return 0;
}

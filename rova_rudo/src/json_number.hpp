// Numbers as the writers print them: a finite double in its shortest
// round-trip digits, and whether a number's text holds exactly that value.
#pragma once

#include <string>
#include <string_view>

namespace rova_rudo::json_detail {

// A finite double as its shortest round-trip decimal: value = 0.digits x
// 10^point, digits without leading or trailing zeros ("0" for zero).
struct ShortestDecimal {
    char digits[24];
    int count = 0;
    int point = 0;
    bool negative = false;
};

ShortestDecimal shortest_decimal(double v);

// Whether the JSON number `text` has exactly the value of `d`, the double it
// reads as: then writing the double loses nothing.
bool same_value(std::string_view text, const ShortestDecimal& d);

// Appends `d` in the writers' layout (100.0, 1.5, 0.00001, 1e-7, 1.8446744073709552e19).
void write_shortest(std::string& out, const ShortestDecimal& d);

}  // namespace rova_rudo::json_detail

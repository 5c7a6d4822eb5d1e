#include "cli/held_lines.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The lines of `count` records numbered from `first`: records have one, two
// or three lines, so that the lines moved differ in number and length.
std::string record_lines(std::uint32_t first, std::uint32_t count) {
    std::string out;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::string prefix = ".[" + std::to_string(first + k) + "]";
        for (std::uint32_t line = 0; line <= k % 3; ++line)
            out += prefix + (line == 0 ? " = {}" : ".v" + std::to_string(line) + " = " + std::string(k, 'x')) + "\n";
    }
    return out;
}

// Holds the lines of `count` records numbered from `guess` as a slice walked
// ahead does, then hands them on as the records from `first`.
std::string handed_on(std::uint32_t guess, std::uint32_t first, std::uint32_t count) {
    cli::HeldLines held;
    const std::string lines = record_lines(guess, count);
    std::size_t at = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        held.begin_record(guess + k);
        for (std::uint32_t line = 0; line <= k % 3; ++line) {
            const std::size_t n = lines.find('\n', at) + 1 - at;
            char* room = held.room(n);
            EXPECT_NE(room, nullptr);
            std::memcpy(room, lines.data() + at, n);
            held.commit(n);
            at += n;
        }
    }
    std::string out;
    {
        cli::BufferedWriter writer(&out);
        held.settle(first);
        held.write_to(writer, first);
        writer.flush();
    }
    return out;
}

}  // namespace

// A slice's records numbered from a guess come out numbered from the true
// first record, whichever way the guess was off: when the numbers cross a
// width within the slice (9 to 10, 99 to 100, 999 to 1000) and when the slice
// starts right at the wider width with the guess one short or one over (a
// slice boundary at 10, 100, 1000).
TEST(HeldLines, RecordNumbersSettleAcrossWidths) {
    struct Case {
        std::uint32_t guess, first, count;
    };
    // Within one slice; starting a slice at the wider width; ending one at
    // the narrower width; no records.
    const Case cases[] = {
        {5, 5, 10},     {3, 5, 10},     {8, 5, 10},     {0, 5, 10},     {95, 95, 10},   {90, 95, 10},    {97, 95, 10},
        {9, 95, 10},    {995, 995, 10}, {990, 995, 10}, {998, 995, 10}, {99, 995, 10},  {1, 0, 12},      {0, 2, 9},
        {9, 10, 5},     {11, 10, 5},    {99, 100, 5},   {101, 100, 5},  {999, 1000, 5}, {1001, 1000, 5}, {9, 10, 1},
        {999, 1000, 1}, {4, 5, 5},      {6, 5, 5},      {94, 95, 5},    {96, 95, 5},    {994, 995, 5},   {996, 995, 5},
        {12, 14, 3},    {1000, 14, 3},  {7, 3, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(handed_on(c.guess, c.first, c.count), record_lines(c.first, c.count))
            << "guess " << c.guess << " first " << c.first << " count " << c.count;
}

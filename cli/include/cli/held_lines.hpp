// The lines of flatten's slices walked ahead of their turn, held until the
// slices before them are done.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cli/emitter.hpp"
#include "platform/fresh_memory.hpp"
#include "rova_rudo/util.hpp"

namespace cli {

// A slice holds at most this many bytes of lines; past it (a record far
// larger than its slice) the rest is walked in turn.
inline constexpr std::size_t kHeldLineBytes = std::size_t{64} << 20;

// The lines a slice walked ahead of its turn holds, each with its record's
// prefix (".[12].a = 1"). The slice does not know its records' numbers
// until the slices before it are done, so it numbers them from a guess;
// settle() then writes the true numbers over the guessed ones, in place,
// and moves lines only where a number's width was guessed wrong. The
// buffer keeps its pages from slice to slice, and is never cleared.
struct HeldLines {
    struct Record {
        std::uint32_t first_line;
        std::uint32_t number;  // the one its lines carry
    };
    platform::FreshBuffer buf;  // its size is the room there is
    std::size_t size = 0;
    std::vector<std::uint32_t> starts;  // of each line in buf (a slice holds less than 4 GiB)
    std::vector<Record> records;
    std::uint64_t end = 0;  // where the slice's walk ended

    // Where the walk puts its lines; nullptr (the slice gives up) when full
    // at kHeldLineBytes or when memory is refused.
    char* room(std::size_t n) {
        if (size + n > kHeldLineBytes) return nullptr;
        if (!reserve(size + n + rova_rudo::kLineSlack)) return nullptr;
        return data() + size;
    }
    void commit(std::size_t n) {
        starts.push_back(static_cast<std::uint32_t>(size));
        size += n;
    }
    // The lines committed from here on are those of a record whose prefix
    // carries `number`.
    void begin_record(std::uint32_t number) { records.push_back({static_cast<std::uint32_t>(starts.size()), number}); }
    std::string_view text() const { return {data(), size}; }

    // Whether the lines carry the numbers of records from `first` on.
    bool numbered_from(std::uint32_t first) const { return records.empty() || records[0].number == first; }

    // Numbers the records from `first`, in place. Record k is first + k and
    // was written as guess + k, so the numbers' widths differ one way only:
    // all wider, all narrower, or all the same. Wider ones (seldom: a guess
    // is rarely a digit short) are left to write_numbered, which needs no
    // more room.
    void settle(std::uint32_t first);

    // Writes the lines with the numbers of records from `first`: at once
    // when they carry them (settled), else line by line.
    void write_to(BufferedWriter& writer, std::uint32_t first) const {
        if (!numbered_from(first)) write_numbered(writer, first);
        else if (size != 0) writer.write(text());  // no lines: a buffer maybe never mapped
    }

    // Empty again, keeping the memory for the next slice.
    void clear() {
        size = 0;
        starts.clear();
        records.clear();
    }

private:
    // write_to() for lines that settle() left alone.
    void write_numbered(BufferedWriter& writer, std::uint32_t first) const;
    char* data() const { return reinterpret_cast<char*>(buf.data()); }
    // Room for n bytes: more pages are mapped (the ones there are kept, not copied).
    bool reserve(std::size_t n) {
        return n <= buf.size() || buf.grow(std::max({n, 2 * buf.size(), std::size_t{1} << 20}));
    }
    std::size_t lines_end(std::size_t r) const {
        return r + 1 < records.size() ? records[r + 1].first_line : starts.size();
    }
    std::size_t line_end(std::size_t line) const { return line + 1 < starts.size() ? starts[line + 1] : size; }
};

// The number of the first record of a slice that starts at `at`, guessed
// from the records (numbered from `start`) handed on up to `handed_end`: a
// guess of the true number's width lets the slice's lines be settled without
// moving them.
std::uint32_t guess_first_record(std::uint64_t at, std::uint64_t start, std::uint64_t handed_end, std::uint32_t handed);

}  // namespace cli

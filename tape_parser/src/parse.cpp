#include "tape_parser/parse.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <utility>

#include "platform/io.hpp"
#include "platform/system.hpp"
#include "platform/utf8.hpp"
#include "tape_parser/builder.hpp"
#include "tape_parser/prefault.hpp"
#include "tape_parser/settings.hpp"
#include "tape_parser/timings.hpp"

namespace tape_parser {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

TapeParseOutput parse_chunks(Tape tape, const std::uint8_t* data, std::size_t len, std::uint64_t chunk_size,
                             double read_ms);

}  // namespace

TapeParseOutput parse_buffer_chunked(const std::uint8_t* data, std::size_t len, std::uint64_t chunk_size,
                                     double read_ms) {
    return parse_buffer_chunked_into(Tape(), data, len, chunk_size, read_ms);
}

TapeParseOutput parse_buffer_chunked_into(Tape reuse, const std::uint8_t* data, std::size_t len,
                                          std::uint64_t chunk_size, double read_ms) {
    // Memory that cannot be had (the container stack of a deep document)
    // fails this input, not the process.
    try {
        return parse_chunks(std::move(reuse), data, len, chunk_size, read_ms);
    } catch (const std::bad_alloc&) {
        return platform::Err{platform::IoError{ENOMEM}.message()};
    }
}

namespace {

// The injected figure: UINT64_MAX when none, so that the check reads one word.
std::atomic<std::uint64_t> g_available_for_tests{UINT64_MAX};

std::uint64_t saturating_entries(unsigned __int128 v) {
    return v > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(v);
}

// The memory available now. The injected figure stands for the memory
// before any tape was built: the tape's entries are taken from it as they
// would be from the system's.
std::optional<std::uint64_t> memory_available_beside(const Tape& tape) {
    const std::uint64_t injected = g_available_for_tests.load(std::memory_order_relaxed);
    if (injected == UINT64_MAX) return platform::available_memory();
    const std::uint64_t used = tape.size() * sizeof(TapeEntry);
    return injected > used ? injected - used : 0;
}

std::string shortfall_message(std::uint64_t whole_entries, std::uint64_t available) {
    const std::uint64_t total = saturating_entries(static_cast<unsigned __int128>(whole_entries) * sizeof(TapeEntry));
    return "too large for memory: its tape needs about " + std::to_string(total) + " bytes and " +
           std::to_string(available) + " are available";
}

}  // namespace

std::optional<std::string> TapeMemoryWatch::after_chunk(Tape& tape, std::uint64_t start, std::uint64_t parsed,
                                                        std::uint64_t total) {
    if (parsed >= total || parsed <= start) return std::nullopt;  // the last chunk: nothing more will grow
    const std::uint64_t from = std::max(last_parsed_, start);
    const std::uint64_t bytes = parsed > from ? parsed - from : 0;
    const std::uint64_t added = tape.size() - std::min<std::uint64_t>(last_size_, tape.size());
    last_size_ = tape.size();
    last_parsed_ = parsed;
    room_ = room_ > added ? room_ - added : 0;
    if (bytes > 0 &&
        static_cast<unsigned __int128>(added) * dense_bytes_ > static_cast<unsigned __int128>(dense_entries_) * bytes) {
        dense_entries_ = added;
        dense_bytes_ = bytes;
    }
    // A chunk far sparser than the first one calls for much less storage than
    // the prefault was started for: it populates no further.
    if (asked_ && static_cast<unsigned __int128>(added) * 4 * first_bytes_ <
                      static_cast<unsigned __int128>(first_entries_) * bytes)
        tape.stop_prefault();
    // The next chunk is at most as long as this one.
    const std::uint64_t next = std::min(bytes, total - parsed);
    const std::uint64_t growth =
        saturating_entries((static_cast<unsigned __int128>(dense_entries_) * next + dense_bytes_ - 1) / dense_bytes_);
    // Plenty of room left since the memory was last asked: no need to ask.
    if (asked_ && growth <= room_ / 2) return std::nullopt;
    const auto available = memory_available_beside(tape);
    room_ = available ? *available / sizeof(TapeEntry) : UINT64_MAX;
    // What all that is parsed so far foresees, for the message and the
    // prefault only: the verdict is on the growth just ahead.
    const std::uint64_t foreseen =
        saturating_entries(static_cast<unsigned __int128>(total) * tape.size() / (parsed - start));
    if (growth > room_) {
        return shortfall_message(
            std::max(foreseen, saturating_entries(static_cast<unsigned __int128>(tape.size()) + growth)), *available);
    }
    if (!asked_) {
        first_entries_ = added;
        first_bytes_ = std::max<std::uint64_t>(bytes, 1);
        // Populated storage is taken from the memory the rest of the parse
        // needs: at most half of it.
        prefault_tape_capacity(
            tape, std::min(foreseen, saturating_entries(static_cast<unsigned __int128>(tape.size()) + room_ / 2)));
    }
    asked_ = true;
    return std::nullopt;
}

void set_available_memory_for_tests(std::optional<std::uint64_t> bytes) {
    g_available_for_tests.store(bytes ? *bytes : UINT64_MAX, std::memory_order_relaxed);
}

std::uint64_t tape_capacity_from_len(std::uint64_t len) {
    auto div = read_setting_number("QUELLMOR_TAPE_RESERVE_DIV");
    const std::uint64_t d = div && *div != 0 ? *div : 8;
    return len / d;
}

namespace {

TapeParseOutput parse_chunks(Tape tape, const std::uint8_t* data, std::size_t len, std::uint64_t chunk_size,
                             double read_ms) {
    const auto t0 = Clock::now();
    ParsedTape out;
    out.tape = std::move(tape);
    out.tape.clear();
    ParseTimings timings;
    timings.first_chunk_ms = read_ms;
    timings.bytes = len;

    out.tape.reserve_up_to(static_cast<std::size_t>(tape_capacity_from_len(len)));
    TapeBuilderState state;

    // A chunk size of 0 would never advance: take the buffer as one chunk.
    if (chunk_size == 0) chunk_size = len;
    const std::size_t start = platform::utf8_bom_length(data, len);
    TapeMemoryWatch watch;
    for (std::size_t pos = start; pos < len;) {
        const std::size_t rest = len - pos;
        const bool is_last = chunk_size >= rest;
        const std::size_t end = is_last ? len : pos + static_cast<std::size_t>(chunk_size);
        const auto c0 = Clock::now();
        auto r = build_tape_chunk(data + pos, end - pos, pos, is_last, state, out.tape, out.stats);
        if (!r) {
            drop_parser_state(state);
            return platform::Err{std::move(r).error()};
        }
        timings.parsing_ms += ms_since(c0);
        ++timings.chunks;
        if (auto shortfall = watch.after_chunk(out.tape, start, end, len)) {
            drop_parser_state(state);
            return platform::Err{std::move(*shortfall)};
        }
        pos = end;
    }
    // Every entry is written: whatever is still being populated is not needed.
    out.tape.stop_prefault();
    auto f = finish_tape(state, len, out.tape, out.stats);
    drop_parser_state(state);
    if (!f) return platform::Err{std::move(f).error()};
    out.stats.tape_len = out.tape.size();
    if (parser_timings_enabled()) print_parse_timings(timings, read_ms + ms_since(t0), out.tape.size(), "file-read");
    return out;
}

}  // namespace

}  // namespace tape_parser

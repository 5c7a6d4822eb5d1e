// Whole-buffer tape parse: a document already in memory, fed to the chunk
// builder in fixed-size chunks (the same code path as the streaming parse,
// and the first chunk's density sizes the tape prefault).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tape_parser/tape.hpp"

namespace tape_parser {

// Parses `data[0, len)` in chunks of `chunk_size` bytes (0 means one chunk). `read_ms`
// is the caller's time spent reading the input, reported as the first-chunk
// time. A UTF-8 byte order mark at the start is skipped (offsets still count
// from data[0]). Input with no value gives an empty tape. The input must stay
// unchanged during the call; the tape refers to it by offsets only. Prints the
// timings report when QUELLMOR_PARSER_TIMINGS is set.
TapeParseOutput parse_buffer_chunked(const std::uint8_t* data, std::size_t len, std::uint64_t chunk_size,
                                     double read_ms);

// parse_buffer_chunked into `reuse`'s storage (its entries are dropped): a
// run over many documents then builds every tape in one block of memory.
TapeParseOutput parse_buffer_chunked_into(Tape reuse, const std::uint8_t* data, std::size_t len,
                                          std::uint64_t chunk_size, double read_ms);

// Keeps a parse's tape within the memory available, asked by both parse
// drivers after every chunk. A tape fails, with both sizes named, when the
// next chunk could add more than the memory left can hold, at the densest
// rate a chunk has shown so far: an input whose tape cannot fit fails before
// it exhausts memory rather than being killed by the system part-way, and an
// input whose first stretch is dense and the rest sparse (or the reverse) is
// judged on what it builds, never on an extrapolation of its start. The
// memory is asked again only once the tape has used half of what the last
// answer left. After the first chunk it also starts populating the storage
// that chunk's density foresees, never more than half the memory available,
// and stops populating at a chunk less than a quarter as dense.
class TapeMemoryWatch {
public:
    // After a chunk: `parsed` bytes of the `total` are behind it, the first
    // of them at `start` (after a byte-order mark).
    std::optional<std::string> after_chunk(Tape& tape, std::uint64_t start, std::uint64_t parsed, std::uint64_t total);

private:
    std::uint64_t last_size_ = 0;    // entries after the previous chunk
    std::uint64_t last_parsed_ = 0;  // bytes behind the previous chunk (0 before the first)
    // The densest chunk so far: it added dense_entries_ in dense_bytes_.
    std::uint64_t dense_entries_ = 0;
    std::uint64_t dense_bytes_ = 1;
    // The first chunk, whose density the prefault followed.
    std::uint64_t first_entries_ = 0;
    std::uint64_t first_bytes_ = 1;
    // Entries the tape may still add before the memory is asked again.
    std::uint64_t room_ = 0;
    bool asked_ = false;
};

// For tests: the available memory the check above takes instead of the
// system's figure (nullopt: the system's again).
void set_available_memory_for_tests(std::optional<std::uint64_t> bytes);

// Entries to reserve for an input of `len` bytes: len / QUELLMOR_TAPE_RESERVE_DIV
// (read on every call; 8 when unset, not a number, or 0).
std::uint64_t tape_capacity_from_len(std::uint64_t len);

}  // namespace tape_parser

// The minifier's block step from the string masks against the same step one
// byte at a time, block after block with the state carried between them: the
// same bytes kept and the same state after each block, whatever the text
// (backslashes outside strings included).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cli/emitter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cli::detail::StringState masks, in_turn;
    char block[64];
    for (std::size_t at = 0; at < size; at += 64) {
        std::memset(block, ' ', sizeof block);
        std::memcpy(block, data + at, size - at < 64 ? size - at : 64);
        if (cli::detail::kept_bytes(block, masks) != cli::detail::kept_bytes_in_turn(block, in_turn)) std::abort();
        if (masks.in_string != in_turn.in_string || masks.escaped != in_turn.escaped) std::abort();
    }
    return 0;
}

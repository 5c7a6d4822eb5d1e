// The flatten walk: one "path = value" line per scalar of a document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/emitter.hpp"
#include "platform/result.hpp"
#include "rova_rudo/parser.hpp"
#include "rova_rudo/util.hpp"

namespace cli {

using FlattenOptions = rova_rudo::FlattenOptions;

// Writes the lines of `doc` to `writer`; a malformed document gives its first
// syntax error after the lines before it. The elements of a document that is
// one array are walked by `threads` threads in slices of up to `slice` bytes
// (1 thread: one walk in turn); the lines are the same whatever the two are.
// `file_map`: where the read-only map of a file that `doc` lies in starts
// (null: none), whose pages the walk gives back as it passes them.
platform::Result<platform::Unit, rova_rudo::ParseError> flatten_document_given(std::string_view doc,
                                                                               const FlattenOptions& options,
                                                                               BufferedWriter& writer, unsigned threads,
                                                                               std::size_t slice,
                                                                               const void* file_map = nullptr);

}  // namespace cli

// Conversion of slicer ASCII G-code into a binary G-code file.
#pragma once

#include "binarize/binarizer.hpp"
#include "convert/conversion_options.hpp"

#include <cstdio>

namespace zantic::convert {

// Reads `infile` twice, both passes from its position on entry: the first
// pass collects metadata, configuration and thumbnails, the second hands every
// other line to the binarizer. AlreadyBinarized when `infile` already is
// binary (its magic, at offset 0); ReadError before anything is written when
// `infile` cannot be positioned (a pipe). The output is flushed before the
// return: a flush that fails after an otherwise successful conversion is a
// WriteError.
// Progress counts the text twice (bytes_total is twice the bytes from the
// entry position to the end), since both passes read all of it. With
// `options.threads` above 1 the G-code blocks are packed on worker threads,
// and an input that is a file is read by both passes at once (the first on a
// thread of its own), the second pass holding its packed blocks in memory,
// up to `options.held_output_limit`, until the first has ended; the output
// and the result are those of one thread.
ConversionOutcome from_ascii_to_binary(FILE& infile, FILE& outfile, const binarize::BinarizerConfig& config,
                                       const ConversionOptions& options);

// The same with default options: one thread, no progress.
core::EResult from_ascii_to_binary(FILE& infile, FILE& outfile, const binarize::BinarizerConfig& config);

} // namespace zantic::convert

// Conversion of slicer ASCII G-code into a binary G-code file.
#pragma once

#include "binarize/binarizer.hpp"

#include <cstdio>

namespace zantic::convert {

// Reads `infile` twice (from its start): the first pass collects metadata,
// configuration and thumbnails, the second hands every other line to the
// binarizer. AlreadyBinarized when `infile` already is binary.
core::EResult from_ascii_to_binary(FILE& infile, FILE& outfile, const binarize::BinarizerConfig& config);

} // namespace zantic::convert

// Conversion of a binary G-code file back into slicer ASCII G-code.
#pragma once

#include "convert/conversion_options.hpp"
#include "core/enums.hpp"

#include <cstdio>

namespace zantic::convert {

// Validates `infile`, then writes producer line, printer metadata, thumbnails,
// G-code, print metadata and the configuration section to `outfile`. With
// `verify_checksum` every block header read also verifies the block's checksum.
// ReadError before anything is written when `infile` cannot be positioned.
// The output is flushed before the return: a flush that fails after an
// otherwise successful conversion is a WriteError.
// Progress counts the input file's bytes, reported as the G-code blocks are
// read.
ConversionOutcome from_binary_to_ascii(FILE& infile, FILE& outfile, bool verify_checksum,
                                       const ConversionOptions& options);

// The same with default options: one thread, no progress.
core::EResult from_binary_to_ascii(FILE& infile, FILE& outfile, bool verify_checksum);

} // namespace zantic::convert

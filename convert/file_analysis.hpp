// The program analysis of a whole file: ASCII G-code line by line, binary
// G-code over its decoded G-code blocks.
#pragma once

#include "analyse/analysis.hpp"
#include "core/enums.hpp"

#include <cstdio>

namespace zantic::convert {

// What the producer recognition finds in the first 64 KiB and the last
// 256 KiB of the text of `infile` from `entry` on (all of a shorter text):
// headers and settings dumps, which producers write at the ends, so that the
// machine limits are known before the first move is timed. Empty when the
// text cannot be read; false when the position cannot be put back at `entry`.
bool recognize_file_ends(FILE& infile, long entry, analyse::Recognition& ends);

// Analyses `infile` from its position to the end as ASCII G-code. ReadError
// on a read error, else Success.
core::EResult analyse_ascii_file(FILE& infile, analyse::Analysis& analysis);

// Analyses the G-code blocks of the binary file `infile` (validated first,
// read from its start). The recognition holds the producer from the file
// metadata and the settings from the slicer metadata, whose filament diameter
// and density the figures use, and the flavour its "FLAVOR" entry names (so
// volumetric E and a flavour's diameter apply as in the text the file was
// made from). Results of the validation and block reading.
core::EResult analyse_binary_file(FILE& infile, analyse::Analysis& analysis);

} // namespace zantic::convert

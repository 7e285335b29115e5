// The first pass of an ASCII to binary conversion: applies the slicer's
// comment conventions line by line and decides, for every line, whether it
// is extracted (becomes metadata, configuration or a thumbnail, or is blank)
// or goes to the G-code.
//
// The producer and prepared-by lines become file metadata, "; key = value"
// lines of the key table printer and print metadata (first value wins, table
// order in the output), the configuration section slicer metadata, thumbnail
// sections thumbnail blocks. Blank and bare-comment lines are extracted too.
// A line is decided when it is read, from the lines before it, so the second
// pass may follow this one as it goes; the metadata is complete only at the
// end, since its values may come from the file's last lines.
#pragma once

#include "binarize/binarizer.hpp"
#include "convert/gcode_reader.hpp"
#include "core/enums.hpp"

#include <cstdint>

namespace zantic::convert {

// What the first pass tells the conversion that runs it, as it reads.
class MetadataPassObserver {
public:
    virtual ~MetadataPassObserver() = default;
    // A chunk was read, `bytes` in all so far; false stops the pass there.
    virtual bool chunk_read(uint64_t bytes) = 0;
    // Line `index` (from 0) is extracted: it does not go to the G-code.
    virtual void extracted(uint64_t index) = 0;
    // Every line before `lines` is decided, `bytes` read: told after each
    // chunk's lines and once more at the end of the pass.
    virtual void decided(uint64_t lines, uint64_t bytes) = 0;
};

// Reads the text from the reader's position to the end into `data`, telling
// `observer` of every chunk and extracted line. `input_size`: the bytes the
// text had when the conversion began; reading another number is ReadError
// (the file was cut or extended under it). Results: Success, ReadError, or
// InvalidAsciiGCodeFile (a configuration key without a value, a thumbnail of
// the wrong length or end marker, a section left open, no producer line).
// `stopped` tells whether the observer stopped the pass (the result is then
// Success unless a failure came first, and the data incomplete).
core::EResult collect_metadata(GCodeReader& reader, binarize::BinaryData& data, MetadataPassObserver& observer,
                               uint64_t input_size, bool& stopped);

} // namespace zantic::convert

// Decoding of block payloads held in memory: the package reads block headers
// and stored data itself (from any Python binary stream, seeking over what it
// does not need) and hands the stored bytes here. No Python headers, so the
// fuzz targets can call these directly.
#pragma once

#include "binarize/metadata_blocks.hpp"
#include "core/enums.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zantic::native {

// What a block header says about its stored data.
struct StoredData {
    uint16_t compression{0};
    uint32_t uncompressed_size{0};
    uint16_t encoding{0};
    std::vector<uint8_t> bytes;
};

// The pairs of a metadata block, appended to `pairs`, by the rules of the
// block reader: an encoding other than INI is InvalidMetadataEncodingType, a
// compression outside the enumeration InvalidCompressionType, a block whose
// sizes are both 0 is empty whatever its compression, and data that does not
// expand to the declared size is DataUncompressionError.
core::EResult decode_metadata_payload(const StoredData& stored, binarize::MetadataPairs& pairs);

// The G-code text of a block, appended to `text`: an encoding above
// MeatPackComments is InvalidGCodeEncodingType; otherwise as for metadata.
core::EResult decode_gcode_payload(const StoredData& stored, std::string& text);

} // namespace zantic::native

// The four metadata blocks: ordered key/value pairs stored as INI text.
#pragma once

#include "core/checksum.hpp"
#include "core/headers.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace zantic::binarize {

using MetadataPairs = std::vector<std::pair<std::string, std::string>>;

// Appends "key=value\n" per pair for INI; nothing for other encodings. Any
// pair can be written, so this cannot fail (a key holding '=' or a value
// holding LF reads back differently, which the format accepts).
void encode_metadata(const MetadataPairs& src, std::vector<uint8_t>& dst, core::EMetadataEncodingType encoding);
// Appends the pairs of the lines holding '='; other lines are skipped, so
// this cannot fail either. Nothing for other encodings.
void decode_metadata(const std::vector<uint8_t>& src, MetadataPairs& dst, core::EMetadataEncodingType encoding);

struct BaseMetadataBlock {
    uint16_t encoding_type{static_cast<uint16_t>(core::EMetadataEncodingType::INI)};
    MetadataPairs raw_data;

    // Writes header, parameters and data and feeds `checksum`; does not write
    // the checksum bytes. Without pairs both sizes are 0 and no data follows
    // (the requested compression stays in the header). An encoding other than
    // INI or a compression outside the enumeration is refused before anything
    // is written.
    core::EResult write(FILE* file, core::EBlockType block_type, core::ECompressionType compression_type,
                        core::Checksum& checksum) const;

    // From the block's parameters: reads parameters and data and appends the
    // decoded pairs. Does not read the checksum bytes. A stored length beyond
    // the end of the file is a ReadError before anything is allocated; a block
    // with both sizes 0 is empty whatever its compression.
    core::EResult read_data(FILE* file, const core::BlockHeader& block_header);
};

// One kind of metadata block: the shared body with its block type fixed.
// write() adds the checksum bytes after the body; read_data() steps over them.
template <core::EBlockType Type> struct MetadataBlock : BaseMetadataBlock {
    static constexpr core::EBlockType block_type = Type;

    core::EResult write(FILE* file, core::ECompressionType compression_type, core::EChecksumType checksum_type) const;
    core::EResult read_data(FILE* file, const core::FileHeader& file_header, const core::BlockHeader& block_header);
};

using FileMetadataBlock = MetadataBlock<core::EBlockType::FileMetadata>;
using PrinterMetadataBlock = MetadataBlock<core::EBlockType::PrinterMetadata>;
using PrintMetadataBlock = MetadataBlock<core::EBlockType::PrintMetadata>;
using SlicerMetadataBlock = MetadataBlock<core::EBlockType::SlicerMetadata>;

} // namespace zantic::binarize

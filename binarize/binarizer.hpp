// Binarizer: writes a binary file incrementally, metadata and thumbnails
// first, then G-code in blocks of whole lines.
#pragma once

#include "binarize/gcode_block.hpp"
#include "binarize/metadata_blocks.hpp"
#include "binarize/thumbnail_block.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zantic::binarize {

struct BinarizerConfig {
    struct Compression {
        core::ECompressionType file_metadata{core::ECompressionType::none};
        core::ECompressionType printer_metadata{core::ECompressionType::none};
        core::ECompressionType print_metadata{core::ECompressionType::none};
        core::ECompressionType slicer_metadata{core::ECompressionType::none};
        core::ECompressionType gcode{core::ECompressionType::none};
    };

    Compression compression;
    core::EGCodeEncodingType gcode_encoding{core::EGCodeEncodingType::none};
    core::EMetadataEncodingType metadata_encoding{core::EMetadataEncodingType::INI};
    core::EChecksumType checksum{core::EChecksumType::CRC32};
};

// The defaults of the ASCII to binary conversion: slicer metadata deflated,
// G-code MeatPack with comments and heatshrink 12/4, CRC32.
BinarizerConfig conversion_config();

struct BinaryData {
    FileMetadataBlock file_metadata;
    PrinterMetadataBlock printer_metadata;
    std::vector<ThumbnailBlock> thumbnails;
    SlicerMetadataBlock slicer_metadata;
    PrintMetadataBlock print_metadata;
};

class Binarizer {
public:
    bool is_enabled() const { return enabled; }
    void set_enabled(bool value) { enabled = value; }

    BinaryData& get_binary_data() { return binary_data; }
    const BinaryData& get_binary_data() const { return binary_data; }

    uint64_t get_max_gcode_cache_size() const { return max_gcode_cache_size; }
    void set_max_gcode_cache_size(uint64_t size) { max_gcode_cache_size = size; }

    // Writes the file header and every block before the G-code, in file order.
    // Does nothing while disabled. Stores the stream first, then stops at the
    // first failure: MissingPrinterMetadata, MissingPrintMetadata or
    // MissingSlicerMetadata when that block has no pairs at its turn, or the
    // block writer's result.
    core::EResult initialize(FILE& file, const BinarizerConfig& config);

    // Caches complete lines, writing a G-code block whenever the next line
    // would push the cache past the limit. WriteError without a stored file,
    // for text whose rest has no LF (the complete lines before it stay cached)
    // and for a line longer than the limit.
    core::EResult append_gcode(std::string_view gcode);

    // Writes the cached lines as the last G-code block and empties the cache.
    core::EResult finalize();

private:
    static core::EResult write_gcode_block(FILE& file, const std::string& raw_data, const BinarizerConfig& config);

    FILE* file{nullptr};
    bool enabled{false};
    BinarizerConfig config;
    BinaryData binary_data;
    std::string gcode_cache;
    uint64_t max_gcode_cache_size{65536};
};

} // namespace zantic::binarize

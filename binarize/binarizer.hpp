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

// Where the binarizer sends each full G-code block when one is installed,
// instead of encoding and writing it at once: a conversion with worker threads
// encodes blocks in parallel and writes them in the order they were put.
class GCodeBlockSink {
public:
    virtual ~GCodeBlockSink() = default;

    // Takes the text of the next block (whole lines, not empty). A failure
    // of an earlier block may be reported by any later call.
    virtual core::EResult put(std::string&& text) = 0;

    // Writes every block put so far, in order. The result of the first block
    // that failed, else Success.
    virtual core::EResult drain() = 0;
};

class Binarizer {
public:
    // Text of one G-code block, before encoding, unless set otherwise: large
    // against the heatshrink window (4 KiB at most) and the per-block header
    // and checksum, small enough that decoding a block needs little memory.
    // Part of the output bytes: the block boundaries follow from it.
    static constexpr uint64_t DEFAULT_MAX_GCODE_CACHE_SIZE = 65536;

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
    // would push the cache past the limit. WriteError without a stored file
    // or a sink (a sink takes blocks before initialize, to be written after
    // it), for text whose rest has no LF (the complete lines before it stay
    // cached) and for a line longer than the limit.
    core::EResult append_gcode(std::string_view gcode);

    // Writes the cached lines as the last G-code block and empties the cache;
    // with a sink, also drains it.
    core::EResult finalize();

    // G-code blocks go to `sink` (not owned; null: written at once) from the
    // next full block on. The sink writes them to the stream given to
    // initialize, after everything initialize wrote.
    void set_gcode_block_sink(GCodeBlockSink* sink) { gcode_sink = sink; }

    const BinarizerConfig& get_config() const { return config; }

private:
    // The cached lines as one block, to the sink or the file; empties the cache.
    core::EResult emit_cache();

    FILE* file{nullptr};
    bool enabled{false};
    BinarizerConfig config;
    BinaryData binary_data;
    std::string gcode_cache;
    uint64_t max_gcode_cache_size{DEFAULT_MAX_GCODE_CACHE_SIZE};
    GCodeBlockSink* gcode_sink{nullptr};
};

} // namespace zantic::binarize

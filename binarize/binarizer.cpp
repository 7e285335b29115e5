// The binarizer: file header and the blocks before the G-code in file order
// (file metadata when it has pairs, printer metadata, thumbnails, print and
// slicer metadata), then G-code cut into blocks of whole lines. A block is cut
// before the line that would take the cache past max_gcode_cache_size, so the
// block boundaries, and with them the output bytes, depend only on the text
// and that limit.
#include "binarize/binarizer.hpp"

#include <cstring>

namespace zantic::binarize {

using core::EResult;

namespace {

// Writes one metadata block with the configured encoding, compression and
// checksum; an empty block writes nothing and gives `missing`.
template <typename Block>
EResult write_metadata(FILE* file, Block& block, core::ECompressionType compression, const BinarizerConfig& config,
                       EResult missing) {
    if (block.raw_data.empty())
        return missing;
    block.encoding_type = static_cast<uint16_t>(config.metadata_encoding);
    return block.write(file, compression, config.checksum);
}

} // namespace

BinarizerConfig conversion_config() {
    BinarizerConfig config;
    config.compression.slicer_metadata = core::ECompressionType::Deflate;
    config.compression.gcode = core::ECompressionType::Heatshrink_12_4;
    config.gcode_encoding = core::EGCodeEncodingType::MeatPackComments;
    config.metadata_encoding = core::EMetadataEncodingType::INI;
    config.checksum = core::EChecksumType::CRC32;
    return config;
}

EResult Binarizer::initialize(FILE& out, const BinarizerConfig& cfg) {
    if (!enabled)
        return EResult::Success;
    file = &out;
    config = cfg;

    core::FileHeader header;
    header.checksum_type = static_cast<uint16_t>(config.checksum);
    if (const EResult result = header.write(file); result != EResult::Success)
        return result;

    const auto& compression = config.compression;
    // File metadata is optional: without pairs it is left out.
    if (const EResult result =
            write_metadata(file, binary_data.file_metadata, compression.file_metadata, config, EResult::Success);
        result != EResult::Success)
        return result;
    if (const EResult result = write_metadata(file, binary_data.printer_metadata, compression.printer_metadata, config,
                                              EResult::MissingPrinterMetadata);
        result != EResult::Success)
        return result;
    for (const ThumbnailBlock& thumbnail : binary_data.thumbnails) {
        if (const EResult result = thumbnail.write(file, config.checksum); result != EResult::Success)
            return result;
    }
    if (const EResult result = write_metadata(file, binary_data.print_metadata, compression.print_metadata, config,
                                              EResult::MissingPrintMetadata);
        result != EResult::Success)
        return result;
    return write_metadata(file, binary_data.slicer_metadata, compression.slicer_metadata, config,
                          EResult::MissingSlicerMetadata);
}

EResult Binarizer::append_gcode(std::string_view gcode) {
    if (gcode.empty())
        return EResult::Success;
    if (file == nullptr)
        return EResult::WriteError;

    const char* pos = gcode.data();
    const char* const end = pos + gcode.size();
    while (pos < end) {
        const void* lf = std::memchr(pos, '\n', static_cast<size_t>(end - pos));
        if (lf == nullptr)
            return EResult::WriteError;
        const size_t length = static_cast<size_t>(static_cast<const char*>(lf) - pos) + 1;
        if (!gcode_cache.empty() && gcode_cache.size() + length > max_gcode_cache_size) {
            if (const EResult result = emit_cache(); result != EResult::Success)
                return result;
        }
        if (length > max_gcode_cache_size)
            return EResult::WriteError;
        gcode_cache.append(pos, length);
        pos += length;
    }
    return EResult::Success;
}

EResult Binarizer::finalize() {
    if (!enabled)
        return EResult::Success;
    if (!gcode_cache.empty()) {
        if (file == nullptr)
            return EResult::WriteError;
        // Written once: a second finalize has nothing left to write.
        if (const EResult result = emit_cache(); result != EResult::Success)
            return result;
    }
    return gcode_sink != nullptr ? gcode_sink->drain() : EResult::Success;
}

EResult Binarizer::emit_cache() {
    if (gcode_sink != nullptr) {
        std::string text;
        text.swap(gcode_cache);
        // The next block is about as long as this one.
        gcode_cache.reserve(text.size());
        return gcode_sink->put(std::move(text));
    }
    const EResult result = write_gcode_block(*file, gcode_cache, config);
    if (result == EResult::Success)
        gcode_cache.clear();
    return result;
}

EResult Binarizer::write_gcode_block(FILE& out, const std::string& raw_data, const BinarizerConfig& cfg) {
    GCodeBlock block;
    block.encoding_type = static_cast<uint16_t>(cfg.gcode_encoding);
    block.raw_data = raw_data;
    return block.write(&out, cfg.compression.gcode, cfg.checksum);
}

} // namespace zantic::binarize

// The binarizer: file header and the blocks before the G-code in file order
// (file metadata when it has pairs, printer metadata, thumbnails, print and
// slicer metadata), then G-code cut into blocks of whole lines. A block is cut
// before the line that would take the cache past max_gcode_cache_size, so the
// block boundaries, and with them the output bytes, depend only on the text
// and that limit.
#include "binarize/binarizer.hpp"

#include <algorithm>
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

namespace {

// The last LF in [begin, begin + size), or null. Lines are short, so a search
// from the end stops after a few bytes.
const char* last_line_feed(const char* begin, size_t size) {
    for (const char* p = begin + size; p != begin;) {
        if (*--p == '\n')
            return p;
    }
    return nullptr;
}

} // namespace

// The plain rule, line by line: a line that would push the cache past the
// limit first sends the cached lines as a block. Taking at once every line
// that ends within the room left in the cache gives the same blocks: those
// lines fit one after another, and the line after them does not.
EResult Binarizer::append_gcode(std::string_view gcode) {
    if (gcode.empty())
        return EResult::Success;
    if (file == nullptr && gcode_sink == nullptr)
        return EResult::WriteError;

    const char* pos = gcode.data();
    const char* const end = pos + gcode.size();
    while (pos < end) {
        const uint64_t room = max_gcode_cache_size > gcode_cache.size() ? max_gcode_cache_size - gcode_cache.size() : 0;
        const size_t window = static_cast<size_t>(std::min<uint64_t>(room, static_cast<uint64_t>(end - pos)));
        if (const char* lf = last_line_feed(pos, window); lf != nullptr) {
            gcode_cache.append(pos, static_cast<size_t>(lf + 1 - pos));
            pos = lf + 1;
            continue;
        }
        // The next line does not fit in the room left.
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
    GCodeBlock block;
    block.encoding_type = static_cast<uint16_t>(config.gcode_encoding);
    block.raw_data = std::move(gcode_cache);
    const EResult result = block.write(file, config.compression.gcode, config.checksum);
    // The text comes back (its memory is reused for the next block); it is
    // kept on failure, as if the block had never been sent.
    gcode_cache = std::move(block.raw_data);
    if (result == EResult::Success)
        gcode_cache.clear();
    return result;
}

} // namespace zantic::binarize

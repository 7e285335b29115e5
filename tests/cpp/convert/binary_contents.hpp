// Test helpers that read a whole binary file back into plain values, and
// build small binary files with the binarizer.
#pragma once

#include "binarize/binarizer.hpp"
#include "core/navigation.hpp"
#include "support/temp_file.hpp"

#include <string>
#include <vector>

namespace zantic::test {

// Filled by read_binary, which appends and does not clear, so use a fresh object for each file.
// Pairs from several blocks of the same type end up joined in file order.
struct BinaryContents {
    core::FileHeader header;
    std::vector<uint16_t> block_types; // in file order
    binarize::MetadataPairs file_metadata, printer_metadata, print_metadata, slicer_metadata;
    std::vector<binarize::ThumbnailBlock> thumbnails;
    std::string gcode; // all G-code blocks' text, concatenated
    size_t gcode_blocks{0};
};

// Walks `f` from its start and decodes every block. Success or the first failure.
inline core::EResult read_binary(FILE* f, BinaryContents& out) {
    using core::EBlockType;
    using core::EResult;
    EResult r = core::read_header(f, out.header, nullptr);
    if (r != EResult::Success)
        return r;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    // Measuring the size left the position at the end. Without this seek to the first block header
    // the loop would not run, and a full file would look like a successful read of no blocks.
    std::fseek(f, 10, SEEK_SET);
    while (std::ftell(f) < size) {
        core::BlockHeader block;
        if ((r = core::read_next_block_header(f, out.header, block, nullptr, 0)) != EResult::Success)
            return r;
        // Recorded before the payload is decoded, so after a decoding failure the last entry names
        // the block that failed.
        out.block_types.push_back(block.type);
        // Each case leaves its result in r for the shared check after the switch. The append comes
        // before that check, so out may hold part of a failed block; look at the result before
        // using it.
        switch (static_cast<EBlockType>(block.type)) {
        case EBlockType::FileMetadata: {
            binarize::FileMetadataBlock b;
            r = b.read_data(f, out.header, block);
            out.file_metadata.insert(out.file_metadata.end(), b.raw_data.begin(), b.raw_data.end());
            break;
        }
        case EBlockType::PrinterMetadata: {
            binarize::PrinterMetadataBlock b;
            r = b.read_data(f, out.header, block);
            out.printer_metadata.insert(out.printer_metadata.end(), b.raw_data.begin(), b.raw_data.end());
            break;
        }
        case EBlockType::PrintMetadata: {
            binarize::PrintMetadataBlock b;
            r = b.read_data(f, out.header, block);
            out.print_metadata.insert(out.print_metadata.end(), b.raw_data.begin(), b.raw_data.end());
            break;
        }
        case EBlockType::SlicerMetadata: {
            binarize::SlicerMetadataBlock b;
            r = b.read_data(f, out.header, block);
            out.slicer_metadata.insert(out.slicer_metadata.end(), b.raw_data.begin(), b.raw_data.end());
            break;
        }
        case EBlockType::Thumbnail: {
            binarize::ThumbnailBlock b;
            r = b.read_data(f, out.header, block);
            out.thumbnails.push_back(b);
            break;
        }
        case EBlockType::GCode: {
            binarize::GCodeBlock b;
            r = b.read_data(f, out.header, block);
            // Joining the text makes comparisons independent of where the binarizer cut it;
            // gcode_blocks keeps the number of cuts visible.
            out.gcode += b.raw_data;
            ++out.gcode_blocks;
            break;
        }
        }
        if (r != EResult::Success)
            return r;
    }
    return EResult::Success;
}

// A configuration that stores G-code text unchanged, so tests can compare it.
inline binarize::BinarizerConfig plain_config() {
    // Only the checksum is set here. Everything else, including how G-code is stored, rests on the
    // defaults of BinarizerConfig, so changing those affects tests that compare text.
    binarize::BinarizerConfig config;
    config.checksum = core::EChecksumType::CRC32;
    return config;
}

// A binary file written by the binarizer from `data` and `gcode` (whole lines).
inline FilePtr make_binary(const binarize::BinaryData& data, const std::string& gcode,
                           const binarize::BinarizerConfig& config = plain_config(), uint64_t cache_size = 65536) {
    FilePtr f(std::tmpfile());
    binarize::Binarizer binarizer;
    binarizer.set_enabled(true);
    binarizer.get_binary_data() = data;
    binarizer.set_max_gcode_cache_size(cache_size);
    // The || chain runs the three steps in order and stops at the first failure. Returning then
    // closes the temporary file through f, and the caller gets null, which it must check before
    // reading.
    if (binarizer.initialize(*f, config) != core::EResult::Success ||
        binarizer.append_gcode(gcode) != core::EResult::Success || binarizer.finalize() != core::EResult::Success)
        return nullptr;
    // Flushing pushes buffered bytes to the file, so reads through its descriptor see them too;
    // rewinding lets the caller start at byte 0.
    std::fflush(f.get());
    std::rewind(f.get());
    return f;
}

} // namespace zantic::test

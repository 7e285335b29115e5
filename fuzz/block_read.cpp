// Fuzz target: each block kind's read_data, called the way readers call it:
// on every block of a file, by the type its header names.
//
// Parameter: whether block headers are read with checksum verification.
// Payload: the file.
// Property: a block read that succeeds leaves the stream exactly at the next
// block header as the block walk computes it, so the walk, the validity check
// and the block readers all see the same bytes as one block.
#include "binarize/gcode_block.hpp"
#include "binarize/metadata_blocks.hpp"
#include "binarize/thumbnail_block.hpp"
#include "core/navigation.hpp"
#include "fuzz/fuzz_input.hpp"

#include <vector>

namespace {

using zantic::core::BlockHeader;
using zantic::core::EBlockType;
using zantic::core::EResult;
using zantic::core::FileHeader;

EResult read_block(FILE* file, const FileHeader& file_header, const BlockHeader& block_header) {
    using namespace zantic::binarize;
    switch (static_cast<EBlockType>(block_header.type)) {
    case EBlockType::FileMetadata:
        return FileMetadataBlock().read_data(file, file_header, block_header);
    case EBlockType::PrinterMetadata:
        return PrinterMetadataBlock().read_data(file, file_header, block_header);
    case EBlockType::PrintMetadata:
        return PrintMetadataBlock().read_data(file, file_header, block_header);
    case EBlockType::SlicerMetadata:
        return SlicerMetadataBlock().read_data(file, file_header, block_header);
    case EBlockType::GCode:
        return GCodeBlock().read_data(file, file_header, block_header);
    case EBlockType::Thumbnail:
        return ThumbnailBlock().read_data(file, file_header, block_header);
    }
    return EResult::InvalidBlockType;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zantic;
    fuzz::FuzzInput input(data, size);
    const bool verify = input.take_bool();

    fuzz::MemoryInput file(input.rest(), input.rest_size());
    FILE* f = file.file();
    FileHeader file_header;
    if (core::read_header(f, file_header, nullptr) != EResult::Success)
        return 0;
    std::vector<uint8_t> cs_buffer(verify ? 4096 : 0);
    for (;;) {
        BlockHeader block_header;
        if (core::read_next_block_header(f, file_header, block_header, cs_buffer.empty() ? nullptr : cs_buffer.data(),
                                         cs_buffer.size()) != EResult::Success)
            break;
        if (read_block(f, file_header, block_header) != EResult::Success)
            break;
        const uint64_t next = static_cast<uint64_t>(block_header.position) + block_header.get_size() +
                              core::block_content_size(file_header, block_header);
        FUZZ_CHECK(static_cast<uint64_t>(std::ftell(f)) == next);
    }
    return 0;
}

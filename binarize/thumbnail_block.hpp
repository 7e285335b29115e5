// Thumbnail block: one preview image, stored uncompressed with its parameters.
#pragma once

#include "core/headers.hpp"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace zantic::binarize {

struct ThumbnailBlock {
    core::ThumbnailParams params;
    std::vector<uint8_t> data;

    // Validates format, width, height and data size (in this order, before
    // writing anything), then writes the whole block with its checksum.
    core::EResult write(FILE* file, core::EChecksumType checksum_type) const;

    // From the block's parameters to the next block header. Checks the
    // parameters and the size in the same order as writing (the stream is then
    // past the parameters); `data` becomes the image, and a size beyond the end
    // of the file is a ReadError before anything is allocated.
    core::EResult read_data(FILE* file, const core::FileHeader& file_header, const core::BlockHeader& block_header);
};

} // namespace zantic::binarize

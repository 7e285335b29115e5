// The rules every block of a file follows, in one place for every reader:
// the range checks of a block header's fields, the reading of a header and
// its parameters from bytes in memory (a probe), the thumbnail rule, the
// empty-block rule, the order of the block types and the check that the last
// block ends exactly at the end of the file. The stdio readers in
// headers.cpp and navigation.cpp, the block readers of binarize/, binary to
// ASCII and the Python package all ask these functions, so no reader states
// a rule a second time.
#pragma once

#include "core/headers.hpp"

#include <cstddef>
#include <cstdint>

namespace zantic::core {

// The longest header and parameters a block can have: a compressed block's
// 12 + 2 bytes, or a thumbnail's 8 + 6 (thumbnails are never compressed).
inline constexpr size_t BLOCK_PROBE_SIZE = 14;

// InvalidBlockType for a type at or above BLOCK_TYPE_COUNT.
EResult check_block_type(uint16_t type);

// InvalidCompressionType for a compression at or above COMPRESSION_TYPE_COUNT,
// and for any compression but none in a thumbnail header: the walk would step
// over compressed_size bytes while the thumbnail reader takes
// uncompressed_size. `type` has passed check_block_type.
EResult check_block_compression(uint16_t type, uint16_t compression);

// The format, width, height and data size of a thumbnail, in this order:
// InvalidThumbnailFormat, InvalidThumbnailWidth, InvalidThumbnailHeight, and
// InvalidThumbnailDataSize for no image bytes or more than 32 bits describe.
EResult check_thumbnail(const ThumbnailParams& params, uint64_t data_size);

// A block with nothing stored and nothing promised, also when its header
// names a compression: there is no stream to expand, its data is empty.
bool is_empty_block(const BlockHeader& header, uint64_t stored_size);

// True when the stored bytes are the block's data as they stand: no
// compression, or an empty block.
bool is_stored_as_is(const BlockHeader& header, uint64_t stored_size);

// What the first bytes of a block say: its header and its parameters.
struct BlockProbe {
    BlockHeader header;
    uint16_t encoding{0};      // metadata and G-code blocks
    ThumbnailParams thumbnail; // thumbnail blocks
};

// Reads a block's header and parameters from `size` bytes at `bytes` (the
// block's first bytes; BLOCK_PROBE_SIZE suffice), with the checks of
// BlockHeader::read in its order; ReadError where the bytes end too soon.
// `position` is recorded in the header. The thumbnail parameters are read,
// not checked (check_thumbnail does that with the data size).
EResult parse_block_probe(const uint8_t* bytes, size_t size, long position, BlockProbe& probe);

// The order of the block types in a file: file metadata (optional), printer
// metadata, thumbnails (any number), print metadata, slicer metadata, then
// G-code blocks (any number, none included). Fed type by type.
class BlockOrder {
public:
    // Bit `t` is set for each type `t` that may follow `previous`; the start
    // of the file is `previous == BLOCK_TYPE_COUNT`.
    static uint16_t allowed_after(uint16_t previous);

    // InvalidBlockType when `type` may not follow the block before; the
    // order is kept as it was then.
    EResult feed(uint16_t type);

    // Success when the blocks fed hold everything up to the slicer
    // metadata; ReadError (the file ends too soon) otherwise.
    EResult finish() const;

    // The type the file lacks when finish() fails: the next required one.
    EBlockType missing() const;

    // The last type fed; BLOCK_TYPE_COUNT before the first block.
    uint16_t previous() const { return last; }

    // True once a G-code block has been fed.
    bool has_gcode() const { return last == static_cast<uint16_t>(EBlockType::GCode); }

private:
    uint16_t last{BLOCK_TYPE_COUNT};
};

// The end of a block starting at `offset`, checksum included, in 64 bits.
uint64_t block_end(const FileHeader& file_header, const BlockHeader& header, uint64_t offset);

// ReadError when the block at `offset` would end past `file_size` (a file
// cut short); Success otherwise.
EResult check_block_fits(const FileHeader& file_header, const BlockHeader& header, uint64_t offset, uint64_t file_size);

} // namespace zantic::core

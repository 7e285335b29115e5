// Walking a binary file: header, next block header, block search, checksum
// verification, skips, and the whole-file validity check with the block order.
#pragma once

#include "core/headers.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zantic::core {

// The size of the buffer callers lend to checksum verification. Any non-zero
// size gives the same result; this one takes a whole G-code block of the
// binarizer's default (64 KiB of text before encoding) in one read, while
// staying small enough to allocate per call.
inline constexpr size_t CHECKSUM_BUFFER_SIZE = 65536;

// Rewinds, then reads the file header. Success leaves the stream at offset 10.
EResult read_header(FILE* file, FileHeader& header, const uint32_t* max_version);

// Reads the block header at the current position. With a checksum buffer
// (non-null, non-zero size) the block's checksum is verified as well and the
// stream is put back at the first byte of the parameters, also after
// InvalidChecksum.
EResult read_next_block_header(FILE* file, const FileHeader& file_header, BlockHeader& block_header, uint8_t* cs_buffer,
                               size_t cs_buffer_size);

// Searches forward from the current block header for a block of `type`,
// skipping others unverified. Running into the end of the file gives
// BlockNotFound with the stream back where the search began.
EResult read_next_block_header(FILE* file, const FileHeader& file_header, BlockHeader& block_header, EBlockType type,
                               uint8_t* cs_buffer, size_t cs_buffer_size);

// Recomputes the checksum of the block at `block_header.position`, streaming
// it through `buffer`, and compares it with the stored one. InvalidBuffer for
// a null or empty buffer; Success without moving for a file without checksums.
// Otherwise leaves the stream at the next block header.
EResult verify_block_checksum(FILE* file, const FileHeader& file_header, const BlockHeader& block_header,
                              uint8_t* buffer, size_t buffer_size);

// From the first byte of the parameters to the next block header.
EResult skip_block_content(FILE* file, const FileHeader& file_header, const BlockHeader& block_header);

// From anywhere to the next block header, using `block_header.position`.
EResult skip_block(FILE* file, const FileHeader& file_header, const BlockHeader& block_header);

// Checks the magic; with `check_contents` also the header, every block header,
// the block order, the exact end of the file and, with a checksum buffer,
// every checksum. The stream position is unchanged on every outcome.
EResult is_valid_binary_gcode(FILE* file, bool check_contents, uint8_t* cs_buffer, size_t cs_buffer_size);

} // namespace zantic::core

// Plumbing shared by the block readers and writers: little-endian fields,
// the checksum coverage of a block header, and size-checked data sections.
#pragma once

#include "core/checksum.hpp"
#include "core/headers.hpp"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace zantic::binarize::detail {

// Writes `value` as two bytes, least significant first. WriteError on failure.
core::EResult write_u16(FILE* file, uint16_t value);

// Reads two little-endian bytes into `value` (untouched on failure). ReadError
// on a short read or a set error indicator.
core::EResult read_u16(FILE* file, uint16_t& value);

// Feeds the header fields exactly as stored: type, compression,
// uncompressed_size and, only for a compressed block, compressed_size.
void append_header(core::Checksum& checksum, const core::BlockHeader& header);

// Feeds a 16-bit field as its two stored bytes.
void append_u16(core::Checksum& checksum, uint16_t value);

// Length of the stored data section: compressed_size when compressed, else
// uncompressed_size.
uint64_t stored_size(const core::BlockHeader& header);

// True when at least `size` bytes lie between the current position and the end
// of the file. The position is left where it was (also on false); a stream
// whose position or size cannot be told gives false.
bool fits_in_file(FILE* file, uint64_t size);

// Reads the `size` bytes of a data section into `dst` (replacing its content),
// after checking with fits_in_file that they exist, so a corrupt size never
// causes an allocation the file cannot back. ReadError otherwise. A size of 0
// reads nothing and leaves `dst` empty.
core::EResult read_exact(FILE* file, uint64_t size, std::vector<uint8_t>& dst);

// A metadata or G-code block in its stored form: the header with both sizes,
// the 2-byte encoding parameter, the stored (possibly compressed) data, and
// the checksum over all three (not yet including anything after them).
struct PackedBlock {
    core::BlockHeader header;
    uint16_t encoding{0};
    std::vector<uint8_t> stored;
    core::Checksum checksum{core::EChecksumType::none};
};

// Builds the stored form of a block of `block_type` from its `encoded` data
// (taken over): compressed by `compression` when `has_content` is set
// (callers set it when the block has content; an empty block stores nothing
// and keeps the requested compression in its header), with a checksum of
// `checksum_type`. Touches no file, so blocks can be packed on any thread.
// Compression values outside the enumeration give InvalidCompressionType,
// sizes beyond 32 bits give `too_large` (encoded data) or DataCompressionError
// (compressed data).
core::EResult pack_encoded_block(core::EBlockType block_type, core::ECompressionType compression, uint16_t encoding,
                                 std::vector<uint8_t>&& encoded, bool has_content, core::EResult too_large,
                                 core::EChecksumType checksum_type, PackedBlock& packed);

// Writes header, encoding parameter and stored data of `packed`, not its
// checksum. WriteError when a write fails.
core::EResult write_packed_block(FILE* file, const PackedBlock& packed);

// pack_encoded_block then write_packed_block, feeding `checksum` with
// everything the packed checksum covers; nothing is written when packing
// fails.
core::EResult write_encoded_block(FILE* file, core::EBlockType block_type, core::ECompressionType compression,
                                  uint16_t encoding, const std::vector<uint8_t>& encoded, bool compress,
                                  core::EResult too_large, core::Checksum& checksum);

// Reads the data section that follows the parameters of a metadata or G-code
// block and expands it into `dst` (replacing its content). A block whose two
// sizes are 0 is empty whatever its compression. ReadError when the stored
// length does not fit in the file or the read fails, DataUncompressionError
// when decompression fails.
core::EResult read_encoded_data(FILE* file, const core::BlockHeader& header, std::vector<uint8_t>& dst);

// Steps over the checksum bytes that end every block of a file with checksums.
// ReadError when they cannot be read; nothing is compared.
core::EResult skip_checksum(FILE* file, const core::FileHeader& file_header);

} // namespace zantic::binarize::detail

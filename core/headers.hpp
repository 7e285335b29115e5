// On-disk file header, block header and thumbnail parameters, their sizes,
// and the exact-count stdio routines every reader and writer of the format
// uses. Every size of a block's layout is computed here and nowhere else.
#pragma once

#include "core/enums.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zantic::core {

// "GCDE" read as a little-endian 32-bit number.
inline constexpr uint32_t MAGIC = 0x45444347;

// Reads exactly `size` bytes with one fread. True when all bytes arrived and
// the stream's (sticky) error indicator is clear afterwards.
bool read_from_file(FILE* file, void* data, size_t size);

// Writes exactly `size` bytes with one fwrite. True when all bytes were
// written and the error indicator is clear afterwards.
bool write_to_file(FILE* file, const void* data, size_t size);

// One little-endian field at the current position, with the exactness of
// read_from_file / write_to_file. A failed read leaves `value` untouched.
bool read_le16(FILE* file, uint16_t& value);
bool read_le32(FILE* file, uint32_t& value);
bool write_le16(FILE* file, uint16_t value);
bool write_le32(FILE* file, uint32_t value);

// The 10-byte header at offset 0 of every binary file.
struct FileHeader {
    uint32_t magic{MAGIC};
    uint32_t version{FORMAT_VERSION};
    uint16_t checksum_type{static_cast<uint16_t>(EChecksumType::none)};

    // Reads magic, version and checksum type at the current position, stopping
    // at the first failure (ReadError, InvalidMagicNumber, InvalidVersionNumber
    // when `max_version` is not null and the version is above it,
    // InvalidChecksumType). Leaves the position after the last byte read.
    EResult read(FILE* file, const uint32_t* max_version);

    // Checks magic and checksum type before writing anything, then writes the
    // 10 bytes (WriteError on the first failed write).
    EResult write(FILE* file) const;
};

// Header of one block: 8 bytes when uncompressed, 12 when compressed.
struct BlockHeader {
    // The stored header's length: type, compression and uncompressed size,
    // plus the compressed size when compressed.
    static constexpr size_t PLAIN_SIZE = 8;
    static constexpr size_t COMPRESSED_SIZE = 12;

    uint16_t type{0};
    uint16_t compression{0};
    uint32_t uncompressed_size{0};
    uint32_t compressed_size{0};
    // Offset of the header's first byte, recorded by read and write; never stored.
    long position{0};

    BlockHeader() = default;
    BlockHeader(uint16_t type, uint16_t compression, uint32_t uncompressed_size, uint32_t compressed_size = 0);

    // Records `position`, then reads type (InvalidBlockType for 6 or more),
    // compression (InvalidCompressionType for 4 or more, and for anything but
    // none in a thumbnail header), uncompressed size and,
    // only when compressed, compressed size. Success leaves the stream at the
    // block's parameters; a failure leaves it where the failing read stopped.
    EResult read(FILE* file);

    // Records `position` and writes the bytes of store(); nothing is checked.
    EResult write(FILE* file);

    // COMPRESSED_SIZE when `compression` is not none, else PLAIN_SIZE.
    size_t get_size() const;

    // Lays the header out as it is stored, get_size() bytes into `out` (room
    // for COMPRESSED_SIZE); returns get_size(). These are the bytes write()
    // puts on disk and the bytes a block's checksum covers first.
    size_t store(uint8_t* out) const;
};

// Whether the header names a block of `type`.
inline bool is_type(const BlockHeader& block_header, EBlockType type) {
    return block_header.type == static_cast<uint16_t>(type);
}

class Checksum;

// Feeds `checksum` with the header's stored bytes (BlockHeader::store), the
// first bytes every block checksum covers.
void append_header_bytes(Checksum& checksum, const BlockHeader& header);

// The 6-byte parameters of a thumbnail block; validated by the thumbnail block.
struct ThumbnailParams {
    uint16_t format{0};
    uint16_t width{0};
    uint16_t height{0};

    // Reads format, width and height (2 bytes each) at the current position;
    // ReadError on the first failure. The values are not validated here.
    EResult read(FILE* file);
    // Writes the three fields in the same order; WriteError on the first failure.
    EResult write(FILE* file) const;
};

// 2 for the metadata and G-code block types, 6 for Thumbnail, 0 otherwise.
size_t block_parameters_size(EBlockType type);
// Length of the stored data section: compressed_size when the header names a
// compression, else uncompressed_size.
uint64_t block_stored_size(const BlockHeader& block_header);
// Parameters plus stored data. All sizes of a block are summed in 64 bits, so
// no field value can wrap them.
uint64_t block_payload_size(const BlockHeader& block_header);
// 4 for CRC32, 0 otherwise.
size_t checksum_size(EChecksumType type);
// Parameters, stored data and checksum.
uint64_t block_content_size(const FileHeader& file_header, const BlockHeader& block_header);

} // namespace zantic::core

// On-disk file header, block header and thumbnail parameters, their sizes,
// and the exact-count stdio routines every reader and writer of the format uses.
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

// The 10-byte header at offset 0 of every binary file.
struct FileHeader {
    uint32_t magic{MAGIC};
    uint32_t version{1};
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

    // Records `position` and writes the fields as stored; nothing is checked.
    EResult write(FILE* file);

    // 12 when `compression` is not none, else 8.
    size_t get_size() const;
};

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
// Parameters plus stored data.
size_t block_payload_size(const BlockHeader& block_header);
// 4 for CRC32, 0 otherwise.
size_t checksum_size(EChecksumType type);
// Parameters, stored data and checksum.
size_t block_content_size(const FileHeader& file_header, const BlockHeader& block_header);

} // namespace zantic::core

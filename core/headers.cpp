// File header, block header and thumbnail parameters: explicit little-endian
// serialisation field by field, so the bytes on disk never depend on the host.
#include "core/headers.hpp"

namespace zantic::core {

namespace {

bool read_u16(FILE* file, uint16_t& value) {
    uint8_t bytes[2];
    if (!read_from_file(file, bytes, sizeof(bytes)))
        return false;
    value = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    return true;
}

bool read_u32(FILE* file, uint32_t& value) {
    uint8_t bytes[4];
    if (!read_from_file(file, bytes, sizeof(bytes)))
        return false;
    value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
            (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return true;
}

bool write_u16(FILE* file, uint16_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return write_to_file(file, bytes, sizeof(bytes));
}

bool write_u32(FILE* file, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return write_to_file(file, bytes, sizeof(bytes));
}

constexpr uint16_t BLOCK_TYPE_COUNT = static_cast<uint16_t>(EBlockType::Thumbnail) + 1;
constexpr uint16_t COMPRESSION_TYPE_COUNT = static_cast<uint16_t>(ECompressionType::Heatshrink_12_4) + 1;
constexpr uint16_t CHECKSUM_TYPE_COUNT = static_cast<uint16_t>(EChecksumType::CRC32) + 1;

bool is_compressed(uint16_t compression) { return compression != static_cast<uint16_t>(ECompressionType::none); }

} // namespace

bool read_from_file(FILE* file, void* data, size_t size) {
    const size_t got = fread(data, 1, size, file);
    return got == size && ferror(file) == 0;
}

bool write_to_file(FILE* file, const void* data, size_t size) {
    const size_t put = fwrite(data, 1, size, file);
    return put == size && ferror(file) == 0;
}

EResult FileHeader::read(FILE* file, const uint32_t* max_version) {
    if (!read_u32(file, magic))
        return EResult::ReadError;
    if (magic != MAGIC)
        return EResult::InvalidMagicNumber;
    if (!read_u32(file, version))
        return EResult::ReadError;
    if (max_version != nullptr && version > *max_version)
        return EResult::InvalidVersionNumber;
    if (!read_u16(file, checksum_type))
        return EResult::ReadError;
    if (checksum_type >= CHECKSUM_TYPE_COUNT)
        return EResult::InvalidChecksumType;
    return EResult::Success;
}

EResult FileHeader::write(FILE* file) const {
    if (magic != MAGIC)
        return EResult::InvalidMagicNumber;
    if (checksum_type >= CHECKSUM_TYPE_COUNT)
        return EResult::InvalidChecksumType;
    if (!write_u32(file, magic) || !write_u32(file, version) || !write_u16(file, checksum_type))
        return EResult::WriteError;
    return EResult::Success;
}

BlockHeader::BlockHeader(uint16_t type, uint16_t compression, uint32_t uncompressed_size, uint32_t compressed_size)
    : type(type), compression(compression), uncompressed_size(uncompressed_size), compressed_size(compressed_size),
      position(0) {}

EResult BlockHeader::read(FILE* file) {
    // A position that cannot be told would make every later seek of this
    // block wrong, so it counts as a failed read.
    position = ftell(file);
    if (position < 0)
        return EResult::ReadError;
    if (!read_u16(file, type))
        return EResult::ReadError;
    if (type >= BLOCK_TYPE_COUNT)
        return EResult::InvalidBlockType;
    if (!read_u16(file, compression))
        return EResult::ReadError;
    // Thumbnails are always stored as they are; a thumbnail header naming a
    // compression would make the walk step over compressed_size bytes while
    // the thumbnail reader takes uncompressed_size, so it is refused here,
    // where every reader of the format passes.
    if (compression >= COMPRESSION_TYPE_COUNT ||
        (type == static_cast<uint16_t>(EBlockType::Thumbnail) && is_compressed(compression)))
        return EResult::InvalidCompressionType;
    if (!read_u32(file, uncompressed_size))
        return EResult::ReadError;
    if (is_compressed(compression) && !read_u32(file, compressed_size))
        return EResult::ReadError;
    return EResult::Success;
}

EResult BlockHeader::write(FILE* file) {
    position = ftell(file);
    if (position < 0)
        return EResult::WriteError;
    if (!write_u16(file, type) || !write_u16(file, compression) || !write_u32(file, uncompressed_size))
        return EResult::WriteError;
    if (is_compressed(compression) && !write_u32(file, compressed_size))
        return EResult::WriteError;
    return EResult::Success;
}

size_t BlockHeader::get_size() const { return is_compressed(compression) ? 12 : 8; }

EResult ThumbnailParams::read(FILE* file) {
    if (!read_u16(file, format) || !read_u16(file, width) || !read_u16(file, height))
        return EResult::ReadError;
    return EResult::Success;
}

EResult ThumbnailParams::write(FILE* file) const {
    if (!write_u16(file, format) || !write_u16(file, width) || !write_u16(file, height))
        return EResult::WriteError;
    return EResult::Success;
}

size_t block_parameters_size(EBlockType type) {
    switch (type) {
    case EBlockType::FileMetadata:
    case EBlockType::GCode:
    case EBlockType::SlicerMetadata:
    case EBlockType::PrinterMetadata:
    case EBlockType::PrintMetadata:
        return 2;
    case EBlockType::Thumbnail:
        return 6;
    }
    return 0;
}

size_t block_payload_size(const BlockHeader& block_header) {
    const size_t data_size =
        is_compressed(block_header.compression) ? block_header.compressed_size : block_header.uncompressed_size;
    return block_parameters_size(static_cast<EBlockType>(block_header.type)) + data_size;
}

size_t checksum_size(EChecksumType type) { return type == EChecksumType::CRC32 ? 4 : 0; }

size_t block_content_size(const FileHeader& file_header, const BlockHeader& block_header) {
    return block_payload_size(block_header) + checksum_size(static_cast<EChecksumType>(file_header.checksum_type));
}

} // namespace zantic::core

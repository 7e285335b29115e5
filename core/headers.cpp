// File header, block header and thumbnail parameters: explicit little-endian
// serialisation through core/byte_order.hpp, so the bytes on disk never depend
// on the host. The block header's stored bytes come from BlockHeader::store
// alone, for writing and for the checksum, and the sizes of a block's parts
// are computed here alone. A stored number outside its enumeration is refused
// on reading before any size that depends on it is used.
#include "core/headers.hpp"

#include "core/block_rules.hpp"
#include "core/byte_order.hpp"
#include "core/checksum.hpp"

namespace zantic::core {

namespace {

// Any number but none counts as compressed, even one outside the enumeration, so readers check the
// range before they rely on this.
bool is_compressed(uint16_t compression) { return compression != static_cast<uint16_t>(ECompressionType::none); }

} // namespace

bool read_from_file(FILE* file, void* data, size_t size) {
    // With an item size of 1, fread returns a byte count, so a file that ends early shows up as
    // got < size.
    const size_t got = fread(data, 1, size, file);
    // The stream's error flag stays set until it is cleared, so an earlier failure on the same
    // stream also makes this return false.
    return got == size && ferror(file) == 0;
}

bool write_to_file(FILE* file, const void* data, size_t size) {
    const size_t put = fwrite(data, 1, size, file);
    // Success means stdio took the bytes; buffered data can still fail to reach the disk at a
    // later flush or close.
    return put == size && ferror(file) == 0;
}

bool read_le16(FILE* file, uint16_t& value) {
    uint8_t bytes[2];
    if (!read_from_file(file, bytes, sizeof(bytes)))
        return false;
    value = load_le16(bytes);
    return true;
}

bool read_le32(FILE* file, uint32_t& value) {
    uint8_t bytes[4];
    if (!read_from_file(file, bytes, sizeof(bytes)))
        return false;
    value = load_le32(bytes);
    return true;
}

bool write_le16(FILE* file, uint16_t value) {
    uint8_t bytes[2];
    store_le16(bytes, value);
    return write_to_file(file, bytes, sizeof(bytes));
}

bool write_le32(FILE* file, uint32_t value) {
    uint8_t bytes[4];
    store_le32(bytes, value);
    return write_to_file(file, bytes, sizeof(bytes));
}

// Fields are assigned as they are read, so after a failure the object holds a mix of new and
// earlier values. A null max_version accepts every version.
EResult FileHeader::read(FILE* file, const uint32_t* max_version) {
    if (!read_le32(file, magic))
        return EResult::ReadError;
    if (magic != MAGIC)
        return EResult::InvalidMagicNumber;
    if (!read_le32(file, version))
        return EResult::ReadError;
    if (max_version != nullptr && version > *max_version)
        return EResult::InvalidVersionNumber;
    if (!read_le16(file, checksum_type))
        return EResult::ReadError;
    // The type decides how many checksum bytes follow each block, so 2 or more is refused here,
    // before any block is measured.
    if (checksum_type >= CHECKSUM_TYPE_COUNT)
        return EResult::InvalidChecksumType;
    return EResult::Success;
}

// Both checks come before the first write, so a refused header leaves the file untouched.
EResult FileHeader::write(FILE* file) const {
    if (magic != MAGIC)
        return EResult::InvalidMagicNumber;
    if (checksum_type >= CHECKSUM_TYPE_COUNT)
        return EResult::InvalidChecksumType;
    if (!write_le32(file, magic) || !write_le32(file, version) || !write_le16(file, checksum_type))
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
    if (!read_le16(file, type))
        return EResult::ReadError;
    // The type must pass first, because check_block_compression relies on a valid one to apply the
    // thumbnail rule.
    if (const EResult result = check_block_type(type); result != EResult::Success)
        return result;
    if (!read_le16(file, compression))
        return EResult::ReadError;
    if (const EResult result = check_block_compression(type, compression); result != EResult::Success)
        return result;
    if (!read_le32(file, uncompressed_size))
        return EResult::ReadError;
    // Without compression the field is not in the file, and compressed_size keeps whatever the
    // object held before.
    if (is_compressed(compression) && !read_le32(file, compressed_size))
        return EResult::ReadError;
    return EResult::Success;
}

EResult BlockHeader::write(FILE* file) {
    position = ftell(file);
    if (position < 0)
        return EResult::WriteError;
    // The array has room for the longer form; store() returns how many bytes are really used, 8 or
    // 12, and only those are written.
    uint8_t bytes[COMPRESSED_SIZE];
    return write_to_file(file, bytes, store(bytes)) ? EResult::Success : EResult::WriteError;
}

size_t BlockHeader::get_size() const { return is_compressed(compression) ? COMPRESSED_SIZE : PLAIN_SIZE; }

// `out` needs room for get_size() bytes. The fields lie at offsets 0, 2, 4 and, with compression
// only, 8.
size_t BlockHeader::store(uint8_t* out) const {
    store_le16(out, type);
    store_le16(out + 2, compression);
    store_le32(out + 4, uncompressed_size);
    if (is_compressed(compression))
        store_le32(out + 8, compressed_size);
    return get_size();
}

// Hashing the output of store() keeps the checksum over the same bytes that write() puts in the
// file.
void append_header_bytes(Checksum& checksum, const BlockHeader& header) {
    uint8_t bytes[BlockHeader::COMPRESSED_SIZE];
    checksum.append(bytes, header.store(bytes));
}

EResult ThumbnailParams::read(FILE* file) {
    if (!read_le16(file, format) || !read_le16(file, width) || !read_le16(file, height))
        return EResult::ReadError;
    return EResult::Success;
}

EResult ThumbnailParams::write(FILE* file) const {
    if (!write_le16(file, format) || !write_le16(file, width) || !write_le16(file, height))
        return EResult::WriteError;
    return EResult::Success;
}

// Every type but the thumbnail has one 16-bit encoding field; a thumbnail has three: format, width
// and height.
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
    // Reached only when a number outside the enumeration was cast to EBlockType.
    return 0;
}

uint64_t block_stored_size(const BlockHeader& block_header) {
    return is_compressed(block_header.compression) ? block_header.compressed_size : block_header.uncompressed_size;
}

// The sum is made in 64 bits, so a stored size near the 32-bit limit does not wrap. A Deflate
// G-code block with compressed_size 500 gives 2 + 500 = 502.
uint64_t block_payload_size(const BlockHeader& block_header) {
    return block_parameters_size(static_cast<EBlockType>(block_header.type)) + block_stored_size(block_header);
}

size_t checksum_size(EChecksumType type) { return type == EChecksumType::CRC32 ? 4 : 0; }

// Counts what follows the block header, not the header itself: the 502 bytes of such a block
// become 506 with CRC32.
uint64_t block_content_size(const FileHeader& file_header, const BlockHeader& block_header) {
    return block_payload_size(block_header) + checksum_size(static_cast<EChecksumType>(file_header.checksum_type));
}

} // namespace zantic::core

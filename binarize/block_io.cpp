// Block plumbing: see block_io.hpp. The bytes written here (header,
// encoding parameter, data) and the bytes fed to the checksum come from the
// same values in the same order, so a written block always verifies.
#include "binarize/block_io.hpp"

#include "compression/compression.hpp"
#include "core/block_rules.hpp"
#include "core/byte_order.hpp"

#include <limits>
#include <utility>

namespace zantic::binarize::detail {

using core::EResult;

namespace {

// Block headers hold sizes as 32-bit numbers, so this check has to come before a size is narrowed:
// 4294967295 passes, while 4294967296 is refused instead of being cut down to 0.
bool fits_u32(size_t size) { return static_cast<uint64_t>(size) <= std::numeric_limits<uint32_t>::max(); }

EResult encoding_error_of(core::EBlockType type) {
    return type == core::EBlockType::GCode ? EResult::GCodeEncodingError : EResult::MetadataEncodingError;
}

} // namespace

// Fed low byte first, as write_le16 stores it: 0x0102 goes in as 02 then 01, on any host byte
// order. Feeding the value's own memory would give a different checksum on a big-endian machine.
void append_u16(core::Checksum& checksum, uint16_t value) {
    uint8_t bytes[2];
    core::store_le16(bytes, value);
    checksum.append(bytes, sizeof(bytes));
}

bool fits_in_file(FILE* file, uint64_t size) {
    if (size == 0)
        return true;
    // Measured by seeking to the end and back, so the stream must be seekable. A size of 0 has
    // already returned true without touching the stream.
    const long here = std::ftell(file);
    if (here < 0 || std::fseek(file, 0, SEEK_END) != 0)
        return false;
    const long end = std::ftell(file);
    // Going back is required whatever the answer, so that the caller's
    // position is kept.
    if (std::fseek(file, here, SEEK_SET) != 0 || end < here)
        return false;
    // With the position at 100 and the end at 150, a size of 50 fits and 51 does not. Comparing
    // against the remaining length, instead of adding size to the position, keeps a huge 64-bit
    // size from wrapping around.
    return static_cast<uint64_t>(end - here) >= size;
}

EResult read_exact(FILE* file, uint64_t size, std::vector<uint8_t>& dst) {
    dst.clear();
    if (size == 0)
        return EResult::Success;
    if (!fits_in_file(file, size))
        return EResult::ReadError;
    dst.resize(static_cast<size_t>(size));
    if (!core::read_from_file(file, dst.data(), dst.size())) {
        // After a short read the buffer may hold a mix of file bytes and zeros, so it is emptied;
        // every failure here leaves dst empty.
        dst.clear();
        return EResult::ReadError;
    }
    return EResult::Success;
}

EResult pack_encoded_block(EncodedBlock&& block, core::EChecksumType checksum_type, PackedBlock& packed) {
    // A value outside the enumeration would be written into the header and
    // make the file unreadable, so it is refused before anything is written.
    if (static_cast<uint16_t>(block.compression) >= core::COMPRESSION_TYPE_COUNT)
        return EResult::InvalidCompressionType;
    if (!fits_u32(block.text.size()))
        return encoding_error_of(block.type);

    // The compressed size starts at 0 and changes only if compression runs. A text of 1000 bytes
    // stored as is gets the sizes 1000 and 0; deflated to 400 bytes it gets 1000 and 400.
    packed.header = core::BlockHeader(static_cast<uint16_t>(block.type), static_cast<uint16_t>(block.compression),
                                      static_cast<uint32_t>(block.text.size()), 0);
    packed.encoding = block.encoding;
    packed.stored.clear();
    // A block without content stores nothing: both sizes stay 0.
    if (block.text.empty() || block.compression == core::ECompressionType::none) {
        packed.stored = std::move(block.text);
    } else {
        if (!compression::compress_data(block.text, packed.stored, block.compression) ||
            !fits_u32(packed.stored.size()))
            return EResult::DataCompressionError;
        packed.header.compressed_size = static_cast<uint32_t>(packed.stored.size());
    }

    // The checksum starts only once the header has its final compressed size, since the header
    // bytes are fed first. Setting a header field after this point would make the stored checksum
    // disagree with the block.
    packed.checksum = core::Checksum(checksum_type);
    core::append_header_bytes(packed.checksum, packed.header);
    append_u16(packed.checksum, packed.encoding);
    packed.checksum.append(packed.stored);
    return EResult::Success;
}

EResult write_packed_block(FILE* file, const PackedBlock& packed) {
    core::BlockHeader header = packed.header; // write records the header's position
    if (const EResult result = header.write(file); result != EResult::Success)
        return result;
    if (!core::write_le16(file, packed.encoding))
        return EResult::WriteError;
    if (!packed.stored.empty() && !core::write_to_file(file, packed.stored.data(), packed.stored.size()))
        return EResult::WriteError;
    return EResult::Success;
}

// The packed checksum is left unused here: the same bytes are fed to the caller's object instead,
// which may already cover other data or take more before it is written.
EResult write_encoded_block(FILE* file, EncodedBlock&& block, core::Checksum& checksum) {
    PackedBlock packed;
    if (const EResult result = pack_encoded_block(std::move(block), checksum.get_type(), packed);
        result != EResult::Success)
        return result;
    if (const EResult result = write_packed_block(file, packed); result != EResult::Success)
        return result;
    // Reached only after the whole block is written, so a failed pack or write leaves the caller's
    // checksum as it was.
    core::append_header_bytes(checksum, packed.header);
    append_u16(checksum, packed.encoding);
    checksum.append(packed.stored);
    return EResult::Success;
}

EResult read_encoded_data(FILE* file, const core::BlockHeader& header, std::vector<uint8_t>& dst) {
    std::vector<uint8_t> stored;
    if (const EResult result = read_exact(file, core::block_stored_size(header), stored); result != EResult::Success)
        return result;
    return expand_encoded_data(header, std::move(stored), dst);
}

EResult expand_encoded_data(const core::BlockHeader& header, std::vector<uint8_t>&& stored, std::vector<uint8_t>& dst) {
    if (core::is_stored_as_is(header, stored.size())) {
        dst = std::move(stored);
        return EResult::Success;
    }
    // Decompression goes into a separate buffer, so dst keeps its old content when it fails.
    std::vector<uint8_t> expanded;
    if (!compression::decompress_data(stored, expanded, static_cast<core::ECompressionType>(header.compression),
                                      header.uncompressed_size))
        return EResult::DataUncompressionError;
    dst = std::move(expanded);
    return EResult::Success;
}

// No bytes are copied when the data is stored as is, so payload is valid only while its source
// lives unchanged: the caller's stored bytes in that case, otherwise expanded. On failure payload
// and payload_size are not set.
EResult expand_encoded_data(const core::BlockHeader& header, const uint8_t* stored, size_t size,
                            std::vector<uint8_t>& expanded, const uint8_t*& payload, size_t& payload_size) {
    if (core::is_stored_as_is(header, size)) {
        payload = stored;
        payload_size = size;
        return EResult::Success;
    }
    if (!compression::decompress_data(stored, size, expanded, static_cast<core::ECompressionType>(header.compression),
                                      header.uncompressed_size))
        return EResult::DataUncompressionError;
    payload = expanded.data();
    payload_size = expanded.size();
    return EResult::Success;
}

EResult read_encoding(FILE* file, uint16_t& encoding) {
    return core::read_le16(file, encoding) ? EResult::Success : EResult::ReadError;
}

EResult write_checksum(FILE* file, const core::Checksum& checksum) {
    if (checksum.get_type() == core::EChecksumType::none)
        return EResult::Success;
    return checksum.write(file) == EResult::Success ? EResult::Success : EResult::WriteError;
}

EResult skip_checksum(FILE* file, const core::FileHeader& file_header) {
    const auto type = static_cast<core::EChecksumType>(file_header.checksum_type);
    if (type == core::EChecksumType::none)
        return EResult::Success;
    // The type decides how many bytes the read consumes; the value lands in a scratch object and
    // is dropped. This leaves the stream just past the block.
    core::Checksum scratch(type);
    return scratch.read(file) == EResult::Success ? EResult::Success : EResult::ReadError;
}

} // namespace zantic::binarize::detail

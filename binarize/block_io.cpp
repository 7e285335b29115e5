#include "binarize/block_io.hpp"

#include "compression/compression.hpp"

#include <array>
#include <limits>
#include <utility>

namespace zantic::binarize::detail {

using core::EResult;

namespace {

constexpr uint16_t compression_count = 4;

std::array<uint8_t, 2> le16(uint16_t value) {
    return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}

std::array<uint8_t, 4> le32(uint32_t value) {
    return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF),
            static_cast<uint8_t>((value >> 16) & 0xFF), static_cast<uint8_t>(value >> 24)};
}

bool fits_u32(size_t size) { return static_cast<uint64_t>(size) <= std::numeric_limits<uint32_t>::max(); }

} // namespace

EResult write_u16(FILE* file, uint16_t value) {
    const auto bytes = le16(value);
    return core::write_to_file(file, bytes.data(), bytes.size()) ? EResult::Success : EResult::WriteError;
}

EResult read_u16(FILE* file, uint16_t& value) {
    std::array<uint8_t, 2> bytes{};
    if (!core::read_from_file(file, bytes.data(), bytes.size()))
        return EResult::ReadError;
    value = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    return EResult::Success;
}

void append_u16(core::Checksum& checksum, uint16_t value) {
    const auto bytes = le16(value);
    checksum.append(bytes.data(), bytes.size());
}

void append_header(core::Checksum& checksum, const core::BlockHeader& header) {
    append_u16(checksum, header.type);
    append_u16(checksum, header.compression);
    const auto uncompressed = le32(header.uncompressed_size);
    checksum.append(uncompressed.data(), uncompressed.size());
    if (header.compression != static_cast<uint16_t>(core::ECompressionType::none)) {
        const auto compressed = le32(header.compressed_size);
        checksum.append(compressed.data(), compressed.size());
    }
}

uint64_t stored_size(const core::BlockHeader& header) {
    return header.compression != static_cast<uint16_t>(core::ECompressionType::none) ? header.compressed_size
                                                                                     : header.uncompressed_size;
}

bool fits_in_file(FILE* file, uint64_t size) {
    if (size == 0)
        return true;
    const long here = std::ftell(file);
    if (here < 0 || std::fseek(file, 0, SEEK_END) != 0)
        return false;
    const long end = std::ftell(file);
    // Going back is required whatever the answer, so that the caller's
    // position is kept.
    if (std::fseek(file, here, SEEK_SET) != 0 || end < here)
        return false;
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
        dst.clear();
        return EResult::ReadError;
    }
    return EResult::Success;
}

EResult pack_encoded_block(core::EBlockType block_type, core::ECompressionType compression, uint16_t encoding,
                           std::vector<uint8_t>&& encoded, bool has_content, EResult too_large,
                           core::EChecksumType checksum_type, PackedBlock& packed) {
    // A value outside the enumeration would be written into the header and
    // make the file unreadable, so it is refused before anything is written.
    if (static_cast<uint16_t>(compression) >= compression_count)
        return EResult::InvalidCompressionType;
    if (!fits_u32(encoded.size()))
        return too_large;

    packed.header = core::BlockHeader(static_cast<uint16_t>(block_type), static_cast<uint16_t>(compression), 0, 0);
    packed.encoding = encoding;
    packed.stored.clear();
    // An empty block stores nothing: both sizes stay 0.
    if (has_content) {
        packed.header.uncompressed_size = static_cast<uint32_t>(encoded.size());
        if (compression == core::ECompressionType::none) {
            packed.stored = std::move(encoded);
        } else {
            if (!compression::compress_data(encoded, packed.stored, compression) || !fits_u32(packed.stored.size()))
                return EResult::DataCompressionError;
            packed.header.compressed_size = static_cast<uint32_t>(packed.stored.size());
        }
    }

    packed.checksum = core::Checksum(checksum_type);
    append_header(packed.checksum, packed.header);
    append_u16(packed.checksum, packed.encoding);
    packed.checksum.append(packed.stored);
    return EResult::Success;
}

EResult write_packed_block(FILE* file, const PackedBlock& packed) {
    core::BlockHeader header = packed.header; // write records the header's position
    if (const EResult result = header.write(file); result != EResult::Success)
        return result;
    if (const EResult result = write_u16(file, packed.encoding); result != EResult::Success)
        return result;
    if (!packed.stored.empty() && !core::write_to_file(file, packed.stored.data(), packed.stored.size()))
        return EResult::WriteError;
    return EResult::Success;
}

EResult write_encoded_block(FILE* file, core::EBlockType block_type, core::ECompressionType compression,
                            uint16_t encoding, const std::vector<uint8_t>& encoded, bool compress, EResult too_large,
                            core::Checksum& checksum) {
    PackedBlock packed;
    if (const EResult result = pack_encoded_block(block_type, compression, encoding, std::vector<uint8_t>(encoded),
                                                  compress, too_large, checksum.get_type(), packed);
        result != EResult::Success)
        return result;
    if (const EResult result = write_packed_block(file, packed); result != EResult::Success)
        return result;
    append_header(checksum, packed.header);
    append_u16(checksum, packed.encoding);
    checksum.append(packed.stored);
    return EResult::Success;
}

EResult read_encoded_data(FILE* file, const core::BlockHeader& header, std::vector<uint8_t>& dst) {
    std::vector<uint8_t> stored;
    if (const EResult result = read_exact(file, stored_size(header), stored); result != EResult::Success)
        return result;

    const auto compression = static_cast<core::ECompressionType>(header.compression);
    // Nothing stored and nothing promised: an empty block, also when a
    // compression was requested for it (there is no stream to expand then).
    if (compression == core::ECompressionType::none || (stored.empty() && header.uncompressed_size == 0)) {
        dst = std::move(stored);
        return EResult::Success;
    }
    std::vector<uint8_t> expanded;
    if (!compression::decompress_data(stored, expanded, compression, header.uncompressed_size))
        return EResult::DataUncompressionError;
    dst = std::move(expanded);
    return EResult::Success;
}

EResult skip_checksum(FILE* file, const core::FileHeader& file_header) {
    const auto type = static_cast<core::EChecksumType>(file_header.checksum_type);
    if (type == core::EChecksumType::none)
        return EResult::Success;
    core::Checksum scratch(type);
    return scratch.read(file) == EResult::Success ? EResult::Success : EResult::ReadError;
}

} // namespace zantic::binarize::detail

// The block rules of block_rules.hpp. The order is one table of allowed
// successors per type, so that a reader can also say what it expected.
#include "core/block_rules.hpp"

#include "core/byte_order.hpp"

#include <limits>

namespace zantic::core {

namespace {

// Gives each type its own bit, so a set of successors fits in one word and feed tests membership
// with a single AND.
constexpr uint16_t bit(EBlockType type) { return static_cast<uint16_t>(1u << static_cast<unsigned>(type)); }

// One past the highest type number: it picks the table's last row and can never equal a type that
// check_block_type accepts.
constexpr uint16_t START = BLOCK_TYPE_COUNT;

// Successors by previous type, indexed by the type's number; the last entry
// is the start of the file.
constexpr uint16_t FOLLOWERS[BLOCK_TYPE_COUNT + 1] = {
    /* FileMetadata */ bit(EBlockType::PrinterMetadata),
    /* GCode */ bit(EBlockType::GCode),
    /* SlicerMetadata */ bit(EBlockType::GCode),
    /* PrinterMetadata */ bit(EBlockType::Thumbnail) | bit(EBlockType::PrintMetadata),
    /* PrintMetadata */ bit(EBlockType::SlicerMetadata),
    /* Thumbnail */ bit(EBlockType::Thumbnail) | bit(EBlockType::PrintMetadata),
    /* start */ bit(EBlockType::FileMetadata) | bit(EBlockType::PrinterMetadata),
};

// A type added to the count stops the build here until the table has a row for it. Only the count
// is compared, so the rows must be kept in the order of the enum's numbers by hand.
static_assert(static_cast<uint16_t>(EBlockType::Thumbnail) + 1 == BLOCK_TYPE_COUNT, "FOLLOWERS lists every block type");

bool is_compressed(uint16_t compression) { return compression != static_cast<uint16_t>(ECompressionType::none); }

} // namespace

EResult check_block_type(uint16_t type) {
    return type >= BLOCK_TYPE_COUNT ? EResult::InvalidBlockType : EResult::Success;
}

// Expects a type already passed by check_block_type; an unknown type is not refused here.
EResult check_block_compression(uint16_t type, uint16_t compression) {
    if (compression >= COMPRESSION_TYPE_COUNT ||
        (type == static_cast<uint16_t>(EBlockType::Thumbnail) && is_compressed(compression)))
        return EResult::InvalidCompressionType;
    return EResult::Success;
}

// The first rule broken decides the result, in the order format, width, height, data size.
EResult check_thumbnail(const ThumbnailParams& params, uint64_t data_size) {
    if (params.format >= THUMBNAIL_FORMAT_COUNT)
        return EResult::InvalidThumbnailFormat;
    if (params.width == 0)
        return EResult::InvalidThumbnailWidth;
    if (params.height == 0)
        return EResult::InvalidThumbnailHeight;
    // The size field is 32 bits wide: an image it cannot describe is refused
    // like an empty one.
    if (data_size == 0 || data_size > std::numeric_limits<uint32_t>::max())
        return EResult::InvalidThumbnailDataSize;
    return EResult::Success;
}

// Both sizes must be zero. A header that announces 10 uncompressed bytes with nothing stored is
// not empty, so with a compression set it still counts as compressed data.
bool is_empty_block(const BlockHeader& header, uint64_t stored_size) {
    return stored_size == 0 && header.uncompressed_size == 0;
}

bool is_stored_as_is(const BlockHeader& header, uint64_t stored_size) {
    return !is_compressed(header.compression) || is_empty_block(header, stored_size);
}

// Fields are little-endian and checked as soon as their bytes are there, so two bytes holding an
// unknown type give InvalidBlockType, not ReadError. On failure the probe is left partly filled
// and must not be used.
EResult parse_block_probe(const uint8_t* bytes, size_t size, long position, BlockProbe& probe) {
    BlockHeader& header = probe.header;
    header.position = position;
    if (size < 2)
        return EResult::ReadError;
    header.type = load_le16(bytes);
    if (const EResult result = check_block_type(header.type); result != EResult::Success)
        return result;
    if (size < 4)
        return EResult::ReadError;
    header.compression = load_le16(bytes + 2);
    if (const EResult result = check_block_compression(header.type, header.compression); result != EResult::Success)
        return result;
    const size_t header_size = header.get_size();
    const size_t parameters_size = block_parameters_size(static_cast<EBlockType>(header.type));
    // Every load below relies on this one check for its bounds.
    if (size < header_size + parameters_size)
        return EResult::ReadError;
    header.uncompressed_size = load_le32(bytes + 4);
    // The field at offset 8 is read only for a compressed block; otherwise the size is set to 0,
    // so a reused probe keeps no older value.
    header.compressed_size = is_compressed(header.compression) ? load_le32(bytes + 8) : 0;
    const uint8_t* parameters = bytes + header_size;
    if (header.type == static_cast<uint16_t>(EBlockType::Thumbnail)) {
        probe.encoding = 0;
        probe.thumbnail.format = load_le16(parameters);
        probe.thumbnail.width = load_le16(parameters + 2);
        probe.thumbnail.height = load_le16(parameters + 4);
    } else {
        probe.encoding = load_le16(parameters);
        probe.thumbnail = ThumbnailParams{};
    }
    return EResult::Success;
}

// Any value from START up lands on the start row, which keeps the index inside the table.
uint16_t BlockOrder::allowed_after(uint16_t previous) { return FOLLOWERS[previous < START ? previous : START]; }

// The range test comes first because it also bounds the shift. A refused type leaves `last` as it
// was: after PrintMetadata, feeding GCode fails and missing() still answers SlicerMetadata.
EResult BlockOrder::feed(uint16_t type) {
    if (type >= BLOCK_TYPE_COUNT || (allowed_after(last) & (1u << type)) == 0)
        return EResult::InvalidBlockType;
    last = type;
    return EResult::Success;
}

// SlicerMetadata is enough, so a file without G-code blocks is complete. The required metadata
// needs no test here, since feed reaches these two types only through it.
EResult BlockOrder::finish() const {
    const bool complete =
        last == static_cast<uint16_t>(EBlockType::SlicerMetadata) || last == static_cast<uint16_t>(EBlockType::GCode);
    return complete ? EResult::Success : EResult::ReadError;
}

// Names the required block, never an optional one: at the start FileMetadata is allowed too, but
// PrinterMetadata is the answer.
EBlockType BlockOrder::missing() const {
    switch (last) {
    case START:
    case static_cast<uint16_t>(EBlockType::FileMetadata):
        return EBlockType::PrinterMetadata;
    case static_cast<uint16_t>(EBlockType::PrinterMetadata):
    case static_cast<uint16_t>(EBlockType::Thumbnail):
        return EBlockType::PrintMetadata;
    case static_cast<uint16_t>(EBlockType::PrintMetadata):
        return EBlockType::SlicerMetadata;
    default:
        return EBlockType::GCode;
    }
}

uint64_t block_end(const FileHeader& file_header, const BlockHeader& header, uint64_t offset) {
    return offset + header.get_size() + block_content_size(file_header, header);
}

// A block may end exactly at the end of the file: with a file size of 100, an end of 100 fits and
// 101 is a ReadError.
EResult check_block_fits(const FileHeader& file_header, const BlockHeader& header, uint64_t offset,
                         uint64_t file_size) {
    return block_end(file_header, header, offset) > file_size ? EResult::ReadError : EResult::Success;
}

} // namespace zantic::core

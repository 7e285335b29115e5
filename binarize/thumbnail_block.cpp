// Thumbnail block: header (never compressed), the 6-byte parameters, the image
// bytes as given, and the checksum. Writing and reading check the parameters
// in the same order, so a written thumbnail always reads back.
#include "binarize/thumbnail_block.hpp"

#include "binarize/block_io.hpp"
#include "core/block_rules.hpp"
#include "core/checksum.hpp"

#include <utility>

namespace zantic::binarize {

using core::EResult;

EResult ThumbnailBlock::write(FILE* file, core::EChecksumType checksum_type) const {
    if (const EResult result = core::check_thumbnail(params, data.size()); result != EResult::Success)
        return result;

    core::BlockHeader header(static_cast<uint16_t>(core::EBlockType::Thumbnail),
                             static_cast<uint16_t>(core::ECompressionType::none), static_cast<uint32_t>(data.size()),
                             0);
    if (const EResult result = header.write(file); result != EResult::Success)
        return result;
    if (const EResult result = params.write(file); result != EResult::Success)
        return result;
    if (!core::write_to_file(file, data.data(), data.size()))
        return EResult::WriteError;

    core::Checksum checksum(checksum_type);
    core::append_header_bytes(checksum, header);
    detail::append_u16(checksum, params.format);
    detail::append_u16(checksum, params.width);
    detail::append_u16(checksum, params.height);
    checksum.append(data);
    return detail::write_checksum(file, checksum);
}

EResult ThumbnailBlock::read_data(FILE* file, const core::FileHeader& file_header,
                                  const core::BlockHeader& block_header) {
    if (const EResult result = params.read(file); result != EResult::Success)
        return result;
    if (const EResult result = core::check_thumbnail(params, block_header.uncompressed_size);
        result != EResult::Success)
        return result;
    // The header reader has refused any compression, so the data is the image as stored.
    std::vector<uint8_t> image;
    if (const EResult result = detail::read_exact(file, block_header.uncompressed_size, image);
        result != EResult::Success)
        return result;
    data = std::move(image);
    return detail::skip_checksum(file, file_header);
}

} // namespace zantic::binarize

// Payload decoding from memory with the library's own coders: the same
// expansion (decompress_data), INI decoding (decode_metadata) and MeatPack
// decoding the block readers use, so a block decodes here exactly as it does
// in a conversion.
#include "python/native/buffer_blocks.hpp"

#include "compression/compression.hpp"
#include "meatpack/meatpack_decoder.hpp"

namespace zantic::native {
namespace {

using core::EResult;

constexpr uint16_t COMPRESSION_COUNT = static_cast<uint16_t>(core::ECompressionType::Heatshrink_12_4) + 1;
constexpr uint16_t GCODE_ENCODING_COUNT = static_cast<uint16_t>(core::EGCodeEncodingType::MeatPackComments) + 1;

// The encoded data of a block: the stored bytes, expanded when compressed.
EResult expand(const StoredData& stored, std::vector<uint8_t>& encoded) {
    if (stored.compression >= COMPRESSION_COUNT)
        return EResult::InvalidCompressionType;
    const auto compression = static_cast<core::ECompressionType>(stored.compression);
    // Nothing stored and nothing promised: an empty block, also when a
    // compression was requested for it (there is no stream to expand then).
    if (compression == core::ECompressionType::none || (stored.bytes.empty() && stored.uncompressed_size == 0)) {
        encoded = stored.bytes;
        return EResult::Success;
    }
    if (!compression::decompress_data(stored.bytes, encoded, compression, stored.uncompressed_size))
        return EResult::DataUncompressionError;
    return EResult::Success;
}

} // namespace

EResult decode_metadata_payload(const StoredData& stored, binarize::MetadataPairs& pairs) {
    if (stored.encoding != static_cast<uint16_t>(core::EMetadataEncodingType::INI))
        return EResult::InvalidMetadataEncodingType;
    std::vector<uint8_t> encoded;
    if (const EResult result = expand(stored, encoded); result != EResult::Success)
        return result;
    binarize::decode_metadata(encoded, pairs, core::EMetadataEncodingType::INI);
    return EResult::Success;
}

EResult decode_gcode_payload(const StoredData& stored, std::string& text) {
    if (stored.encoding >= GCODE_ENCODING_COUNT)
        return EResult::InvalidGCodeEncodingType;
    std::vector<uint8_t> encoded;
    if (const EResult result = expand(stored, encoded); result != EResult::Success)
        return result;
    if (stored.encoding == static_cast<uint16_t>(core::EGCodeEncodingType::none))
        text.append(encoded.begin(), encoded.end());
    else
        meatpack::MeatPackDecoder::decode(encoded, text);
    return EResult::Success;
}

} // namespace zantic::native

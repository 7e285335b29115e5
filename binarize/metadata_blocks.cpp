// Metadata blocks: ordered key/value pairs stored as INI text, "key=value\n"
// per pair in the given order (the order is part of the output bytes). The
// four kinds differ only in their block type, so one template serves them.
#include "binarize/metadata_blocks.hpp"

#include "binarize/block_io.hpp"

#include <cstring>
#include <utility>

namespace zantic::binarize {

using core::EResult;

namespace {

// Turns key/value pairs into INI text and back, and carries that text to and from a block in an
// open file. Writing passes from the template through the shared base, which encodes into a buffer
// and feeds the caller's checksum; the checksum bytes follow last. Reading takes the encoding
// field, the data and then the checksum bytes in that order, each step starting where the previous
// one left the stream. The first failing step ends either path with its result.
constexpr uint16_t ini = static_cast<uint16_t>(core::EMetadataEncodingType::INI);

} // namespace

void encode_metadata(const MetadataPairs& src, std::vector<uint8_t>& dst, core::EMetadataEncodingType encoding) {
    if (encoding != core::EMetadataEncodingType::INI)
        return;
    // The 2 covers '=' and LF: the pair "a", "bc" becomes "a=bc\n", 1 + 2 + 2 = 5 bytes.
    size_t total = 0;
    for (const auto& [key, value] : src)
        total += key.size() + value.size() + 2;
    dst.reserve(dst.size() + total);
    for (const auto& [key, value] : src) {
        dst.insert(dst.end(), key.begin(), key.end());
        dst.push_back('=');
        dst.insert(dst.end(), value.begin(), value.end());
        dst.push_back('\n');
    }
}

void decode_metadata(const std::vector<uint8_t>& src, MetadataPairs& dst, core::EMetadataEncodingType encoding) {
    if (encoding != core::EMetadataEncodingType::INI || src.empty())
        return;
    const char* pos = reinterpret_cast<const char*>(src.data());
    const char* const end = pos + src.size();
    while (pos < end) {
        const char* line_end = static_cast<const char*>(std::memchr(pos, '\n', static_cast<size_t>(end - pos)));
        const bool last = line_end == nullptr;
        // Text without a final LF still gives its last pair: "a=1\nb=2" yields both.
        if (last)
            line_end = end;
        // The first "=" splits; everything after it, CR included, is the value.
        const char* equals = static_cast<const char*>(std::memchr(pos, '=', static_cast<size_t>(line_end - pos)));
        // Either side may be empty: "=x" gives an empty key, "a=" an empty value, and "a=b=c"
        // splits into "a" and "b=c".
        if (equals != nullptr)
            dst.emplace_back(std::string(pos, equals), std::string(equals + 1, line_end));
        if (last)
            break;
        pos = line_end + 1;
    }
}

EResult BaseMetadataBlock::write(FILE* file, core::EBlockType block_type, core::ECompressionType compression_type,
                                 core::Checksum& checksum) const {
    if (encoding_type != ini)
        return EResult::InvalidMetadataEncodingType;
    std::vector<uint8_t> encoded;
    encode_metadata(raw_data, encoded, core::EMetadataEncodingType::INI);
    return detail::write_encoded_block(file, {block_type, compression_type, encoding_type, std::move(encoded)},
                                       checksum);
}

EResult BaseMetadataBlock::read_data(FILE* file, const core::BlockHeader& block_header) {
    uint16_t encoding = 0;
    if (const EResult result = detail::read_encoding(file, encoding); result != EResult::Success)
        return result;
    // Stored before the check, so after a refusal the member holds the rejected value and a later
    // write() of this object fails too.
    encoding_type = encoding;
    if (encoding != ini)
        return EResult::InvalidMetadataEncodingType;
    std::vector<uint8_t> text;
    if (const EResult result = detail::read_encoded_data(file, block_header, text); result != EResult::Success)
        return result;
    // Reached only once all data is read, so a failed read leaves the earlier pairs alone; a
    // second successful read into the same object adds to them.
    decode_metadata(text, raw_data, core::EMetadataEncodingType::INI);
    return EResult::Success;
}

template <core::EBlockType Type>
EResult MetadataBlock<Type>::write(FILE* file, core::ECompressionType compression_type,
                                   core::EChecksumType checksum_type) const {
    core::Checksum checksum(checksum_type);
    if (const EResult result = BaseMetadataBlock::write(file, Type, compression_type, checksum);
        result != EResult::Success)
        return result;
    return detail::write_checksum(file, checksum);
}

template <core::EBlockType Type>
EResult MetadataBlock<Type>::read_data(FILE* file, const core::FileHeader& file_header,
                                       const core::BlockHeader& block_header) {
    if (const EResult result = BaseMetadataBlock::read_data(file, block_header); result != EResult::Success)
        return result;
    return detail::skip_checksum(file, file_header);
}

// The template's member functions are defined in this source file, so other sources can link only
// against the kinds instantiated here; a new kind needs its own line.
template struct MetadataBlock<core::EBlockType::FileMetadata>;
template struct MetadataBlock<core::EBlockType::PrinterMetadata>;
template struct MetadataBlock<core::EBlockType::PrintMetadata>;
template struct MetadataBlock<core::EBlockType::SlicerMetadata>;

} // namespace zantic::binarize

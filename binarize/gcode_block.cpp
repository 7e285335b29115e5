// G-code block: the text of whole lines, encoded (none or MeatPack, chosen by
// stored_gcode_encoding) and then compressed. What must stay byte-identical:
// the encoder's output for a given text and flags, and the layout header,
// encoding parameter, data, checksum.
#include "binarize/gcode_block.hpp"

#include "binarize/block_io.hpp"
#include "core/checksum.hpp"
#include "meatpack/meatpack_decoder.hpp"
#include "meatpack/meatpack_encoder.hpp"

#include <cstring>

namespace zantic::binarize {

using core::EResult;

// Appends to dst without clearing it, so the caller passes an empty vector to get just this text.
bool encode_gcode(std::string_view src, std::vector<uint8_t>& dst, core::EGCodeEncodingType encoding) {
    switch (encoding) {
    case core::EGCodeEncodingType::none:
        dst.insert(dst.end(), src.begin(), src.end());
        return true;
    case core::EGCodeEncodingType::MeatPack:
    case core::EGCodeEncodingType::MeatPackComments: {
        using meatpack::MeatPackEncoder;
        // Both MeatPack variants drop whitespace; only plain MeatPack drops comments too, so
        // MeatPackComments keeps them in the stored text.
        uint8_t flags = MeatPackEncoder::OmitWhitespace;
        if (encoding == core::EGCodeEncodingType::MeatPack)
            flags |= MeatPackEncoder::RemoveComments;
        MeatPackEncoder encoder(flags);
        encoder.initialize(dst);
        // Each line goes to the encoder with its LF; an unterminated rest of
        // the text is the last line.
        const bool encoded = encoder.encode_text(src, dst);
        // Runs even when encoding failed, so dst may then hold partial output; pack returns on
        // false without using it.
        encoder.finalize(dst);
        return encoded;
    }
    }
    return true;
}

core::EGCodeEncodingType stored_gcode_encoding(std::string_view text, core::EGCodeEncodingType requested) {
    if (requested == core::EGCodeEncodingType::none || text.empty())
        return requested;
    // MeatPack uses 0xFF as its signal byte, so text containing it could be mistaken for commands
    // when decoded. A single such byte anywhere stores the whole block unencoded.
    return std::memchr(text.data(), 0xFF, text.size()) != nullptr ? core::EGCodeEncodingType::none : requested;
}

EResult GCodeBlock::pack(core::ECompressionType compression_type, core::EChecksumType checksum_type,
                         detail::PackedBlock& packed) const {
    if (encoding_type >= core::GCODE_ENCODING_COUNT)
        return EResult::InvalidGCodeEncodingType;
    const core::EGCodeEncodingType encoding =
        stored_gcode_encoding(raw_data, static_cast<core::EGCodeEncodingType>(encoding_type));
    std::vector<uint8_t> encoded;
    // Empty text bypasses the encoder, because initialize and finalize could add bytes of their
    // own and the block would no longer count as empty.
    if (!raw_data.empty() && !encode_gcode(raw_data, encoded, encoding))
        return EResult::GCodeEncodingError;
    // The header parameter carries the encoding actually used, not the one requested: text with a
    // 0xFF byte is marked none even if MeatPack was asked for, so a reader picks the right
    // decoder.
    return detail::pack_encoded_block(
        {core::EBlockType::GCode, compression_type, static_cast<uint16_t>(encoding), std::move(encoded)}, checksum_type,
        packed);
}

EResult GCodeBlock::write_packed(FILE* file, const detail::PackedBlock& packed) {
    if (const EResult result = detail::write_packed_block(file, packed); result != EResult::Success)
        return result;
    return detail::write_checksum(file, packed.checksum);
}

EResult GCodeBlock::write(FILE* file, core::ECompressionType compression_type,
                          core::EChecksumType checksum_type) const {
    detail::PackedBlock packed;
    // Packing finishes before the first byte is written, so an encoding or compression error
    // leaves the file untouched.
    if (const EResult result = pack(compression_type, checksum_type, packed); result != EResult::Success)
        return result;
    return write_packed(file, packed);
}

// Expects the stream just after the block header, then takes encoding, data and checksum in file
// order. Success leaves it at the end of the block; an unpack failure returns with the checksum
// still unread.
EResult GCodeBlock::read_data(FILE* file, const core::FileHeader& file_header, const core::BlockHeader& block_header) {
    uint16_t encoding = 0;
    if (const EResult result = detail::read_encoding(file, encoding); result != EResult::Success)
        return result;
    // Set before the range check, so after InvalidGCodeEncodingType the object shows the value
    // that was refused.
    encoding_type = encoding;
    if (encoding >= core::GCODE_ENCODING_COUNT)
        return EResult::InvalidGCodeEncodingType;

    std::vector<uint8_t> stored;
    if (const EResult result = detail::read_exact(file, core::block_stored_size(block_header), stored);
        result != EResult::Success)
        return result;
    if (const EResult result = unpack(block_header, encoding, std::move(stored)); result != EResult::Success)
        return result;
    return detail::skip_checksum(file, file_header);
}

EResult GCodeBlock::unpack(const core::BlockHeader& block_header, uint16_t encoding, std::vector<uint8_t>&& stored) {
    // The local vector keeps the bytes alive while the pointer overload works on them, and frees
    // them on return.
    const std::vector<uint8_t> held = std::move(stored);
    return unpack(block_header, encoding, held.data(), held.size());
}

EResult GCodeBlock::unpack(const core::BlockHeader& block_header, uint16_t encoding, const uint8_t* stored,
                           size_t size) {
    encoding_type = encoding;
    GCodeText decoded;
    if (const EResult result = decode_gcode_text(block_header, encoding, stored, size, decoded);
        result != EResult::Success)
        return result;
    // The decoded text may view the stored bytes or buffers of the local object, so it is copied
    // out here. It is added after existing text: reading two blocks into one object joins them.
    raw_data.append(decoded.text);
    return EResult::Success;
}

// Where out.text points depends on the path: into stored for plain data, into out.expanded for
// data that was only compressed, and into the caller's buffer or out.decoded for MeatPack. It must
// not outlive that memory.
EResult decode_gcode_text(const core::BlockHeader& block_header, uint16_t encoding, const uint8_t* stored, size_t size,
                          GCodeText& out, char* into, size_t into_size) {
    if (encoding >= core::GCODE_ENCODING_COUNT)
        return EResult::InvalidGCodeEncodingType;
    const uint8_t* payload = nullptr;
    size_t payload_size = 0;
    if (const EResult result =
            detail::expand_encoded_data(block_header, stored, size, out.expanded, payload, payload_size);
        result != EResult::Success)
        return result;
    if (encoding == static_cast<uint16_t>(core::EGCodeEncodingType::none)) {
        out.text = std::string_view(reinterpret_cast<const char*>(payload), payload_size);
        out.in_stored = payload == stored;
        return EResult::Success;
    }
    // decode_into gets no destination size, so the buffer must have room for the largest possible
    // result beforehand. With a room of 300, an into_size of 200 is passed over and out.decoded is
    // used, reallocated only if it is missing or smaller than 300.
    const size_t room = meatpack::MeatPackDecoder::max_decoded_size(payload_size);
    char* text = into;
    if (into == nullptr || into_size < room) {
        // A GCodeText moved from keeps its room count but not its buffer.
        if (!out.decoded || out.decoded_room < room) {
            out.decoded.reset(new char[room]);
            out.decoded_room = room;
        }
        text = out.decoded.get();
    }
    // The view covers just the length decode_into returns; the rest of the buffer is not text and
    // may be uninitialized.
    out.text = std::string_view(text, meatpack::MeatPackDecoder::decode_into(payload, payload_size, text));
    out.in_stored = false;
    return EResult::Success;
}

} // namespace zantic::binarize

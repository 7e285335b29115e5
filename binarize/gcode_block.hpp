// G-code block: G-code text, optionally MeatPack-encoded and compressed.
#pragma once

#include "binarize/block_io.hpp"
#include "core/headers.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zantic::binarize {

// Appends the encoded form of `src`: unchanged for none, a MeatPack stream for
// MeatPack (comment lines dropped) and MeatPackComments (comment lines kept),
// nothing for other values. False when a MeatPack encoding is asked for text
// that would put the byte 0xFF into the stream, which cannot carry it: then
// only the signals that open and close a stream are appended, so the result
// must not be stored (stored_gcode_encoding chooses none for such text).
bool encode_gcode(std::string_view src, std::vector<uint8_t>& dst, core::EGCodeEncodingType encoding);

// The encoding a G-code block stores for `text` when `requested` is asked for:
// `requested`, except that text holding the byte 0xFF is stored with none.
// MeatPack cannot carry that byte (two in a row are its signal prefix), and
// the block's own encoding parameter tells every reader how it was stored.
core::EGCodeEncodingType stored_gcode_encoding(std::string_view text, core::EGCodeEncodingType requested);

// A G-code block's decoded text and the buffers it may point into. Decoding
// block after block into one GCodeText reuses its buffers, allocating only
// when a block needs more room than an earlier one did.
struct GCodeText {
    std::string_view text;           // valid while this object and the stored bytes live
    bool in_stored{false};           // `text` lies in the stored bytes themselves
    std::vector<uint8_t> expanded;   // the expanded data section
    std::unique_ptr<char[]> decoded; // the MeatPack-decoded text
    size_t decoded_room{0};          // bytes allocated at `decoded`
};

// The decoding step of GCodeBlock::unpack without copies it does not need,
// for `size` stored bytes at `stored` that stay where they are: for encoding
// none the text is the expanded data itself (the stored bytes when nothing is
// compressed), otherwise it is MeatPack-decoded into a buffer of its own that
// is not filled first. Results as GCodeBlock::unpack gives them; after a
// failure `out.text` is not to be used.
//
// `into`: when given with room for MeatPackDecoder::max_decoded_size of the
// expanded data (`into_size` bytes), a MeatPack text is decoded there instead
// of into `out.decoded`, so that it can be made where it is written next.
core::EResult decode_gcode_text(const core::BlockHeader& block_header, uint16_t encoding, const uint8_t* stored,
                                size_t size, GCodeText& out, char* into = nullptr, size_t into_size = 0);

struct GCodeBlock {
    uint16_t encoding_type{static_cast<uint16_t>(core::EGCodeEncodingType::none)};
    std::string raw_data;

    // The whole block in its stored form (header, parameters, data and
    // checksum), built without touching a file, so that blocks can be packed
    // on worker threads and written in order. Results as for write.
    core::EResult pack(core::ECompressionType compression_type, core::EChecksumType checksum_type,
                       detail::PackedBlock& packed) const;

    // Writes a packed block with its checksum. WriteError when a write fails.
    static core::EResult write_packed(FILE* file, const detail::PackedBlock& packed);

    // Writes the whole block (header, parameters, data, checksum) with the
    // encoding stored_gcode_encoding chooses for `raw_data`. Empty text gives
    // both sizes 0 and no data. An encoding above MeatPackComments or a
    // compression outside the enumeration is refused before anything is written.
    core::EResult write(FILE* file, core::ECompressionType compression_type, core::EChecksumType checksum_type) const;

    // From the block's parameters to the next block header; appends the
    // decoded text to `raw_data`. A stored length beyond the end of the file is
    // a ReadError before anything is allocated; a block with both sizes 0 is
    // empty whatever its compression.
    core::EResult read_data(FILE* file, const core::FileHeader& file_header, const core::BlockHeader& block_header);

    // The decoding step of read_data for a block whose stored data section
    // (`stored`, taken over) is already in memory: sets `encoding_type`,
    // appends the text to `raw_data`. InvalidGCodeEncodingType or
    // DataUncompressionError as read_data gives them; touches no file, so
    // blocks can be decoded on worker threads.
    core::EResult unpack(const core::BlockHeader& block_header, uint16_t encoding, std::vector<uint8_t>&& stored);

    // The same for `size` stored bytes at `stored` that stay where they are
    // (a block read whole with its parameters and checksum): no copy of them
    // is made.
    core::EResult unpack(const core::BlockHeader& block_header, uint16_t encoding, const uint8_t* stored, size_t size);
};

} // namespace zantic::binarize

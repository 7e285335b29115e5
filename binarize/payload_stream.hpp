// Streaming decoder of one block's stored data section: bytes fed in pieces
// of any size come out as decoded text in pieces of bounded size, with memory
// fixed by constants whatever the block header declares.
#pragma once

#include "core/headers.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace zantic::binarize {

// Receives a block's decoded text, piece by piece, in order.
class TextSink {
public:
    // Takes the next `size` bytes of text (1 to PayloadStream::MAX_TEXT_PIECE),
    // valid during the call only. False stops the decode (see PayloadStream).
    virtual bool take(const char* text, size_t size) = 0;
    // False for a sink that takes only how much text there is: the text of
    // MeatPack-encoded G-code is then measured and not written, and take()
    // gets null for it (the checks and results of the stream are the same).
    virtual bool wants_text() const { return true; }

protected:
    ~TextSink() = default;
};

// A TextSink that calls `take(const char*, size_t) -> bool` on a callable.
// With `text` false it takes lengths only (see wants_text).
template <typename Take> class CallSink final : public TextSink {
public:
    explicit CallSink(Take take, bool text = true) : call(std::move(take)), text(text) {}
    bool take(const char* piece, size_t size) override { return call(piece, size); }
    bool wants_text() const override { return text; }

private:
    Take call;
    bool text;
};

// Decodes the data section of one block after another, as the whole-block
// readers do (GCodeBlock::read_data, the metadata blocks' read_data and
// decode_gcode_text): the same text, byte for byte, and the same result, for
// every section, fed in pieces of any size.
//
// Use: start(header, encoding) for the block, then feed() with the section's
// bytes in order, block_stored_size(header) bytes in all, then finish(). The
// text goes to the sink during feed(); finish() only checks. What the block is depends
// on header.type: a G-code block's text is its expanded data, MeatPack-decoded
// for the MeatPack encodings; a metadata block's text is its expanded INI
// text (encoding must be INI); a thumbnail's is its data as stored.
//
// Where a failure is reported (each is the result the whole-block readers
// give for the same section):
// - start: InvalidGCodeEncodingType or InvalidMetadataEncodingType for an
//   encoding out of range, InvalidCompressionType for a compression out of
//   range, DataUncompressionError for a heatshrink block declaring more than
//   its stored bytes can expand to.
// - feed: DataUncompressionError as soon as the stream is known to be corrupt,
//   to give more than the declared size (deflate, heatshrink), or to go on
//   after its end (deflate: bytes after the end of the zlib stream).
// - finish: DataUncompressionError for a stream cut short (deflate without
//   its end, heatshrink giving fewer bytes than declared); ReadError when the
//   bytes fed are not block_stored_size(header) (too many is refused at the
//   feed that brings them).
// A failure is final: every later feed and finish returns it and hands over
// nothing until the next start. The text handed over before a failure is not
// part of any result (the whole-block readers give none of it); a caller that
// must not show it holds it back or decodes the section twice.
//
// A reader that also checks the file (the section lies within it, the
// checksum matches) makes those checks in the order the whole-block readers
// do: they read the whole section before any of the failures above, so a
// ReadError of the file or an InvalidChecksum comes first.
//
// Stopping: when the sink returns false, the decode stops: stopped() is true,
// feed and finish return Success and hand over nothing more, and nothing
// about the rest of the section has been checked. Feeding nothing (size 0)
// is allowed at any time and changes nothing.
//
// Memory: fixed, allocated by the first start that needs it and kept for the
// blocks after it: an expanded piece of EXPANDED_PIECE bytes, a text piece of
// MAX_TEXT_PIECE bytes, a zlib inflate state (its 32 KiB window) or a
// heatshrink window (at most 4 KiB). No size field of the header changes
// what is allocated. Allocation failure throws std::bad_alloc.
class PayloadStream {
public:
    // Expanded data is decoded in pieces of at most this many bytes.
    static constexpr size_t EXPANDED_PIECE = size_t{64} << 10;
    // The most text one call of the sink takes: a MeatPack piece of
    // EXPANDED_PIECE bytes decodes to at most 4 * EXPANDED_PIECE bytes plus
    // a little slack (MeatPackDecoder::max_decoded_size).
    static constexpr size_t MAX_TEXT_PIECE = 4 * EXPANDED_PIECE + 64;

    PayloadStream();
    ~PayloadStream();
    PayloadStream(const PayloadStream&) = delete;
    PayloadStream& operator=(const PayloadStream&) = delete;

    // Begins the data section of the block `header` with the encoding
    // parameter `encoding` (ignored for thumbnails). Results: see above.
    core::EResult start(const core::BlockHeader& header, uint16_t encoding);

    // The next `size` bytes of the section. Results: see above.
    core::EResult feed(const uint8_t* data, size_t size, TextSink& sink);

    // The end of the section: checks that it is complete. Results: see above.
    core::EResult finish();

    // True once a sink has returned false during this block.
    bool stopped() const;

    // Bytes of expanded data so far in this block (before MeatPack decoding).
    uint64_t expanded_size() const;

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace zantic::binarize

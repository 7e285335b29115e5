// Streaming decoder of a block's data section (see payload_stream.hpp).
//
// Two stages, each resumable at any byte: expansion (none, zlib's inflate, or
// the streaming HeatshrinkDecoder) writes expanded data into one piece of
// EXPANDED_PIECE bytes, and each piece goes through the encoding stage (the
// bytes themselves, or MeatPackDecoder::decode_piece_into with the state
// carried from piece to piece) to the sink.
//
// The rules are those of the whole-block decoders, restated for pieces:
// - An empty block (both sizes 0) has no stream, whatever its compression.
// - Deflate: one zlib stream, at most the declared size (fewer is accepted),
//   ending exactly at the end of the section. inflate never gets room for
//   more than one byte past the declared size, so an overrun shows at once.
// - Heatshrink: exactly the declared size; a declared size beyond
//   heatshrink_expansion_limit of the stored bytes is refused up front; a
//   token cut short at the end of the section is dropped. A section handed
//   over in one feed whose declared size fits one expanded piece is expanded
//   by heatshrink_decompress_block, which gives the same bytes and the same
//   verdict as the streaming decoder (about twice as fast, with no decoder
//   state to make).
// - MeatPack: decoding a payload piece by piece with the carried state gives
//   the text of decoding it whole (meatpack_decoder.hpp); what the last piece
//   holds back is dropped. A sink that wants lengths only gets the lengths of
//   MeatPackDecoder::piece_length, which are those of the text.
// The fuzz target fuzz/payload_stream.cpp checks all of this against the
// whole-block decoders for pieces of every size.
#include "binarize/payload_stream.hpp"

#include "compression/compression.hpp"
#include "compression/heatshrink_block.hpp"
#include "compression/heatshrink_decoder.hpp"
#include "meatpack/meatpack_decoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <vector>

namespace zantic::binarize {

using core::ECompressionType;
using core::EResult;

namespace {

// Input the heatshrink decoder buffers at a time.
constexpr size_t HEATSHRINK_INPUT = 4096;

static_assert(PayloadStream::MAX_TEXT_PIECE >= 4 * PayloadStream::EXPANDED_PIECE + 32,
              "a MeatPack piece's text fits in one text piece");

enum class Step { Going, Stopped, Failed };

} // namespace

struct PayloadStream::State {
    // What the block is decoded as.
    enum class Expansion { AsStored, Deflate, Heatshrink };

    std::vector<uint8_t> expanded = std::vector<uint8_t>(EXPANDED_PIECE);
    std::vector<char> text;
    z_stream zlib{};
    bool zlib_open{false};
    std::unique_ptr<compression::HeatshrinkDecoder> heatshrink; // made by the first feed that needs it
    unsigned window_bits{0};

    Expansion expansion{Expansion::AsStored};
    bool meatpack{false};
    meatpack::MeatPackDecoder::State meatpack_state;
    uint64_t stored_size{0};
    uint64_t declared{0};
    uint64_t fed{0};
    uint64_t produced{0};
    bool stream_ended{false};
    bool stopped{false};
    EResult failure{EResult::Success};

    ~State() {
        if (zlib_open)
            inflateEnd(&zlib);
    }

    // Hands one piece of expanded data (at most EXPANDED_PIECE bytes) through
    // the encoding stage to the sink.
    Step deliver(const uint8_t* data, size_t size, TextSink& sink) {
        if (size == 0)
            return Step::Going;
        if (!meatpack)
            return sink.take(reinterpret_cast<const char*>(data), size) ? Step::Going : Step::Stopped;
        const bool written = sink.wants_text();
        const size_t length =
            written ? meatpack::MeatPackDecoder::decode_piece_into(data, size, text.data(), meatpack_state)
                    : meatpack::MeatPackDecoder::piece_length(data, size, meatpack_state);
        if (length == 0 || sink.take(written ? text.data() : nullptr, length))
            return Step::Going;
        return Step::Stopped;
    }

    Step feed_as_stored(const uint8_t* data, size_t size, TextSink& sink) {
        for (size_t at = 0; at < size; at += EXPANDED_PIECE) {
            const size_t piece = std::min(EXPANDED_PIECE, size - at);
            produced += piece;
            if (const Step step = deliver(data + at, piece, sink); step != Step::Going)
                return step;
        }
        return Step::Going;
    }

    // One inflate call per output piece, with room up to one byte past the
    // declared size; Z_BUF_ERROR with room left means the input is used up.
    Step feed_deflate(const uint8_t* data, size_t size, TextSink& sink) {
        if (stream_ended)
            return size == 0 ? Step::Going : Step::Failed; // bytes after the stream
        zlib.next_in = const_cast<Bytef*>(data);
        zlib.avail_in = static_cast<unsigned>(size); // a feed is cut to UINT_MAX by the caller
        for (;;) {
            const uint64_t left = declared - produced;
            const unsigned room = static_cast<unsigned>(std::min<uint64_t>(EXPANDED_PIECE, left + 1));
            zlib.next_out = expanded.data();
            zlib.avail_out = room;
            const int result = compression::zlib_memory_checked(inflate(&zlib, Z_NO_FLUSH));
            const size_t used = room - zlib.avail_out;
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
                return Step::Failed;
            if (used > left)
                return Step::Failed;
            produced += used;
            if (const Step step = deliver(expanded.data(), used, sink); step != Step::Going)
                return step;
            if (result == Z_STREAM_END) {
                stream_ended = true;
                return zlib.avail_in == 0 ? Step::Going : Step::Failed;
            }
            // With room left, inflate stopped for want of input.
            if (zlib.avail_out != 0)
                return Step::Going;
        }
    }

    // Input goes in as the decoder takes it; after each feed, output is
    // drained until the buffered input is used up. The room of each drain
    // reaches one byte past the declared size, so an overrun shows at once.
    Step feed_heatshrink(const uint8_t* data, size_t size, TextSink& sink) {
        const bool whole = !heatshrink && size == stored_size && declared <= expanded.size();
        if (whole) {
            if (!compression::heatshrink_decompress_block(data, size, window_bits, expanded.data(),
                                                          static_cast<size_t>(declared)))
                return Step::Failed;
            produced = declared;
            return deliver(expanded.data(), static_cast<size_t>(declared), sink);
        }
        if (!heatshrink) {
            // A decoder cannot be reset, so each block streamed gets a new one.
            heatshrink = compression::HeatshrinkDecoder::create(HEATSHRINK_INPUT, window_bits,
                                                                compression::BLOCK_LOOKAHEAD_BITS);
            if (!heatshrink)
                throw std::bad_alloc();
        }
        size_t at = 0;
        while (at < size) {
            size_t accepted = 0;
            heatshrink->feed(data + at, size - at, &accepted);
            at += accepted;
            int drained;
            do {
                const size_t room = static_cast<size_t>(std::min<uint64_t>(EXPANDED_PIECE, declared - produced + 1));
                size_t count = 0;
                drained = heatshrink->drain(expanded.data(), room, &count);
                if (drained < 0 || count > declared - produced)
                    return Step::Failed;
                produced += count;
                if (const Step step = deliver(expanded.data(), count, sink); step != Step::Going)
                    return step;
            } while (drained == compression::HeatshrinkDecoder::More);
        }
        return Step::Going;
    }

    Step feed(const uint8_t* data, size_t size, TextSink& sink) {
        switch (expansion) {
        case Expansion::AsStored:
            return feed_as_stored(data, size, sink);
        case Expansion::Deflate:
            // zlib counts input in unsigned int.
            for (size_t at = 0; at < size;) {
                const size_t piece = std::min<size_t>(size - at, UINT_MAX);
                if (const Step step = feed_deflate(data + at, piece, sink); step != Step::Going)
                    return step;
                at += piece;
            }
            return Step::Going;
        case Expansion::Heatshrink:
            return feed_heatshrink(data, size, sink);
        }
        return Step::Failed;
    }

    // The stream is complete: deflate reached its end, heatshrink gave the
    // declared size.
    bool complete() const {
        switch (expansion) {
        case Expansion::AsStored:
            return true;
        case Expansion::Deflate:
            return stream_ended;
        case Expansion::Heatshrink:
            return produced == declared;
        }
        return false;
    }

    EResult begin_deflate() {
        if (!zlib_open) {
            if (compression::zlib_memory_checked(inflateInit(&zlib)) != Z_OK)
                return EResult::DataUncompressionError;
            zlib_open = true;
        } else if (inflateReset(&zlib) != Z_OK) {
            return EResult::DataUncompressionError;
        }
        return EResult::Success;
    }

    EResult begin_heatshrink(ECompressionType type) {
        window_bits = compression::heatshrink_window_bits(type);
        if (declared > compression::heatshrink_expansion_limit(stored_size, window_bits))
            return EResult::DataUncompressionError;
        heatshrink.reset();
        return EResult::Success;
    }
};

PayloadStream::PayloadStream() = default;
PayloadStream::~PayloadStream() = default;

namespace {

// The encoding check of the block kind: G-code encodings for G-code blocks,
// INI for metadata blocks, none for thumbnails.
EResult check_encoding(const core::BlockHeader& header, uint16_t encoding) {
    switch (static_cast<core::EBlockType>(header.type)) {
    case core::EBlockType::GCode:
        return encoding < core::GCODE_ENCODING_COUNT ? EResult::Success : EResult::InvalidGCodeEncodingType;
    case core::EBlockType::Thumbnail:
        return EResult::Success;
    default:
        return encoding == static_cast<uint16_t>(core::EMetadataEncodingType::INI)
                   ? EResult::Success
                   : EResult::InvalidMetadataEncodingType;
    }
}

} // namespace

EResult PayloadStream::start(const core::BlockHeader& header, uint16_t encoding) {
    if (!state)
        state = std::make_unique<State>();
    State& s = *state;
    s.stored_size = core::block_stored_size(header);
    s.declared = header.uncompressed_size;
    s.fed = 0;
    s.produced = 0;
    s.stream_ended = false;
    s.stopped = false;
    s.meatpack_state = {};
    s.failure = check_encoding(header, encoding);
    if (s.failure != EResult::Success)
        return s.failure;
    if (header.compression >= core::COMPRESSION_TYPE_COUNT)
        return s.failure = EResult::InvalidCompressionType;

    s.meatpack = header.type == static_cast<uint16_t>(core::EBlockType::GCode) &&
                 encoding != static_cast<uint16_t>(core::EGCodeEncodingType::none);
    if (s.meatpack && s.text.empty())
        s.text.resize(MAX_TEXT_PIECE);

    const auto compression = static_cast<ECompressionType>(header.compression);
    // An empty block has no stream to expand, whatever its compression.
    const bool empty = s.stored_size == 0 && s.declared == 0;
    if (compression == ECompressionType::none || empty) {
        s.expansion = State::Expansion::AsStored;
    } else if (compression == ECompressionType::Deflate) {
        s.expansion = State::Expansion::Deflate;
        s.failure = s.begin_deflate();
    } else {
        s.expansion = State::Expansion::Heatshrink;
        s.failure = s.begin_heatshrink(compression);
    }
    return s.failure;
}

EResult PayloadStream::feed(const uint8_t* data, size_t size, TextSink& sink) {
    State& s = *state;
    if (s.failure != EResult::Success || s.stopped)
        return s.failure;
    if (size == 0)
        return EResult::Success;
    if (size > s.stored_size - s.fed)
        return s.failure = EResult::ReadError;
    s.fed += size;
    switch (s.feed(data, size, sink)) {
    case Step::Going:
        break;
    case Step::Stopped:
        s.stopped = true;
        break;
    case Step::Failed:
        s.failure = EResult::DataUncompressionError;
        break;
    }
    return s.failure;
}

EResult PayloadStream::finish() {
    State& s = *state;
    if (s.failure != EResult::Success || s.stopped)
        return s.failure;
    if (s.fed != s.stored_size)
        return s.failure = EResult::ReadError;
    if (!s.complete())
        return s.failure = EResult::DataUncompressionError;
    return EResult::Success;
}

bool PayloadStream::stopped() const { return state && state->stopped; }

uint64_t PayloadStream::expanded_size() const { return state ? state->produced : 0; }

} // namespace zantic::binarize

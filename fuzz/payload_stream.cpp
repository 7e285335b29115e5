// Fuzz target: the streaming payload decoder against the whole-block
// decoders, with its memory measured.
//
// Parameters: block kind (G-code or printer metadata), compression (0 to 3),
// encoding (0 to 3), whether the stored bytes are the rest of the input or
// the rest compressed first (so that deep, valid streams are reached), the
// declared size (4 bytes; 0xFFFFFFFF stands for the true expanded size, so
// honest headers are common), and the feed piece size (2 bytes, 0: whole).
// Properties: both give the same result and, on success, the same text (a
// sink of lengths only the same result and the text's length); no
// piece handed to the sink is empty or above MAX_TEXT_PIECE; the stream's
// peak memory stays below STREAM_MEMORY_LIMIT whatever the declared size.
#include "binarize/payload_stream.hpp"
#include "compression/compression.hpp"
#include "fuzz/allocation_meter.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/whole_block.hpp"

#include <algorithm>
#include <vector>

namespace {

using namespace zantic;
using core::EResult;

// What the decoder may hold: its expanded and text pieces, zlib's inflate
// state with its 32 KiB window (about 44 KiB), a heatshrink decoder's window
// and input buffer, and the allocator's rounding, with room to spare. The
// bound is a constant: no size field enters it.
constexpr size_t STREAM_MEMORY_LIMIT =
    binarize::PayloadStream::MAX_TEXT_PIECE + binarize::PayloadStream::EXPANDED_PIECE + (size_t{128} << 10);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    const auto type = input.take_bool() ? core::EBlockType::GCode : core::EBlockType::PrinterMetadata;
    const auto compression = static_cast<uint16_t>(input.take_choice(4));
    const auto encoding = static_cast<uint16_t>(input.take_choice(4));
    const bool compress_first = input.take_bool();
    uint32_t declared = input.take_u32();
    const size_t piece = input.take_byte() | size_t{input.take_byte()} << 8;

    std::vector<uint8_t> stored = input.rest_bytes();
    if (compress_first && compression != 0) {
        const std::vector<uint8_t> plain = stored;
        if (!compression::compress_data(plain, stored, static_cast<core::ECompressionType>(compression)))
            return 0;
        if (declared == 0xFFFFFFFF)
            declared = static_cast<uint32_t>(plain.size());
    }
    // Stored as is, the header has one size: the stored length.
    if (compression == 0)
        declared = static_cast<uint32_t>(stored.size());
    const core::BlockHeader header(static_cast<uint16_t>(type), compression, declared,
                                   compression == 0 ? 0 : static_cast<uint32_t>(stored.size()));

    const fuzz::WholeBlockText expected = fuzz::whole_block_text(header, encoding, stored);

    const size_t step = piece == 0 ? std::max<size_t>(stored.size(), 1) : piece;
    const auto feed_all = [&](binarize::PayloadStream& stream, binarize::TextSink& sink) {
        EResult result = stream.start(header, encoding);
        for (size_t at = 0; at < stored.size() && result == EResult::Success; at += step)
            result = stream.feed(stored.data() + at, std::min(step, stored.size() - at), sink);
        return result == EResult::Success ? stream.finish() : result;
    };
    // The text is compared as it comes, against the whole block's, so that
    // nothing but the stream allocates while the meter runs.
    EResult result;
    size_t handed = 0;
    bool same = true;
    size_t peak = 0;
    {
        const fuzz::AllocationMeter meter;
        binarize::PayloadStream stream;
        auto sink = binarize::CallSink([&](const char* text, size_t count) {
            FUZZ_CHECK(count > 0 && count <= binarize::PayloadStream::MAX_TEXT_PIECE);
            same = same && handed + count <= expected.text.size() &&
                   expected.text.compare(handed, count, text, count) == 0;
            handed += count;
            return true;
        });
        result = feed_all(stream, sink);
        peak = meter.peak();
    }
    FUZZ_CHECK(result == expected.result);
    if (expected.result == EResult::Success)
        FUZZ_CHECK(same && handed == expected.text.size());
    FUZZ_CHECK(peak <= STREAM_MEMORY_LIMIT);

    // A sink of lengths only: the same result, and the text's length.
    size_t measured = 0;
    binarize::PayloadStream lengths;
    auto counter = binarize::CallSink(
        [&](const char*, size_t count) {
            measured += count;
            return true;
        },
        false);
    FUZZ_CHECK(feed_all(lengths, counter) == expected.result);
    if (expected.result == EResult::Success)
        FUZZ_CHECK(measured == expected.text.size());
    return 0;
}

// Fuzz target: every decompressor with a claimed size taken from the input.
//
// A leading byte picks the entry point (each stays a distinct function in the
// coverage report):
//   0 decompress_data, deflate        1 decompress_data, heatshrink 11/4
//   2 decompress_data, heatshrink 12/4
//   3 HeatshrinkDecoder, streaming, with window, lookahead, input buffer and
//     output pieces from the input, checked against heatshrink_decompress_block
// Then the claimed size (4 bytes) and the stream.
// Properties: heatshrink gives exactly the claimed size or fails; deflate
// never gives more than claimed; the streaming decoder and the block
// expander agree byte for byte on every stream.
#include "compression/compression.hpp"
#include "compression/heatshrink_block.hpp"
#include "compression/heatshrink_decoder.hpp"
#include "fuzz/fuzz_input.hpp"

#include <algorithm>
#include <vector>

namespace {

using namespace zantic;

// Output collected from the streaming decoder before the comparison gives up:
// a stream of a few KB can describe far more (each 1 + W + L bit token gives
// up to 2^L bytes), and the agreement is as well shown on the first 64 KiB.
constexpr size_t STREAM_OUTPUT_LIMIT = size_t{1} << 16;

void check_uncompress(fuzz::FuzzInput& input, core::ECompressionType type) {
    const uint32_t claimed = input.take_u32();
    const std::vector<uint8_t> stored = input.rest_bytes();
    std::vector<uint8_t> out;
    if (!compression::decompress_data(stored, out, type, claimed))
        return;
    if (type == core::ECompressionType::Deflate)
        FUZZ_CHECK(out.size() <= claimed);
    else
        FUZZ_CHECK(out.size() == claimed);
}

void check_streaming(fuzz::FuzzInput& input) {
    const unsigned window_bits = 4 + input.take_choice(12);
    const unsigned lookahead_bits = 3 + input.take_choice(window_bits - 3);
    const size_t input_capacity = 1 + input.take_byte() * 4;
    const size_t feed_piece = 1 + input.take_byte();
    const size_t drain_piece = 1 + input.take_byte();
    const uint8_t* stream = input.rest();
    const size_t stream_size = input.rest_size();

    auto decoder = compression::HeatshrinkDecoder::create(input_capacity, window_bits, lookahead_bits);
    FUZZ_CHECK(decoder != nullptr);
    std::vector<uint8_t> out;
    std::vector<uint8_t> piece(drain_piece);
    size_t fed = 0;
    // Each round either takes input or, with the buffer full, reads all of it.
    size_t rounds = 0;
    while (fed < stream_size && out.size() < STREAM_OUTPUT_LIMIT) {
        FUZZ_CHECK(++rounds <= 2 * stream_size + 2);
        size_t accepted = 0;
        FUZZ_CHECK(decoder->feed(stream + fed, std::min(feed_piece, stream_size - fed), &accepted) >= 0);
        fed += accepted;
        int drained;
        do {
            size_t produced = 0;
            drained = decoder->drain(piece.data(), piece.size(), &produced);
            FUZZ_CHECK(drained >= 0 && produced <= piece.size());
            out.insert(out.end(), piece.begin(), piece.begin() + produced);
        } while (drained == compression::HeatshrinkDecoder::More && out.size() < STREAM_OUTPUT_LIMIT);
    }
    if (out.size() >= STREAM_OUTPUT_LIMIT)
        return;
    // Input used up and drained until Empty: nothing may be pending.
    FUZZ_CHECK(decoder->finish() == compression::HeatshrinkDecoder::Done);

    if (lookahead_bits != compression::BLOCK_LOOKAHEAD_BITS || window_bits <= lookahead_bits || window_bits < 5)
        return;
    std::vector<uint8_t> expanded(out.size());
    FUZZ_CHECK(
        compression::heatshrink_decompress_block(stream, stream_size, window_bits, expanded.data(), expanded.size()));
    FUZZ_CHECK(expanded == out);
    // One byte more than the stream holds must be refused.
    std::vector<uint8_t> longer(out.size() + 1);
    FUZZ_CHECK(
        !compression::heatshrink_decompress_block(stream, stream_size, window_bits, longer.data(), longer.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    switch (input.take_choice(4)) {
    case 0:
        check_uncompress(input, core::ECompressionType::Deflate);
        break;
    case 1:
        check_uncompress(input, core::ECompressionType::Heatshrink_11_4);
        break;
    case 2:
        check_uncompress(input, core::ECompressionType::Heatshrink_12_4);
        break;
    default:
        check_streaming(input);
        break;
    }
    return 0;
}

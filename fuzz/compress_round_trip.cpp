// Fuzz target: compression round trips.
//
// A leading byte picks the entry point:
//   0-3 compress_data then decompress_data for none, deflate, heatshrink
//       11/4 and 12/4: the input comes back exactly;
//   4   heatshrink_compress_block against the streaming HeatshrinkEncoder
//       (window 11 to 15 and feed and drain pieces from the input): the same
//       bytes, and the streaming decoder expands them back to the input.
#include "compression/compression.hpp"
#include "compression/heatshrink_block.hpp"
#include "compression/heatshrink_decoder.hpp"
#include "fuzz/fuzz_input.hpp"
#include "support/heatshrink_encoder.hpp"

#include <algorithm>
#include <vector>

namespace {

using namespace zantic;

void check_round_trip(const std::vector<uint8_t>& src, core::ECompressionType type) {
    std::vector<uint8_t> stored;
    FUZZ_CHECK(compression::compress_data(src, stored, type));
    if (type == core::ECompressionType::none)
        return;
    std::vector<uint8_t> back;
    // Passes the original length as the claimed size. Heatshrink must then give exactly that many
    // bytes, while deflate may give fewer and still succeed, so the comparison below is what
    // catches a short result.
    FUZZ_CHECK(compression::decompress_data(stored, back, type, src.size()));
    FUZZ_CHECK(back == src);
}

// Alternates one feed with a full drain, so the encoder has room again before the next piece. The
// piece sizes affect only how the work is cut up, never the bytes expected.
std::vector<uint8_t> stream_encode(const std::vector<uint8_t>& src, unsigned window_bits, size_t feed_piece,
                                   size_t drain_piece) {
    auto encoder = test::HeatshrinkEncoder::create(window_bits, compression::BLOCK_LOOKAHEAD_BITS);
    FUZZ_CHECK(encoder != nullptr);
    std::vector<uint8_t> out;
    std::vector<uint8_t> piece(drain_piece);
    auto drain_all = [&] {
        int drained;
        do {
            size_t produced = 0;
            drained = encoder->drain(piece.data(), piece.size(), &produced);
            FUZZ_CHECK(drained >= 0);
            // Only the first `produced` bytes are new; the rest of `piece` is left over from
            // earlier drains.
            out.insert(out.end(), piece.begin(), piece.begin() + produced);
        } while (drained == test::HeatshrinkEncoder::More);
    };
    size_t fed = 0;
    while (fed < src.size()) {
        size_t accepted = 0;
        FUZZ_CHECK(encoder->feed(src.data() + fed, std::min(feed_piece, src.size() - fed), &accepted) == 0);
        // Advances by what was accepted, which may be less than what was offered; the remainder is
        // offered again next round.
        fed += accepted;
        drain_all();
    }
    // Each finish either completes or leaves more to drain; a stream ends
    // within a bounded number of rounds.
    for (size_t rounds = 0; encoder->finish() != test::HeatshrinkEncoder::Done; ++rounds) {
        // Turns an encoder that never reports Done into a failure instead of a hang. The 16 leaves
        // an empty input some rounds too.
        FUZZ_CHECK(rounds <= src.size() + 16);
        drain_all();
    }
    return out;
}

std::vector<uint8_t> stream_decode(const std::vector<uint8_t>& stream, unsigned window_bits, size_t expected) {
    auto decoder = compression::HeatshrinkDecoder::create(256, window_bits, compression::BLOCK_LOOKAHEAD_BITS);
    FUZZ_CHECK(decoder != nullptr);
    // The spare byte makes surplus output visible: with 100 bytes expected, a 101st still fits and
    // trips the check in the loop. It also keeps the drain's room above zero once all expected
    // bytes are out.
    std::vector<uint8_t> out(expected + 1);
    size_t produced_total = 0;
    size_t fed = 0;
    while (fed < stream.size()) {
        size_t accepted = 0;
        FUZZ_CHECK(decoder->feed(stream.data() + fed, stream.size() - fed, &accepted) >= 0);
        fed += accepted;
        int drained;
        do {
            size_t produced = 0;
            drained = decoder->drain(out.data() + produced_total, out.size() - produced_total, &produced);
            produced_total += produced;
            FUZZ_CHECK(drained >= 0 && produced_total <= expected);
        } while (drained == compression::HeatshrinkDecoder::More);
    }
    FUZZ_CHECK(decoder->finish() == compression::HeatshrinkDecoder::Done);
    // Drops the spare byte, so the caller's comparison covers the length as well.
    out.resize(produced_total);
    return out;
}

void check_streaming_encoder(fuzz::FuzzInput& input) {
    const unsigned window_bits = 11 + input.take_choice(5);
    // Gives 1 to 4081 bytes. The added 1 matters, since an empty piece would never advance the
    // feed loop.
    const size_t feed_piece = 1 + input.take_byte() * 16;
    const size_t drain_piece = 1 + input.take_byte();
    const std::vector<uint8_t> src = input.rest_bytes();

    std::vector<uint8_t> block;
    FUZZ_CHECK(compression::heatshrink_compress_block(src.data(), src.size(), window_bits, block));
    FUZZ_CHECK(stream_encode(src, window_bits, feed_piece, drain_piece) == block);
    // Decoding `block` covers the streaming encoder's output too, as the two were just found
    // equal.
    FUZZ_CHECK(stream_decode(block, window_bits, src.size()) == src);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    const unsigned choice = input.take_choice(5);
    // The cast relies on the enumeration's values 0 to 3 matching the order of the choices.
    if (choice < 4)
        check_round_trip(input.rest_bytes(), static_cast<core::ECompressionType>(choice));
    else
        check_streaming_encoder(input);
    return 0;
}

#include "fixtures.hpp"

#include "compression/heatshrink_block.hpp"

#include <gtest/gtest.h>

namespace zantic::test {
namespace {

using compression::heatshrink_compress_block;
using compression::heatshrink_decompress_block;

constexpr unsigned LOOKAHEAD_BITS = compression::BLOCK_LOOKAHEAD_BITS;

Bytes block_encode(const Bytes& input, unsigned w) {
    Bytes out = {0xEE};
    EXPECT_TRUE(heatshrink_compress_block(input.data(), input.size(), w, out)) << "W=" << w;
    return out;
}

// Inputs that reach every path of the match search: several windows of text,
// a tiny alphabet (long chains, many ties), runs (overlapping matches, the
// zero history), incompressible bytes, copies at every distance, and the
// short inputs that end before a match can start.
std::vector<std::pair<std::string, Bytes>> encoder_inputs(unsigned w) {
    const size_t window = size_t{1} << w;
    const size_t size = 2 * window + 3 * 16 + 77;
    Bytes runs;
    Rng rng(w * 7 + 1);
    while (runs.size() < size)
        runs.insert(runs.end(), 1 + rng.below(40), static_cast<uint8_t>(rng.below(3)));
    std::vector<std::pair<std::string, Bytes>> inputs = {
        {"gcode", gcode_like(size, w)},
        {"small alphabet", small_alphabet_bytes(size, 3, w)},
        {"runs", runs},
        {"random", random_bytes(size, w)},
        {"zeros", Bytes(size, 0)},
        {"repeats", repeats_bytes(size, static_cast<unsigned>(window), w)},
    };
    for (size_t n = 0; n <= 20; ++n)
        inputs.push_back({"small alphabet of " + std::to_string(n), small_alphabet_bytes(n, 2, n)});
    return inputs;
}

// The block encoder against the streaming encoder for every window it
// serves, and against the plain rule itself for the windows files use (the
// plain walk is too slow on the tiny alphabet for the larger windows).
TEST(HeatshrinkBlock, EncoderGivesTheStreamingEncoderStream) {
    for (unsigned w = 11; w <= 15; ++w) {
        for (const auto& [name, input] : encoder_inputs(w)) {
            const Bytes streamed = encode_streaming(input, w, LOOKAHEAD_BITS, 1000, 4096);
            const Bytes block = block_encode(input, w);
            EXPECT_EQ(block, streamed) << name << " W=" << w;
            if (w <= 12) {
                EXPECT_EQ(block, reference_encode(input, w, LOOKAHEAD_BITS)) << name << " W=" << w;
            }
        }
    }
    for (const auto& known : known_streams())
        EXPECT_EQ(hex(block_encode(known.input, 11)), hex(known.stream)) << known.name;
}

// Inputs of about 56 KiB and more switch the match tables from 16-bit to
// 32-bit positions: the stream must not change across that size.
TEST(HeatshrinkBlock, EncoderIsTheSameOnBothSidesOfTheTableWidthLimit) {
    for (unsigned w : {11u, 12u}) {
        const size_t limit = 65535 - 2 * (size_t{1} << w) - 16;
        for (size_t size : {limit - 1, limit, limit + 1, limit + 2}) {
            const Bytes input = gcode_like(size, size);
            EXPECT_EQ(block_encode(input, w), encode_streaming(input, w, LOOKAHEAD_BITS, 4096, 4096))
                << "W=" << w << " " << size;
        }
    }
}

TEST(HeatshrinkBlock, EncoderRefusesWindowsItDoesNotServe) {
    const Bytes input = bytes_of("abcabcabc");
    for (unsigned w : {0u, 4u, 10u, 16u, 40u}) {
        Bytes out = {1, 2, 3};
        EXPECT_FALSE(heatshrink_compress_block(input.data(), input.size(), w, out)) << w;
        EXPECT_EQ(out, Bytes({1, 2, 3})) << w;
    }
}

// Streams to expand: arbitrary bytes (every distance, references into the zero
// history, cut tokens at the end), encoder streams, and both with bytes added
// or removed at the end, which give complete or cut tokens past the data.
std::vector<std::pair<std::string, Bytes>> expander_streams(unsigned w) {
    std::vector<std::pair<std::string, Bytes>> streams;
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{8}, size_t{9}, size_t{15},
                     size_t{17}, size_t{40}, size_t{1500}})
        streams.push_back({"random " + std::to_string(n), random_bytes(n, n * 16 + w)});
    if (w >= 11) {
        const size_t size = 3 * (size_t{1} << w) + 100;
        for (const Bytes& input : {gcode_like(size, w), Bytes(size, 0), small_alphabet_bytes(size, 2, w)}) {
            const Bytes stream = block_encode(input, w);
            streams.push_back({"encoded", stream});
            for (const Bytes& tail : {Bytes{0}, Bytes{0xFF}, Bytes{0, 0, 0}, Bytes{0x80, 0, 0}}) {
                Bytes padded = stream;
                padded.insert(padded.end(), tail.begin(), tail.end());
                streams.push_back({"encoded with tail " + hex(tail), padded});
            }
            streams.push_back({"encoded, last byte cut", Bytes(stream.begin(), stream.end() - 1)});
        }
    }
    return streams;
}

// The expander against the streaming decoder: true exactly when the claimed
// size is the full expansion, the same bytes, and nothing written past the
// claimed size, for claims just below, at and above the full expansion.
TEST(HeatshrinkBlock, ExpanderAgreesWithTheStreamingDecoder) {
    constexpr size_t GUARD = 40;
    constexpr uint8_t CANARY = 0xA5;
    for (unsigned w = 5; w <= 15; ++w) {
        for (const auto& [name, stream] : expander_streams(w)) {
            const Bytes full = decode_whole(stream, w, LOOKAHEAD_BITS);
            std::vector<size_t> claims = {full.size(), full.size() + 1, full.size() + 17, 0};
            if (!full.empty())
                claims.push_back(full.size() - 1);
            if (full.size() > 20)
                claims.push_back(full.size() - 20);
            for (size_t claim : claims) {
                Bytes out(claim + GUARD, CANARY);
                const bool ok = heatshrink_decompress_block(stream.data(), stream.size(), w, out.data(), claim);
                const auto where = name + " W=" + std::to_string(w) + " claim " + std::to_string(claim) + " of " +
                                   std::to_string(full.size());
                EXPECT_EQ(ok, claim == full.size()) << where;
                if (ok) {
                    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(claim)), full) << where;
                }
                EXPECT_EQ(Bytes(out.begin() + static_cast<long>(claim), out.end()), Bytes(GUARD, CANARY))
                    << "written past the claim: " << where;
            }
        }
    }
}

// Back-references of every distance from 1 to 2^W and every length, at
// positions before and after the fast path takes over and at the end of the
// output, written bit by bit.
TEST(HeatshrinkBlock, ExpanderCopiesEveryDistanceAndLength) {
    for (unsigned w : {5u, 11u, 12u}) {
        Rng rng(w);
        BitWriter bits;
        size_t made = 0;
        for (size_t distance = 1; distance <= (size_t{1} << w); distance += distance < 40 ? 1 : 97) {
            for (unsigned length = 1; length <= 16; length += 5) {
                for (unsigned k = 0; k < 3; ++k) {
                    bits.put(1, 1);
                    bits.put(rng.below(256), 8);
                }
                bits.put(0, 1);
                bits.put(static_cast<unsigned>(distance - 1), w);
                bits.put(length - 1, LOOKAHEAD_BITS);
                made += 3 + length;
            }
        }
        const Bytes stream = bits.finish();
        const Bytes expected = reference_decode(stream, w, LOOKAHEAD_BITS);
        ASSERT_EQ(expected.size(), made);
        Bytes out(made);
        EXPECT_TRUE(heatshrink_decompress_block(stream.data(), stream.size(), w, out.data(), out.size())) << w;
        EXPECT_EQ(out, expected) << "W=" << w;
    }
}

// Literal runs of every length around the run the fast loops take at once,
// then one to three back-references in a row, at distances that overlap the
// copy, just clear it, reach the zero history, or span the window; gives the
// bytes they expand to. Every run of literals is followed by enough tokens
// for a fast loop to be in use.
size_t put_token_patterns(BitWriter& bits, unsigned w) {
    const size_t window = size_t{1} << w;
    const size_t distances[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, window / 2, window};
    Rng rng(w + 100);
    size_t made = 0;
    for (unsigned run = 0; run <= 9; ++run) {
        for (unsigned refs = 1; refs <= 3; ++refs) {
            for (size_t distance : distances) {
                for (unsigned i = 0; i < run; ++i) {
                    bits.put(1, 1);
                    bits.put(rng.below(256), 8);
                }
                for (unsigned r = 0; r < refs; ++r) {
                    const unsigned length = 1 + rng.below(16);
                    bits.put(0, 1);
                    bits.put(static_cast<unsigned>(distance - 1), w);
                    bits.put(length - 1, LOOKAHEAD_BITS);
                    made += length;
                }
                made += run;
            }
        }
    }
    return made;
}

// The token patterns through both fast loops, checked against the plain
// token-by-token decoder: alone, the stream is short for its output and takes
// the loop for back-reference chains; after a prefix of literals twice the
// patterns' output, it is long for its output (mostly literals, as over
// MeatPack) and takes the loop for literal runs.
TEST(HeatshrinkBlock, ExpanderFollowsEveryTokenPattern) {
    for (unsigned w : {5u, 8u, 11u, 12u, 15u}) {
        for (const bool literal_prefix : {false, true}) {
            BitWriter counting;
            const size_t pattern_bytes = put_token_patterns(counting, w);
            Rng rng(w);
            BitWriter bits;
            const size_t prefix = literal_prefix ? 2 * pattern_bytes : 0;
            for (size_t i = 0; i < prefix; ++i) {
                bits.put(1, 1);
                bits.put(rng.below(256), 8);
            }
            const size_t made = prefix + put_token_patterns(bits, w);
            const Bytes stream = bits.finish();
            const auto where = "W=" + std::to_string(w) + (literal_prefix ? " after literals" : "");
            // Which loop runs follows from the stream's share of its output.
            ASSERT_EQ(16 * stream.size() >= 10 * made, literal_prefix) << where;
            const Bytes expected = reference_decode(stream, w, LOOKAHEAD_BITS);
            ASSERT_EQ(expected.size(), made) << where;
            Bytes out(made);
            EXPECT_TRUE(heatshrink_decompress_block(stream.data(), stream.size(), w, out.data(), out.size())) << where;
            EXPECT_EQ(out, expected) << where;
        }
    }
}

TEST(HeatshrinkBlock, ExpanderGivesTheKnownStreams) {
    for (const auto& known : known_streams()) {
        Bytes out(known.input.size());
        EXPECT_TRUE(heatshrink_decompress_block(known.stream.data(), known.stream.size(), 11, out.data(), out.size()))
            << known.name;
        EXPECT_EQ(out, known.input) << known.name;
    }
    uint8_t byte = 0;
    EXPECT_FALSE(heatshrink_decompress_block(&byte, 1, 16, &byte, 1)) << "window outside the format";
    EXPECT_FALSE(heatshrink_decompress_block(&byte, 1, 4, &byte, 1)) << "window not above the lookahead";
}

} // namespace
} // namespace zantic::test

/*
 * Expands streams through the incremental decoder and compares the bytes with known inputs, with
 * what the encoder was given, or with a plain bit-by-bit reference decoder. The remaining tests
 * call the decoder by hand and check the result codes, counts and states. Input enters through
 * feed until the buffer is full, drain turns it into output until input or room runs out, and
 * finish tells whether anything is still owed. Tests share no decoder, so each starts from a fresh
 * one.
 */
#include "fixtures.hpp"

#include "compression/heatshrink_decoder.hpp"

#include <gtest/gtest.h>

namespace zantic::test {
namespace {

using compression::HeatshrinkDecoder;

TEST(HeatshrinkDecoder, KnownStreamsExpandWholeAndByteByByte) {
    for (const auto& known : known_streams()) {
        EXPECT_EQ(decode_whole(known.stream, 11, 4), known.input) << known.name;
        // A token takes 9 or 16 bits here, so with one byte of buffer, input and room it cannot be
        // read in a single step: partial bits must survive between calls.
        EXPECT_EQ(decode_streaming(known.stream, 11, 4, 1, 1, {1}), known.input) << known.name << ", one byte";
    }
}

TEST(HeatshrinkDecoder, CreateRefusesParametersOutsideTheFormat) {
    struct Case {
        size_t capacity;
        unsigned w, l;
        bool valid;
    };
    // The pairs sit on both sides of each limit: capacity 1 to 65535, w 4 to 15, and l from 3 up
    // to w - 1. So 4/3 is the smallest valid pair and 15/14 the largest.
    const Case cases[] = {{0, 11, 4, false},    {1, 11, 4, true},      {65535, 11, 4, true}, {65536, 11, 4, false},
                          {2048, 3, 2, false},  {2048, 4, 3, true},    {2048, 16, 4, false}, {2048, 15, 14, true},
                          {2048, 11, 2, false}, {2048, 11, 11, false}, {2048, 12, 4, true}};
    for (const auto& c : cases)
        EXPECT_EQ(HeatshrinkDecoder::create(c.capacity, c.w, c.l) != nullptr, c.valid)
            << c.capacity << " " << c.w << "/" << c.l;
}

std::vector<std::pair<unsigned, unsigned>> decoder_params() {
    // The listed pairs vary l, up to w - 1 for 10/9 and 15/14; the loop then adds the smallest l
    // for every valid w. No pair appears twice, because none of the listed ones has l = 3.
    std::vector<std::pair<unsigned, unsigned>> params = {{11, 4}, {12, 4}, {13, 9}, {10, 9}, {15, 14}, {8, 4}};
    for (unsigned w = 4; w <= 15; w += 1)
        params.push_back({w, 3});
    return params;
}

// Arbitrary bytes are a stream too: their expansion by the word-wide path
// must match the plain bit-by-bit reading, whatever the input pieces, the
// input buffer size and the output rooms (which move between both paths).
TEST(HeatshrinkDecoder, ArbitraryStreamsExpandAsThePlainRule) {
    struct Driving {
        size_t capacity, piece;
        std::vector<size_t> rooms;
    };
    // The first entry gives ample buffer and room, the second cuts everything to single bytes.
    // Pieces of 5 do not fit a buffer of 3, so one piece needs more than one feed.
    const Driving drivings[] = {
        {2048, 2048, {1 << 16}}, {1, 1, {1}}, {3, 5, {1, 17, 300, 5}}, {2048, 999, {16, 15, 4096}}, {64, 64, {2, 33}},
    };
    for (const auto& [w, l] : decoder_params()) {
        // w * 17 + l differs for every pair, since l stays below 17.
        const Bytes stream = random_bytes(1500, w * 17 + l);
        const Bytes expected = reference_decode(stream, w, l);
        for (const auto& d : drivings)
            EXPECT_EQ(decode_streaming(stream, w, l, d.capacity, d.piece, d.rooms), expected)
                << "W=" << w << " L=" << l << " capacity " << d.capacity << " piece " << d.piece;
    }
}

TEST(HeatshrinkDecoder, EncoderStreamsRoundTripInAnyPieces) {
    for (const auto& [w, l] : decoder_params()) {
        // More than two windows of input, so back-references can reach the full distance and the
        // history is overwritten; for w = 11 this is 5096 bytes.
        const size_t size = 2 * (size_t{1} << w) + 1000;
        for (const Bytes& input : {gcode_like(size, w), random_bytes(size, l), Bytes(size, 0)}) {
            const Bytes stream = encode_whole(input, w, l);
            EXPECT_EQ(decode_whole(stream, w, l), input) << "W=" << w << " L=" << l;
            EXPECT_EQ(decode_streaming(stream, w, l, 7, 3, {1, 2, 40}), input) << "W=" << w << " L=" << l;
        }
    }
}

// Room is made only once every buffered byte has been read.
TEST(HeatshrinkDecoder, FeedIsFullUntilTheBufferIsRead) {
    auto decoder = HeatshrinkDecoder::create(4, 11, 4);
    ASSERT_TRUE(decoder);
    // Sixteen different letters leave nothing to match, so each becomes a 9-bit literal and the
    // stream is 144 bits, or 18 bytes.
    const Bytes stream = encode_whole(bytes_of("abcdefghijklmnop"), 11, 4);
    size_t accepted = 0;
    ASSERT_EQ(decoder->feed(stream.data(), stream.size(), &accepted), HeatshrinkDecoder::Ok);
    EXPECT_EQ(accepted, 4u);
    accepted = 9;
    EXPECT_EQ(decoder->feed(stream.data() + 4, stream.size() - 4, &accepted), HeatshrinkDecoder::Full);
    EXPECT_EQ(accepted, 0u);

    uint8_t out[64];
    size_t produced = 0;
    EXPECT_EQ(decoder->drain(out, 1, &produced), HeatshrinkDecoder::More);
    EXPECT_EQ(produced, 1u);
    EXPECT_EQ(decoder->feed(stream.data() + 4, stream.size() - 4, &accepted), HeatshrinkDecoder::Full)
        << "a partly read buffer makes no room";
    EXPECT_EQ(decoder->finish(), HeatshrinkDecoder::More) << "unread input is held";
    // The 4 buffered bytes hold 32 bits: three literals use 27, and the other 5 begin the fourth.
    // One byte came out before, so two follow here, and the incomplete literal waits for the next
    // feed.
    EXPECT_EQ(decoder->drain(out + 1, sizeof out - 1, &produced), HeatshrinkDecoder::Empty);
    EXPECT_EQ(produced, 2u);
    ASSERT_EQ(decoder->feed(stream.data() + 4, stream.size() - 4, &accepted), HeatshrinkDecoder::Ok);
    EXPECT_EQ(accepted, 4u);
}

TEST(HeatshrinkDecoder, NullArgumentsAreRefused) {
    auto decoder = HeatshrinkDecoder::create(16, 11, 4);
    ASSERT_TRUE(decoder);
    uint8_t byte = 0;
    size_t count = 5;
    EXPECT_EQ(decoder->feed(nullptr, 1, &count), HeatshrinkDecoder::NullArgument);
    EXPECT_EQ(decoder->feed(&byte, 1, nullptr), HeatshrinkDecoder::NullArgument);
    EXPECT_EQ(decoder->drain(nullptr, 1, &count), HeatshrinkDecoder::NullArgument);
    EXPECT_EQ(decoder->drain(&byte, 1, nullptr), HeatshrinkDecoder::NullArgument);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(decoder->finish(), HeatshrinkDecoder::Done) << "nothing was taken";
}

// The zero bits completing the last byte are a token cut short: the decoder
// waits in a header state with no input and finish reports Done.
TEST(HeatshrinkDecoder, PaddingLeavesAHeaderStateAndFinishDone) {
    struct Case {
        Bytes input;
        HeatshrinkDecoder::State state;
    };
    // A literal is 9 bits. "A" leaves 7 padding bits, read as a back-reference flag and six
    // distance bits, which gets as far as the low part. Six letters (54 bits) leave 2 and seven
    // letters (63 bits) leave 1, both too few to complete the high part. Sixteen zeros are one
    // 16-bit back-reference, so nothing is left over.
    const Case cases[] = {
        {{}, HeatshrinkDecoder::State::ReadFlag},
        {Bytes(16, 0), HeatshrinkDecoder::State::ReadFlag},
        {bytes_of("A"), HeatshrinkDecoder::State::ReadDistanceLow},
        {bytes_of("abcdef"), HeatshrinkDecoder::State::ReadDistanceHigh},
        {bytes_of("abcdefg"), HeatshrinkDecoder::State::ReadDistanceHigh},
    };
    for (const auto& c : cases) {
        const Bytes stream = encode_whole(c.input, 11, 4);
        auto decoder = HeatshrinkDecoder::create(2048, 11, 4);
        ASSERT_TRUE(decoder);
        size_t count = 0;
        if (!stream.empty()) {
            ASSERT_EQ(decoder->feed(stream.data(), stream.size(), &count), HeatshrinkDecoder::Ok);
        }
        Bytes out(64);
        EXPECT_EQ(decoder->drain(out.data(), out.size(), &count), HeatshrinkDecoder::Empty);
        out.resize(count);
        EXPECT_EQ(out, c.input);
        EXPECT_EQ(decoder->current_state(), c.state) << hex(c.input);
        EXPECT_EQ(decoder->finish(), HeatshrinkDecoder::Done);
    }
}

// A back-reference cut by a full output stays in CopyBackReference, finish
// reports More, and the next drain continues the copy.
TEST(HeatshrinkDecoder, FullOutputInsideACopyResumes) {
    auto decoder = HeatshrinkDecoder::create(2048, 11, 4);
    ASSERT_TRUE(decoder);
    const Bytes stream = encode_whole(bytes_of("xyzxyzxyzxyzxyzxyz"), 11, 4);
    size_t count = 0;
    ASSERT_EQ(decoder->feed(stream.data(), stream.size(), &count), HeatshrinkDecoder::Ok);
    // The stream is three literals and a back-reference of distance 3 and length 15. Room for 5
    // takes the literals and two copied bytes, leaving 13 for the next drain.
    Bytes out(5);
    EXPECT_EQ(decoder->drain(out.data(), out.size(), &count), HeatshrinkDecoder::More);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(decoder->current_state(), HeatshrinkDecoder::State::CopyBackReference);
    EXPECT_EQ(decoder->finish(), HeatshrinkDecoder::More);
    Bytes rest(64);
    EXPECT_EQ(decoder->drain(rest.data(), rest.size(), &count), HeatshrinkDecoder::Empty);
    rest.resize(count);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, bytes_of("xyzxyzxyzxyzxyzxyz"));
    EXPECT_EQ(decoder->finish(), HeatshrinkDecoder::Done);
}

} // namespace
} // namespace zantic::test

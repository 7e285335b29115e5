/*
 * Checks the streaming heatshrink encoder bit for bit against hand-worked streams and a plain
 * one-shot search, then probes its calling order directly. The comparison tests go through the
 * fixture driver, which feeds a piece, drains while the result is More, and after the last piece
 * alternates finish and drain until finish stops answering More. The later tests call the encoder
 * by hand to pin down return codes, counts and states at each step. Two tests also expand the
 * streams with the decoder, so the result is judged by round trip as well.
 */
#include "fixtures.hpp"

#include "support/heatshrink_encoder.hpp"

#include <gtest/gtest.h>

namespace zantic::test {
namespace {

TEST(HeatshrinkEncoder, KnownStreamsAtEveryOutputRoom) {
    // Input goes in one byte at a time, so matches such as the length 6 copy in "abcabcabc" must
    // be found although their bytes arrive in separate feeds.
    for (const auto& known : known_streams()) {
        for (size_t room : {size_t{1}, size_t{2}, size_t{3}, size_t{64}}) {
            EXPECT_EQ(hex(encode_streaming(known.input, 11, 4, 1, room)), hex(known.stream))
                << known.name << ", room " << room;
        }
        // The oracle has to reproduce the hand-worked streams too, since the tests below take its
        // output as the expected value.
        EXPECT_EQ(hex(reference_encode(known.input, 11, 4)), hex(known.stream)) << "oracle: " << known.name;
    }
}

TEST(HeatshrinkEncoder, CreateRefusesParametersOutsideTheFormat) {
    struct Case {
        unsigned w, l;
        bool valid;
    };
    // The cases sit on both sides of each limit: W runs from 4 to 15, and L from 3 to W - 1. So
    // 4/3 and 15/14 are accepted, while 4/2, 4/4 and 16/4 are refused.
    const Case cases[] = {{3, 2, false},  {4, 2, false},   {4, 3, true},    {4, 4, false},
                          {11, 4, true},  {12, 4, true},   {11, 11, false}, {11, 10, true},
                          {15, 14, true}, {15, 15, false}, {16, 4, false},  {0, 0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(HeatshrinkEncoder::create(c.w, c.l) != nullptr, c.valid) << c.w << "/" << c.l;
}

// The fast match search and token emission against the plain rule, over
// inputs longer than two windows (several fills and shifts) and every kind of
// repetition: text, a tiny alphabet, runs, incompressible bytes.
TEST(HeatshrinkEncoder, SameStreamAsThePlainRuleForEveryWindow) {
    struct Params {
        unsigned w, l;
    };
    std::vector<Params> params;
    // The two guards keep pairs from repeating: at W=4, W - 1 is already the 3 added above, and at
    // W=5 it is already 4. W=4 thus gives only 4/3, W=5 gives 5/3 and 5/4, and larger windows give
    // three pairs.
    for (unsigned w = 4; w <= 15; ++w) {
        params.push_back({w, 3});
        if (w > 4)
            params.push_back({w, w - 1});
        if (w > 5)
            params.push_back({w, 4});
    }
    params.push_back({9, 6});
    params.push_back({12, 8});
    params.push_back({13, 9});
    for (const auto& p : params) {
        const size_t window = size_t{1} << p.w;
        const size_t size = 2 * window + 3 * (size_t{1} << p.l) + 77;
        Bytes runs;
        Rng rng(p.w * 31 + p.l);
        // Runs reach three times the longest match, 2^L bytes, so long ones must be split over
        // several back-references. The last run may pass the target size, which does no harm
        // because the input is not trimmed.
        while (runs.size() < size)
            runs.insert(runs.end(), 1 + rng.below(3 << p.l), static_cast<uint8_t>(rng.below(3)));
        // The oracle visits every earlier equal byte in the window, so its cost grows with window
        // size over alphabet size. At W=15, three letters would mean roughly 11000 candidates per
        // position; twelve bring that down to about 2700.
        const std::pair<const char*, Bytes> inputs[] = {
            {"gcode", gcode_like(size, p.w)},
            {"small alphabet", small_alphabet_bytes(size, p.w <= 12 ? 3 : 12, p.l)},
            {"runs", runs},
            {"random", random_bytes(size, p.w + p.l)},
        };
        for (const auto& [name, input] : inputs) {
            const Bytes expected = reference_encode(input, p.w, p.l);
            EXPECT_EQ(encode_whole(input, p.w, p.l), expected) << name << " W=" << p.w << " L=" << p.l;
        }
    }
}

// Long streams: the match chains are renumbered every few MiB, which must
// not change a single match, also for matches across the renumbering.
TEST(HeatshrinkEncoder, LongStreamsKeepMatchingThePlainRule) {
    // W=4 needs L=3 because L must stay below W. The repeats copy from up to a full window back,
    // so the longest distances occur as well.
    for (unsigned w : {12u, 4u}) {
        const Bytes input = repeats_bytes(6u << 20, 1u << w, w);
        // Pieces of 100000 bytes are far larger than either window, so each feed takes only part
        // of one and the driver offers the rest again after draining.
        EXPECT_EQ(encode_streaming(input, w, w == 4 ? 3 : 4, 100000, 65536), reference_encode(input, w, w == 4 ? 3 : 4))
            << "W=" << w;
    }
}

// Output must not depend on how input arrives or how little room each drain
// has: pieces of one byte, odd pieces, whole; room of 1, 2, 3 and 5 bytes
// (bit-by-bit states, a token cut at every byte) and a large room.
TEST(HeatshrinkEncoder, StreamingInPiecesEqualsOneShot) {
    for (unsigned w : {11u, 12u}) {
        // Three windows and 555 bytes more, 6699 bytes for W=11, make the window move on several
        // times in each of the 24 combinations of piece and room.
        const Bytes input = gcode_like(3 * (size_t{1} << w) + 555, w);
        const Bytes expected = reference_encode(input, w, 4);
        const size_t pieces[] = {1, 7, 1000, input.size()};
        const size_t rooms[] = {1, 2, 3, 5, 9, 4096};
        for (size_t piece : pieces)
            for (size_t room : rooms)
                EXPECT_EQ(encode_streaming(input, w, 4, piece, room), expected)
                    << "W=" << w << " piece " << piece << " room " << room;
    }
}

TEST(HeatshrinkEncoder, FeedTakesOneWindowThenWaitsForDrain) {
    auto encoder = HeatshrinkEncoder::create(11, 4);
    ASSERT_TRUE(encoder);
    const Bytes input = gcode_like(5000, 3);
    size_t accepted = 0;
    ASSERT_EQ(encoder->feed(input.data(), input.size(), &accepted), HeatshrinkEncoder::Ok);
    EXPECT_EQ(accepted, 2048u);
    EXPECT_EQ(encoder->current_state(), HeatshrinkEncoder::State::Filled);
    accepted = 99;
    EXPECT_EQ(encoder->feed(input.data() + 2048, 10, &accepted), HeatshrinkEncoder::Misuse);
    EXPECT_EQ(accepted, 99u) << "a refused feed reports nothing";

    // At most 9 bits per input byte means 5000 bytes need no more than 5625, so room never runs
    // out here and each drain must end in Empty, not More.
    Bytes out(9000);
    size_t produced = 0;
    ASSERT_EQ(encoder->drain(out.data(), out.size(), &produced), HeatshrinkEncoder::Empty);
    EXPECT_EQ(encoder->current_state(), HeatshrinkEncoder::State::AwaitingInput);
    size_t total = produced;
    // The lookahead kept back (fewer than 16 bytes) stays in the input half.
    ASSERT_EQ(encoder->feed(input.data() + 2048, input.size() - 2048, &accepted), HeatshrinkEncoder::Ok);
    // Up to 15 bytes may be held back, so this feed takes 2033 to 2048. That leaves at most 919 of
    // the 5000 bytes, which is why the third feed must accept everything.
    EXPECT_GT(accepted, 2048u - 16);
    EXPECT_LE(accepted, 2048u);
    size_t fed = 2048 + accepted;
    ASSERT_EQ(encoder->drain(out.data() + total, out.size() - total, &produced), HeatshrinkEncoder::Empty);
    total += produced;
    ASSERT_EQ(encoder->feed(input.data() + fed, input.size() - fed, &accepted), HeatshrinkEncoder::Ok);
    ASSERT_EQ(fed + accepted, input.size());
    ASSERT_EQ(encoder->drain(out.data() + total, out.size() - total, &produced), HeatshrinkEncoder::Empty);
    total += produced;
    // Only finish lets the encoder emit the bytes it kept back while waiting for a longer match.
    while (encoder->finish() == HeatshrinkEncoder::More) {
        ASSERT_GE(encoder->drain(out.data() + total, out.size() - total, &produced), 0);
        total += produced;
    }
    out.resize(total);
    EXPECT_EQ(out, reference_encode(input, 11, 4));
}

TEST(HeatshrinkEncoder, MisuseIsRefusedAndChangesNothing) {
    auto encoder = HeatshrinkEncoder::create(11, 4);
    ASSERT_TRUE(encoder);
    const Bytes input = bytes_of("abcabcabc");
    uint8_t out[16];
    // A marker value: the refused calls that receive this pointer must leave it at 7.
    size_t count = 7;
    EXPECT_EQ(encoder->feed(nullptr, 3, &count), HeatshrinkEncoder::NullArgument);
    EXPECT_EQ(encoder->feed(input.data(), 3, nullptr), HeatshrinkEncoder::NullArgument);
    EXPECT_EQ(encoder->drain(nullptr, 16, &count), HeatshrinkEncoder::NullArgument);
    EXPECT_EQ(encoder->drain(out, 16, nullptr), HeatshrinkEncoder::NullArgument);
    EXPECT_EQ(encoder->drain(out, 0, &count), HeatshrinkEncoder::Misuse);
    EXPECT_EQ(count, 7u);

    ASSERT_EQ(encoder->feed(input.data(), input.size(), &count), HeatshrinkEncoder::Ok);
    ASSERT_EQ(count, input.size());
    EXPECT_EQ(encoder->finish(), HeatshrinkEncoder::More);
    EXPECT_EQ(encoder->feed(input.data(), 1, &count), HeatshrinkEncoder::Misuse) << "feed after finish";
    Bytes stream;
    do {
        ASSERT_EQ(encoder->drain(out, sizeof out, &count), HeatshrinkEncoder::Done);
        stream.insert(stream.end(), out, out + count);
    } while (encoder->finish() == HeatshrinkEncoder::More);
    // Three literals take 27 bits and the back-reference 1 + 11 + 4 = 16, with distance 3 stored
    // as 2 and length 6 as 5. The 43 bits are padded to 6 bytes. Matching the known stream also
    // shows that the refused calls left no trace.
    EXPECT_EQ(hex(stream), "B0 D8 AC 60 04 A0 ");
    EXPECT_EQ(encoder->current_state(), HeatshrinkEncoder::State::Done);
    EXPECT_EQ(encoder->drain(out, sizeof out, &count), HeatshrinkEncoder::Done);
    EXPECT_EQ(count, 0u) << "a finished encoder writes nothing more";
}

// With no room left for the padded last byte, drain returns 0 while finish
// keeps reporting More; the next drain writes the byte.
TEST(HeatshrinkEncoder, FlushWithoutRoomWaitsForTheNextDrain) {
    auto encoder = HeatshrinkEncoder::create(11, 4);
    ASSERT_TRUE(encoder);
    // 'A' is 0x41, so its literal is a 1 bit followed by 01000001. The first eight bits give 0xA0,
    // and the last one, padded with zeros, gives 0x80.
    const uint8_t a = 'A';
    size_t count = 0;
    ASSERT_EQ(encoder->feed(&a, 1, &count), HeatshrinkEncoder::Ok);
    ASSERT_EQ(encoder->finish(), HeatshrinkEncoder::More);
    uint8_t out = 0;
    EXPECT_EQ(encoder->drain(&out, 1, &count), HeatshrinkEncoder::Done);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out, 0xA0);
    EXPECT_EQ(encoder->current_state(), HeatshrinkEncoder::State::FlushBits);
    EXPECT_EQ(encoder->finish(), HeatshrinkEncoder::More);
    EXPECT_EQ(encoder->drain(&out, 1, &count), HeatshrinkEncoder::Done);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out, 0x80);
    EXPECT_EQ(encoder->finish(), HeatshrinkEncoder::Done);
}

// Room running out inside a back-reference gives More, and the remaining bits
// follow on the next drain.
TEST(HeatshrinkEncoder, RoomRunningOutInsideABackReferenceResumes) {
    auto encoder = HeatshrinkEncoder::create(11, 4);
    ASSERT_TRUE(encoder);
    // Sixteen zeros match the zero history at distance 1, stored as 0, and length 16, stored as
    // 15. The token is exactly 16 bits: 0x00 0x0F.
    const Bytes input(16, 0);
    size_t count = 0;
    ASSERT_EQ(encoder->feed(input.data(), input.size(), &count), HeatshrinkEncoder::Ok);
    ASSERT_EQ(encoder->finish(), HeatshrinkEncoder::More);
    uint8_t out = 0xFF;
    EXPECT_EQ(encoder->drain(&out, 1, &count), HeatshrinkEncoder::More);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out, 0x00);
    // The first byte held the flag and 7 of the 11 distance bits, so 4 are still to come.
    EXPECT_EQ(encoder->current_state(), HeatshrinkEncoder::State::EmitDistance);
    // This byte completes the token, yet the result is More because the room is full. One further
    // drain is needed to reach the end, and it writes nothing.
    EXPECT_EQ(encoder->drain(&out, 1, &count), HeatshrinkEncoder::More);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out, 0x0F);
    EXPECT_EQ(encoder->finish(), HeatshrinkEncoder::More);
    EXPECT_EQ(encoder->drain(&out, 1, &count), HeatshrinkEncoder::Done);
    EXPECT_EQ(count, 0u) << "the stream ended on a byte boundary";
    EXPECT_EQ(encoder->finish(), HeatshrinkEncoder::Done);
}

TEST(HeatshrinkEncoder, WindowSizeChangesTheStreamOfRepeatedText) {
    const Bytes input = gcode_like(6000, 11);
    const Bytes w11 = encode_whole(input, 11, 4);
    const Bytes w12 = encode_whole(input, 12, 4);
    EXPECT_NE(w11, w12);
    EXPECT_LT(w11.size(), input.size()) << "repeated text compresses";
    // The stream holds only tokens, so the decoder must be given the same W and L that encoded it.
    EXPECT_EQ(decode_whole(w11, 11, 4), input);
    EXPECT_EQ(decode_whole(w12, 12, 4), input);
}

TEST(HeatshrinkEncoder, OutputNeverExceedsNineBitsPerByte) {
    for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{100}, size_t{9000}}) {
        const Bytes input = random_bytes(size, size);
        const Bytes stream = encode_whole(input, 12, 4);
        // A literal costs 9 bits. A back-reference costs 17 here and is used only for 3 bytes or
        // more, which would take 27 bits as literals, so it cannot exceed the bound. Adding 7
        // rounds up to whole bytes: 7 input bytes make 63 bits, hence 8 bytes.
        EXPECT_LE(stream.size(), (9 * size + 7) / 8) << size;
        EXPECT_EQ(decode_whole(stream, 12, 4), input) << size;
    }
}

} // namespace
} // namespace zantic::test

#include "fixtures.hpp"

#include "compression/compression.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <zlib.h>

namespace zantic::test {
namespace {

using compression::compress_data;
using compression::decompress_data;
using core::ECompressionType;

constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;

unsigned window_of(ECompressionType type) { return type == ECompressionType::Heatshrink_11_4 ? 11 : 12; }

const ECompressionType HEATSHRINK_TYPES[] = {ECompressionType::Heatshrink_11_4, ECompressionType::Heatshrink_12_4};

Bytes deflated(const Bytes& input) {
    Bytes out;
    EXPECT_TRUE(compress_data(input, out, ECompressionType::Deflate));
    return out;
}

TEST(Compression, NoneAndUnknownTypesLeaveOutputUntouched) {
    const Bytes src = bytes_of("G1 X1 Y2\n");
    for (auto type :
         {ECompressionType::none, static_cast<ECompressionType>(4), static_cast<ECompressionType>(0xFFFF)}) {
        Bytes dst = {1, 2, 3};
        EXPECT_TRUE(compress_data(src, dst, type));
        EXPECT_EQ(dst, Bytes({1, 2, 3}));
        EXPECT_TRUE(decompress_data(src, dst, type, 1000));
        EXPECT_EQ(dst, Bytes({1, 2, 3}));
    }
}

TEST(Compression, DeflateWritesAZlibStreamAnyInflaterAccepts) {
    for (const Bytes& input : {Bytes{}, bytes_of("x"), gcode_like(100000, 1), random_bytes(5000, 2)}) {
        const Bytes stream = deflated(input);
        ASSERT_GE(stream.size(), 2u);
        EXPECT_EQ(stream[0], 0x78) << "zlib header, 15-bit window";
        EXPECT_EQ(stream[1], 0x9C) << "default level";
        Bytes plain(input.size() + 1);
        uLongf size = static_cast<uLongf>(plain.size());
        ASSERT_EQ(uncompress(plain.data(), &size, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
        plain.resize(size);
        EXPECT_EQ(plain, input);
        Bytes back = {9};
        EXPECT_TRUE(decompress_data(stream, back, ECompressionType::Deflate, input.size()));
        EXPECT_EQ(back, input);
    }
}

// Corrupt, cut or padded streams are refused, and every one of them ends.
TEST(Compression, DeflateRefusesCorruptCutAndTrailingData) {
    const Bytes input = gcode_like(20000, 3);
    const Bytes good = deflated(input);
    auto flipped = [&](size_t at, uint8_t mask) {
        Bytes b = good;
        b.at(at) = static_cast<uint8_t>(b.at(at) ^ mask);
        return b;
    };
    auto prefix = [&](size_t size) { return Bytes(good.begin(), good.begin() + static_cast<long>(size)); };
    auto followed_by = [&](const Bytes& tail) {
        Bytes b = good;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"bad header", flipped(0, 0xFF)},
        {"flipped byte in the data", flipped(good.size() / 2, 0x5A)},
        {"wrong checksum", flipped(good.size() - 1, 0x01)},
        {"cut in half", prefix(good.size() / 2)},
        {"last byte missing", prefix(good.size() - 1)},
        {"only the header", prefix(2)},
        {"one trailing byte", followed_by({0})},
        {"a second stream behind", followed_by(good)},
    };
    for (const auto& [name, stream] : cases) {
        Bytes dst;
        EXPECT_FALSE(decompress_data(stream, dst, ECompressionType::Deflate, input.size())) << name;
    }
}

// The stream decides the deflate output size up to the declared size: a
// stream that gives fewer bytes succeeds, one that gives more is refused.
// The reservation follows the output, not the declared size.
TEST(Compression, DeflateOutputIsHeldToTheDeclaredSize) {
    const Bytes input = gcode_like(3000, 4);
    const Bytes stream = deflated(input);
    const std::pair<uint64_t, bool> cases[] = {
        {0, false},
        {10, false},
        {input.size() - 1, false},
        {input.size(), true},
        {input.size() + 1, true},
        {FOUR_GIB, true},
        {~uint64_t{0}, true},
    };
    for (const auto& [declared, ok] : cases) {
        Bytes dst;
        EXPECT_EQ(decompress_data(stream, dst, ECompressionType::Deflate, declared), ok) << declared;
        if (ok) {
            EXPECT_EQ(dst, input) << declared;
        }
        EXPECT_LE(dst.capacity(), std::max<size_t>(2 * input.size(), 64 << 10)) << declared;
    }
    Bytes empty_output;
    EXPECT_TRUE(decompress_data(deflated({}), empty_output, ECompressionType::Deflate, 0));
    EXPECT_TRUE(empty_output.empty());
}

// A small stream that inflates to far more than its header declares stops at
// the declared size: the output never holds more than was declared.
TEST(Compression, DeflateBombStopsAtTheDeclaredSize) {
    const Bytes bomb = deflated(Bytes(8 << 20, 0));
    ASSERT_LT(bomb.size(), 16u << 10);
    for (uint64_t declared : {uint64_t{16}, uint64_t{2048}, uint64_t{2049}, uint64_t{1} << 20}) {
        Bytes dst;
        EXPECT_FALSE(decompress_data(bomb, dst, ECompressionType::Deflate, declared)) << declared;
        EXPECT_LE(dst.capacity(), declared) << declared;
    }
}

// The compressor hands back the encoder's complete stream, including inputs
// of under four bytes that the encoder expands.
TEST(Compression, HeatshrinkGivesTheCompleteEncoderStream) {
    for (auto type : HEATSHRINK_TYPES) {
        const unsigned w = window_of(type);
        const Bytes inputs[] = {{},
                                bytes_of("A"),
                                bytes_of("ab"),
                                bytes_of("abc"),
                                bytes_of("abcd"),
                                random_bytes(4, 5),
                                random_bytes(3000, 6),
                                Bytes(5000, 0),
                                gcode_like(70000, 7)};
        for (const Bytes& input : inputs) {
            Bytes stream = {7, 7};
            ASSERT_TRUE(compress_data(input, stream, type));
            EXPECT_EQ(stream, reference_encode(input, w, 4)) << "W=" << w << " size " << input.size();
            Bytes back = {1};
            EXPECT_TRUE(decompress_data(stream, back, type, input.size())) << "W=" << w << " size " << input.size();
            EXPECT_EQ(back, input);
        }
    }
    Bytes stream;
    ASSERT_TRUE(compress_data(bytes_of("A"), stream, ECompressionType::Heatshrink_11_4));
    EXPECT_EQ(hex(stream), "A0 80 ");
}

// The expansion does not clear the output vector first, so whatever it
// held before (more bytes, fewer, none) must not show in the result.
TEST(Compression, HeatshrinkResultIsTheSameWhateverTheOutputHeldBefore) {
    const Bytes inputs[] = {bytes_of("G1 X1\n"), random_bytes(3000, 11), repeats_bytes(20000, 4000, 12), Bytes(5000, 0),
                            gcode_like(70000, 13)};
    for (auto type : HEATSHRINK_TYPES)
        for (const Bytes& input : inputs) {
            Bytes stream;
            ASSERT_TRUE(compress_data(input, stream, type));
            const Bytes before[] = {
                {}, Bytes(input.size() / 2, 0xA5), Bytes(input.size() + 100, 0xFF), random_bytes(input.size(), 14)};
            for (size_t b = 0; b < std::size(before); ++b) {
                Bytes back = before[b];
                EXPECT_TRUE(decompress_data(stream, back, type, input.size()));
                EXPECT_TRUE(back == input) << "W=" << window_of(type) << " size " << input.size() << " before " << b;
            }
        }
}

TEST(Compression, HeatshrinkWindowsGiveDifferentStreams) {
    const Bytes input = gcode_like(20000, 8);
    Bytes w11, w12;
    ASSERT_TRUE(compress_data(input, w11, ECompressionType::Heatshrink_11_4));
    ASSERT_TRUE(compress_data(input, w12, ECompressionType::Heatshrink_12_4));
    EXPECT_NE(w11, w12);
    Bytes back;
    EXPECT_TRUE(decompress_data(w12, back, ECompressionType::Heatshrink_12_4, input.size()));
    EXPECT_EQ(back, input);
}

// Heatshrink expansion must give exactly the claimed size: a stream that is
// short or too long fails, also when the stream is larger than the decoder's
// input buffer while the output is already full.
TEST(Compression, HeatshrinkOutputMustHaveTheClaimedSize) {
    for (auto type : HEATSHRINK_TYPES) {
        const Bytes input = gcode_like(40000, 9);
        Bytes stream;
        ASSERT_TRUE(compress_data(input, stream, type));
        ASSERT_GT(stream.size(), 3 * 2048u);
        Bytes cut(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2));
        const std::tuple<const char*, const Bytes*, uint64_t, bool> cases[] = {
            {"exact", &stream, input.size(), true},
            {"one byte short", &stream, input.size() + 1, false},
            {"one byte too many", &stream, input.size() - 1, false},
            {"far too many for the claim", &stream, 10, false},
            {"nothing claimed", &stream, 0, false},
            {"cut stream", &cut, input.size(), false},
        };
        for (const auto& [name, src, claimed, ok] : cases) {
            Bytes dst;
            EXPECT_EQ(decompress_data(*src, dst, type, claimed), ok) << name << " W=" << window_of(type);
            if (ok) {
                EXPECT_EQ(dst, input);
            }
        }
        Bytes dst = {5};
        EXPECT_TRUE(decompress_data({}, dst, type, 0)) << "empty stream, nothing claimed";
        EXPECT_TRUE(dst.empty());
    }
}

// Densest stream of n bytes: back-references of distance 1 and length 16.
Bytes densest_stream(unsigned w, size_t tokens) {
    BitWriter bits;
    for (size_t i = 0; i < tokens; ++i) {
        bits.put(0, 1);
        bits.put(0, w);
        bits.put(15, 4);
    }
    return bits.finish();
}

// A claimed size beyond what the stream can expand to is refused before any
// output is allocated; the limit still admits the densest real stream.
TEST(Compression, HeatshrinkRefusesSizesTheInputCannotReach) {
    for (auto type : HEATSHRINK_TYPES) {
        const unsigned w = window_of(type);
        Bytes dst;
        EXPECT_FALSE(decompress_data(random_bytes(40, 10), dst, type, FOUR_GIB));
        EXPECT_FALSE(decompress_data(random_bytes(40, 10), dst, type, ~uint64_t{0}));
        EXPECT_LT(dst.capacity(), 4096u);

        const Bytes dense = densest_stream(w, 1000);
        EXPECT_TRUE(decompress_data(dense, dst, type, 16000)) << "W=" << w;
        EXPECT_EQ(dst, Bytes(16000, 0));
        EXPECT_FALSE(decompress_data(dense, dst, type, 16001)) << "W=" << w;
    }
}

} // namespace
} // namespace zantic::test

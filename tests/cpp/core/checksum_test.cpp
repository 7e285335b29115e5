// The block CRC-32: equal to the bitwise rule and to zlib, independent of how
// the bytes are split, stored little-endian, and inert for checksum type none.
#include "core/checksum.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

using namespace zantic::core;
using zantic::test::Bytes;
using zantic::test::ReadOnlyFile;
using zantic::test::TempFile;
using zantic::test::zlib_crc;

namespace {

// The plain rule: eight shift-and-conditional-XOR steps per byte, no table.
uint32_t bitwise_crc32(const Bytes& bytes) {
    // Starting from all ones and inverting at the end makes empty input give 0, the value the
    // zero-length case below compares against.
    uint32_t reg = 0xFFFFFFFFu;
    for (uint8_t byte : bytes) {
        reg ^= byte;
        // The register shifts right, so each byte is consumed from its lowest bit up; the constant
        // is the CRC-32 polynomial in that reflected bit order.
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    return ~reg;
}

// Assembles the stored bytes lowest first, so the result does not depend on the host's byte order.
// Each byte is widened before its shift because a byte of 0x80 or more, promoted to int, would not
// fit after a shift by 24.
uint32_t value_of(const Checksum& checksum) {
    const auto& b = checksum.get_bytes();
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

// Deterministic bytes covering every value and every alignment.
Bytes sample(size_t size, uint32_t seed) {
    Bytes bytes(size);
    uint32_t state = seed;
    for (auto& byte : bytes) {
        // Unsigned arithmetic wraps modulo 2^32. The byte is taken from the top of the state
        // because the low bits of such a generator repeat after very few steps.
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

} // namespace

TEST(Crc32Value, EqualsBitwiseRuleAndZlibForManyLengths) {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 70; ++n)
        lengths.push_back(n);
    for (size_t n : {255u, 256u, 1000u, 4099u, 65537u})
        lengths.push_back(n);
    for (size_t n : lengths) {
        // The seed changes with the length, so a shorter input is not simply a prefix of a longer
        // one.
        const Bytes bytes = sample(n, static_cast<uint32_t>(n) + 17u);
        Checksum checksum(EChecksumType::CRC32);
        checksum.append(bytes.data(), bytes.size());
        EXPECT_EQ(value_of(checksum), bitwise_crc32(bytes)) << n;
        EXPECT_EQ(value_of(checksum), zlib_crc(bytes)) << n;
    }
}

TEST(Crc32Value, StandardCheckValueStoredLittleEndian) {
    Checksum checksum(EChecksumType::CRC32);
    checksum.append("123456789", 9);
    // The check value 0xCBF43926 appears with its lowest byte, 0x26, first.
    EXPECT_EQ(checksum.get_bytes(), (std::array<uint8_t, 4>{0x26, 0x39, 0xF4, 0xCB}));
}

TEST(Crc32Pieces, AnySplitEqualsOneCall) {
    const Bytes bytes = sample(3000, 5);
    Checksum whole(EChecksumType::CRC32);
    whole.append(bytes);

    for (size_t piece : {1u, 3u, 7u, 8u, 9u, 64u, 1023u}) {
        Checksum pieces(EChecksumType::CRC32);
        // The last piece is cut to what remains: with pieces of 1023 the 3000 bytes go in as 1023,
        // 1023 and 954.
        for (size_t at = 0; at < bytes.size(); at += piece)
            pieces.append(bytes.data() + at, std::min(piece, bytes.size() - at));
        EXPECT_TRUE(pieces.matches(whole)) << piece;
    }
}

TEST(Crc32Pieces, NullZeroAndEmptyAppendsChangeNothing) {
    Checksum checksum(EChecksumType::CRC32);
    checksum.append("ab", 2);
    // A copy, not a reference, so the comparison at the end is against the state before the three
    // appends.
    const auto before = checksum.get_bytes();
    // The size is non-zero here, so only the null pointer can make this call a no-op.
    checksum.append(nullptr, 10);
    checksum.append("cd", 0);
    checksum.append(Bytes{});
    EXPECT_EQ(checksum.get_bytes(), before);
}

TEST(ChecksumTypeNone, StaysZeroAndTouchesNoFile) {
    Checksum none(EChecksumType::none);
    EXPECT_EQ(none.get_size(), 0u);
    none.append("data", 4);
    none.append(sample(100, 1));
    EXPECT_EQ(none.get_bytes(), (std::array<uint8_t, 4>{0, 0, 0, 0}));

    // Non-zero content, so a read that did consume bytes would show both in the position and in
    // the stored value.
    TempFile file(Bytes{1, 2, 3, 4, 5});
    EXPECT_EQ(none.read(file.get()), EResult::Success);
    EXPECT_EQ(file.tell(), 0);
    EXPECT_EQ(none.get_bytes(), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(none.write(file.get()), EResult::Success);
    EXPECT_EQ(file.tell(), 0);
    EXPECT_EQ(file.contents(), (Bytes{1, 2, 3, 4, 5}));
}

TEST(ChecksumStorage, WriteReadAndByteComparison) {
    Checksum written(EChecksumType::CRC32);
    EXPECT_EQ(written.get_size(), 4u);
    EXPECT_EQ(written.get_type(), EChecksumType::CRC32);
    written.append("block", 5);

    TempFile file;
    ASSERT_EQ(written.write(file.get()), EResult::Success);
    EXPECT_EQ(file.tell(), 4);
    const auto& b = written.get_bytes();
    EXPECT_EQ(file.contents(), (Bytes{b[0], b[1], b[2], b[3]}));

    // The write left the position at 4, the end of the file; the read must start from 0, and C
    // requires repositioning when a stream switches from writing to reading.
    rewind(file.get());
    Checksum read_back(EChecksumType::CRC32);
    EXPECT_FALSE(read_back.matches(written));
    ASSERT_EQ(read_back.read(file.get()), EResult::Success);
    EXPECT_TRUE(read_back.matches(written));
    EXPECT_EQ(read_back.read(file.get()), EResult::ReadError) << "nothing left to read";

    // Differing in a single byte is a mismatch.
    Checksum other(EChecksumType::CRC32);
    // CRC-32 detects every change confined to 32 consecutive bits, so this mismatch is certain,
    // not merely likely.
    other.append("blocK", 5);
    EXPECT_FALSE(other.matches(written));

    ReadOnlyFile read_only;
    ASSERT_NE(read_only.get(), nullptr);
    EXPECT_EQ(written.write(read_only.get()), EResult::WriteError);
}

#include "fixtures.hpp"

#include "compression/byte_compare.hpp"

#include <gtest/gtest.h>

namespace zantic::test {
namespace {

using compression::detail::common_length;
using compression::detail::common_length16;
using compression::detail::common_length16_words;
using compression::detail::leading_zeros64;

uint32_t plain_common_length(const uint8_t* p, const uint8_t* q, uint32_t max_length) {
    uint32_t n = 0;
    while (n < max_length && p[n] == q[n])
        ++n;
    return n;
}

// The word-wide and 16-byte comparisons (the vector one where the build has
// it, and the portable one the other builds use) against the byte loop, for
// a first difference at every offset, none at all, and every cap.
TEST(ByteCompare, PrefixLengthsEqualTheByteLoop) {
    Rng rng(7);
    for (int round = 0; round < 200; ++round) {
        Bytes a = random_bytes(40, rng.next());
        for (size_t differ = 0; differ <= 17; ++differ) {
            Bytes b = a;
            if (differ < b.size())
                b[differ] = static_cast<uint8_t>(b[differ] ^ (1u << rng.below(8)));
            const uint32_t expected16 = plain_common_length(a.data(), b.data(), 16);
            EXPECT_EQ(common_length16(a.data(), b.data()), expected16) << "difference at " << differ;
            EXPECT_EQ(common_length16_words(a.data(), b.data()), expected16) << "difference at " << differ;
            for (uint32_t cap = 0; cap <= 24; ++cap)
                EXPECT_EQ(common_length(a.data(), b.data(), cap), plain_common_length(a.data(), b.data(), cap))
                    << "difference at " << differ << ", cap " << cap;
        }
    }
}

TEST(ByteCompare, LeadingZerosOfEverySingleBitAndMore) {
    for (unsigned bit = 0; bit < 64; ++bit) {
        EXPECT_EQ(leading_zeros64(uint64_t{1} << bit), 63 - bit);
        EXPECT_EQ(leading_zeros64((uint64_t{1} << bit) | 1), 63 - bit);
    }
    EXPECT_EQ(leading_zeros64(~uint64_t{0}), 0u);
}

} // namespace
} // namespace zantic::test

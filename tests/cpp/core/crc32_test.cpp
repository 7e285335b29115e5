// CRC-32 kernels: each one equals the bitwise rule for every length, start
// alignment and starting value, pieces chain like one call, and the kernel
// in use follows the CPU and the ZANTIC_FORCE_PORTABLE environment variable.
// ctest runs this program a second time with the variable set.
#include "core/crc32.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace zantic::core;

namespace {

// The plain rule, continuing the CRC value `crc` over the bytes.
uint32_t bitwise_crc32(uint32_t crc, const uint8_t* data, size_t size) {
    uint32_t reg = ~crc;
    for (size_t i = 0; i < size; ++i) {
        reg ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    return ~reg;
}

std::vector<uint8_t> sample(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

std::vector<Crc32Kernel> available_kernels() {
    std::vector<Crc32Kernel> kernels;
    for (const Crc32Kernel k : {Crc32Kernel::Portable, Crc32Kernel::CarrylessMultiply})
        if (crc32_kernel_available(k))
            kernels.push_back(k);
    return kernels;
}

const char* name_of(Crc32Kernel kernel) { return kernel == Crc32Kernel::Portable ? "portable" : "carryless"; }

} // namespace

// Lengths around every boundary of the folding kernel (lanes of 16 bytes,
// strides of 64) and of the tables (8), at all 16 start alignments, from a
// zero and from a non-zero starting value.
TEST(Crc32Kernels, EqualBitwiseRuleForEveryLengthAlignmentAndStart) {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n)
        lengths.push_back(n);
    for (size_t n : {511u, 512u, 513u, 1000u, 4096u, 4099u, 65535u, 65536u, 65537u})
        lengths.push_back(n);
    const std::vector<uint8_t> buffer = sample(65537 + 16, 7);
    for (const Crc32Kernel kernel : available_kernels()) {
        for (const size_t n : lengths) {
            for (size_t offset = 0; offset<16; offset += n> 4096 ? 5 : 1) {
                const uint8_t* data = buffer.data() + offset;
                for (const uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u + static_cast<uint32_t>(n)}) {
                    ASSERT_EQ(crc32_update_with(kernel, start, data, n), bitwise_crc32(start, data, n))
                        << name_of(kernel) << " length " << n << " offset " << offset << " start " << start;
                }
            }
        }
    }
}

TEST(Crc32Kernels, StandardCheckValue) {
    for (const Crc32Kernel kernel : available_kernels())
        EXPECT_EQ(crc32_update_with(kernel, 0, "123456789", 9), 0xCBF43926u) << name_of(kernel);
    // 64 bytes and more take the folding path.
    const char* text = "The quick brown fox jumps over the lazy dog, and then some more to reach 64+.";
    const size_t n = std::strlen(text);
    for (const Crc32Kernel kernel : available_kernels())
        EXPECT_EQ(crc32_update_with(kernel, 0, text, n), bitwise_crc32(0, reinterpret_cast<const uint8_t*>(text), n))
            << name_of(kernel);
}

// Continuing from the value of a prefix gives the value of the whole, for
// split points on both sides of the folding threshold.
TEST(Crc32Kernels, PiecesChainLikeOneCall) {
    const std::vector<uint8_t> bytes = sample(5000, 11);
    const uint32_t whole = bitwise_crc32(0, bytes.data(), bytes.size());
    for (const Crc32Kernel kernel : available_kernels()) {
        for (size_t piece : {1u, 15u, 16u, 63u, 64u, 65u, 200u, 4999u}) {
            uint32_t crc = 0;
            for (size_t at = 0; at < bytes.size(); at += piece)
                crc = crc32_update_with(kernel, crc, bytes.data() + at, std::min(piece, bytes.size() - at));
            EXPECT_EQ(crc, whole) << name_of(kernel) << " piece " << piece;
        }
    }
}

TEST(Crc32Kernels, EmptyInputKeepsTheValue) {
    for (const Crc32Kernel kernel : available_kernels()) {
        EXPECT_EQ(crc32_update_with(kernel, 0xDEADBEEFu, nullptr, 0), 0xDEADBEEFu) << name_of(kernel);
    }
    EXPECT_EQ(crc32_update(0x01020304u, nullptr, 0), 0x01020304u);
}

TEST(Crc32Kernels, SelectionFollowsCpuAndEnvironment) {
    const char* forced = std::getenv("ZANTIC_FORCE_PORTABLE");
    const bool portable = forced != nullptr && *forced != '\0' && std::strcmp(forced, "0") != 0;
    const Crc32Kernel expected = !portable && crc32_kernel_available(Crc32Kernel::CarrylessMultiply)
                                     ? Crc32Kernel::CarrylessMultiply
                                     : Crc32Kernel::Portable;
    EXPECT_EQ(crc32_selected_kernel(), expected);
    const std::vector<uint8_t> bytes = sample(1000, 3);
    EXPECT_EQ(crc32_update(0, bytes.data(), bytes.size()), bitwise_crc32(0, bytes.data(), bytes.size()));
}

// CRC-32 by folding with carry-less multiplication (x86 PCLMULQDQ).
//
// Plain rule: the CRC register after a message M is M(x) * x^32 mod P(x),
// over GF(2), with the register XORed into the first 32 message bits (this
// is what the bitwise rule computes). In the reflected order of this CRC a
// 16-byte lane loaded little-endian holds its first message bit in bit 0,
// so bit k of the lane is the coefficient of x^(127 - k) counted from the
// lane's end.
//
// Folding: a lane A that lies T bits before a lane B contributes A * x^T at
// B's position, and only the remainder mod P matters. Split A = Ah * x^64 +
// Al, with Ah the low quadword (the earlier bits). Then
//     A * x^T = Ah * (x^(T+64) mod P) + Al * (x^T mod P)   (mod P),
// two 64 x 32-bit carry-less products of at most 95 bits, which fit in the
// lane and are XORed into B. In reflected order the product of two 64-bit
// operands comes out one bit short (bit m is the coefficient of x^(126 - m)),
// so the constants are taken one degree lower: x^(T+63) and x^(T-1) mod P,
// each placed in the high 32 bits of its quadword (degree d at bit 63 - d).
// They are computed below from their definition, by multiplying 1 by x with
// the bitwise CRC step.
//
// Fast loop: four lanes in flight, each folded over 512 bits (64 bytes) onto
// the next four input lanes, which keeps four independent multiply chains
// busy. Then the four collapse into one by 128-bit folds, further whole
// lanes are folded in one at a time, and the last lane plus the tail of
// fewer than 16 bytes are reduced by the portable kernel: for 16 bytes X
// followed by a tail, that kernel from a zero register gives exactly
// (X * x^(8 * tail) + tail) * x^32 mod P, the register wanted. Inputs below
// FOLD_MIN_SIZE go to the portable kernel directly.
//
// Only functions with the target attribute use the instructions; they run
// only after cpu_has_carryless_multiply() said yes.
#include "core/crc32_kernels.hpp"

#if ZANTIC_CRC32_CARRYLESS

#include <immintrin.h>

namespace zantic::core::detail {

namespace {

constexpr size_t LANE = 16;                       // bytes per 128-bit lane
constexpr size_t LANES_IN_FLIGHT = 4;             // independent folding chains
constexpr size_t STRIDE = LANE * LANES_IN_FLIGHT; // bytes per fast-loop step
constexpr size_t FOLD_MIN_SIZE = STRIDE;          // the fast loop needs one stride

// x^e mod P in reflected order (degree d at bit 31 - d): 1 is the top bit,
// and multiplying by x is the bitwise CRC step.
constexpr uint32_t x_power_mod_p(unsigned e) {
    uint32_t reg = 0x80000000u;
    for (unsigned i = 0; i < e; ++i)
        reg = (reg >> 1) ^ ((reg & 1u) ? CRC32_POLYNOMIAL : 0u);
    return reg;
}

// The two constants of a fold over `bits`: low quadword for Ah, high for Al.
struct FoldConstants {
    uint64_t low;
    uint64_t high;
};

constexpr FoldConstants fold_constants(unsigned bits) {
    return {uint64_t{x_power_mod_p(bits + 63)} << 32, uint64_t{x_power_mod_p(bits - 1)} << 32};
}

constexpr FoldConstants FOLD_STRIDE = fold_constants(8 * STRIDE);
constexpr FoldConstants FOLD_LANE = fold_constants(8 * LANE);

__attribute__((target("sse2,pclmul"))) inline __m128i fold(__m128i lane, __m128i constants) {
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x00), _mm_clmulepi64_si128(lane, constants, 0x11));
}

__attribute__((target("sse2,pclmul"))) inline __m128i load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("sse2,pclmul"))) inline __m128i constants_of(FoldConstants c) {
    return _mm_set_epi64x(static_cast<long long>(c.high), static_cast<long long>(c.low));
}

} // namespace

__attribute__((target("sse2,pclmul"))) uint32_t crc32_register_carryless(uint32_t reg, const uint8_t* data,
                                                                         size_t size) {
    if (size < FOLD_MIN_SIZE)
        return crc32_register_portable(reg, data, size);

    const __m128i by_stride = constants_of(FOLD_STRIDE);
    const __m128i by_lane = constants_of(FOLD_LANE);
    __m128i x0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x1 = load(data + LANE);
    __m128i x2 = load(data + 2 * LANE);
    __m128i x3 = load(data + 3 * LANE);
    data += STRIDE;
    size -= STRIDE;

    while (size >= STRIDE) {
        x0 = _mm_xor_si128(fold(x0, by_stride), load(data));
        x1 = _mm_xor_si128(fold(x1, by_stride), load(data + LANE));
        x2 = _mm_xor_si128(fold(x2, by_stride), load(data + 2 * LANE));
        x3 = _mm_xor_si128(fold(x3, by_stride), load(data + 3 * LANE));
        data += STRIDE;
        size -= STRIDE;
    }

    __m128i x = _mm_xor_si128(fold(x0, by_lane), x1);
    x = _mm_xor_si128(fold(x, by_lane), x2);
    x = _mm_xor_si128(fold(x, by_lane), x3);
    while (size >= LANE) {
        x = _mm_xor_si128(fold(x, by_lane), load(data));
        data += LANE;
        size -= LANE;
    }

    alignas(16) uint8_t last[LANE];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), x);
    return crc32_register_portable(crc32_register_portable(0, last, LANE), data, size);
}

} // namespace zantic::core::detail

#endif

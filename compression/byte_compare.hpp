// Word-at-a-time byte comparison for the heatshrink coders (bit counts from
// core/bits.hpp).
//
// The first differing byte of two little-endian words is the lowest set bit
// of their XOR divided by 8, on any host (core/byte_order.hpp assembles the
// words byte by byte, which compilers turn into plain loads). Every routine
// here equals its byte loop; the tests hold the loops as oracles.
#pragma once

#include "core/bits.hpp"
#include "core/byte_order.hpp"

#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define ZANTIC_HAVE_SSE2 1
#endif

namespace zantic::compression::detail {

using core::leading_zeros64;
using core::lowest_set_bit;

// Length of the common prefix of p and q, at most `max_length`. Reads only
// below p + max_length and q + max_length.
inline uint32_t common_length(const uint8_t* p, const uint8_t* q, uint32_t max_length) {
    uint32_t n = 0;
    while (n + 8 <= max_length) {
        const uint64_t difference = core::load_le64(p + n) ^ core::load_le64(q + n);
        if (difference != 0)
            return n + lowest_set_bit(difference) / 8;
        n += 8;
    }
    while (n < max_length && p[n] == q[n])
        ++n;
    return n;
}

// Common prefix of the 16 bytes at p and q (0 to 16), from two word
// comparisons without a branch on the data; both need 16 readable bytes.
inline uint32_t common_length16_words(const uint8_t* p, const uint8_t* q) {
    const uint64_t low = core::load_le64(p) ^ core::load_le64(q);
    const uint64_t high = core::load_le64(p + 8) ^ core::load_le64(q + 8);
    const uint32_t in_high = high != 0 ? 8 + lowest_set_bit(high) / 8 : 16;
    return low != 0 ? lowest_set_bit(low) / 8 : in_high;
}

// The same from one 16-byte comparison. SSE2 belongs to every x86-64
// processor, so this needs no run-time check; other builds take the words.
inline uint32_t common_length16(const uint8_t* p, const uint8_t* q) {
#ifdef ZANTIC_HAVE_SSE2
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const uint32_t equal = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    // Bit 16 stands for the byte after the 16 compared: all equal gives 16.
    return lowest_set_bit(~equal | 0x10000u);
#else
    return common_length16_words(p, q);
#endif
}

} // namespace zantic::compression::detail

// Word-at-a-time byte comparison shared by the heatshrink match searches.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(_MSC_VER)
#include <intrin.h>
#endif
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define ZANTIC_HAVE_SSE2 1
#endif

namespace zantic::compression::detail {

// Eight bytes in host order, from any alignment.
inline uint64_t load_word(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Where words load little-endian, the first differing byte of two words is
// found from the lowest set bit of their XOR; elsewhere byte by byte.
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_ARM64))
constexpr bool kLittleEndianWords = true;
inline unsigned equal_low_bytes(uint64_t difference) {
    unsigned long index;
    _BitScanForward64(&index, difference);
    return static_cast<unsigned>(index) / 8;
}
#elif defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kLittleEndianWords = true;
inline unsigned equal_low_bytes(uint64_t difference) { return static_cast<unsigned>(__builtin_ctzll(difference)) / 8; }
#else
constexpr bool kLittleEndianWords = false;
inline unsigned equal_low_bytes(uint64_t) { return 0; }
#endif

// Length of the common prefix of p and q, at most `max_length`. Reads only
// below p + max_length and q + max_length. Equals the plain byte loop.
inline uint32_t common_length(const uint8_t* p, const uint8_t* q, uint32_t max_length) {
    uint32_t n = 0;
    while (n + 8 <= max_length) {
        const uint64_t difference = load_word(p + n) ^ load_word(q + n);
        if (difference != 0) {
            if constexpr (kLittleEndianWords)
                return n + equal_low_bytes(difference);
            break;
        }
        n += 8;
    }
    while (n < max_length && p[n] == q[n])
        ++n;
    return n;
}

// Index of the lowest set bit of a nonzero 32-bit value.
inline unsigned lowest_set_bit(uint32_t value) {
#if defined(_MSC_VER)
    unsigned long index;
    _BitScanForward(&index, value);
    return static_cast<unsigned>(index);
#elif defined(__GNUC__)
    return static_cast<unsigned>(__builtin_ctz(value));
#else
    unsigned index = 0;
    while ((value & 1) == 0) {
        value >>= 1;
        ++index;
    }
    return index;
#endif
}

// Number of zero bits above the highest set bit of a nonzero value.
inline unsigned leading_zeros64(uint64_t value) {
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_ARM64))
    unsigned long index;
    _BitScanReverse64(&index, value);
    return 63 - static_cast<unsigned>(index);
#elif defined(__GNUC__)
    return static_cast<unsigned>(__builtin_clzll(value));
#else
    unsigned count = 0;
    while ((value >> 63) == 0) {
        value <<= 1;
        ++count;
    }
    return count;
#endif
}

// Common prefix of the 16 bytes at p and q (0 to 16), from two word
// comparisons without a branch on the data; both need 16 readable bytes.
inline uint32_t common_length16_words(const uint8_t* p, const uint8_t* q) {
    if constexpr (kLittleEndianWords) {
        const uint64_t low = load_word(p) ^ load_word(q);
        const uint64_t high = load_word(p + 8) ^ load_word(q + 8);
        const uint32_t in_high = high != 0 ? 8 + equal_low_bytes(high) : 16;
        return low != 0 ? equal_low_bytes(low) : in_high;
    }
    return common_length(p, q, 16);
}

// The same from one 16-byte comparison: SSE2 is part of every x86-64
// processor, so this needs no run-time check.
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

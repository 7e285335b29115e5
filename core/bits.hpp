// Bit counts of 64-bit words, for the word-at-a-time scans of the coders and
// the line reader: each equals its plain bit loop (the fallback here).
#pragma once

#include <cstdint>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace zantic::core {

// Index of the lowest set bit of a nonzero value.
inline unsigned lowest_set_bit(uint64_t value) {
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_ARM64))
    unsigned long index;
    _BitScanForward64(&index, value);
    return static_cast<unsigned>(index);
#elif defined(__GNUC__)
    return static_cast<unsigned>(__builtin_ctzll(value));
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

// Number of set bits, by adding neighbouring fields: the builds target
// x86-64 without the population count instruction, where the builtin would
// be a library call.
inline unsigned set_bits(uint64_t value) {
    value -= (value >> 1) & 0x5555555555555555u;
    value = (value & 0x3333333333333333u) + ((value >> 2) & 0x3333333333333333u);
    value = (value + (value >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<unsigned>((value * 0x0101010101010101u) >> 56);
}

} // namespace zantic::core

// Word-at-a-time byte comparison shared by the heatshrink match searches.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(_MSC_VER)
#include <intrin.h>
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

} // namespace zantic::compression::detail

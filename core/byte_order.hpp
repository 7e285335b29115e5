// Loads and stores of a fixed byte order: the one home of byte order in the
// library. Every field of the file format is little-endian; the heatshrink bit
// stream is read and written most significant bit first, through big-endian
// words. Byte-wise, so they are correct on any host and for any alignment;
// compilers turn each into a single load or store (and a byte swap).
#pragma once

#include <cstdint>

namespace zantic::core {

inline uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t load_le64(const uint8_t* p) {
    return static_cast<uint64_t>(load_le32(p)) | (static_cast<uint64_t>(load_le32(p + 4)) << 32);
}

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i)
        word = word << 8 | p[i];
    return word;
}

inline void store_le16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

inline void store_le32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

inline void store_le64(uint8_t* p, uint64_t value) {
    store_le32(p, static_cast<uint32_t>(value));
    store_le32(p + 4, static_cast<uint32_t>(value >> 32));
}

inline void store_be64(uint8_t* p, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

} // namespace zantic::core

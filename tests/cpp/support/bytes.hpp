// Byte builders of the tests: little-endian fields laid out by hand, byte
// strings from text, concatenation and zlib's CRC-32. Deliberately written
// apart from the library's own byte-order code, so the tests check it instead
// of repeating it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zantic::test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Appends `value` least significant byte first.
inline void put_le16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void put_le32(Bytes& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// The field at `at`; out-of-range offsets throw (std::vector::at), failing the test.
inline uint16_t get_le16(const Bytes& in, size_t at) { return static_cast<uint16_t>(in.at(at) | (in.at(at + 1) << 8)); }

inline uint32_t get_le32(const Bytes& in, size_t at) {
    return static_cast<uint32_t>(in.at(at)) | (static_cast<uint32_t>(in.at(at + 1)) << 8) |
           (static_cast<uint32_t>(in.at(at + 2)) << 16) | (static_cast<uint32_t>(in.at(at + 3)) << 24);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// zlib's CRC-32, the independent check of the library's checksum: of all of
// `bytes`, or of `count` bytes from `from` (which must lie inside).
uint32_t zlib_crc(const Bytes& bytes);
uint32_t zlib_crc(const Bytes& bytes, size_t from, size_t count);

} // namespace zantic::test

// The per-block CRC-32 accumulator: computed, written, read and compared.
#pragma once

#include "core/enums.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace zantic::core {

class Checksum {
public:
    // Four zero bytes; the stored size is 4 for CRC32 and 0 for any other type.
    explicit Checksum(EChecksumType type);

    // Continues the CRC-32 over the bytes. Does nothing for null data, a zero
    // size or a type other than CRC32. Appending in pieces equals one call.
    void append(const void* data, size_t size);
    void append(const std::vector<uint8_t>& data);

    // Reads or writes the stored bytes at the current position; with type none
    // touches nothing and succeeds.
    EResult read(FILE* file);
    EResult write(FILE* file) const;

    // Byte-for-byte comparison of the four stored bytes.
    bool matches(const Checksum& other) const;

    EChecksumType get_type() const { return type; }
    size_t get_size() const { return size; }
    // The running value, little-endian.
    const std::array<uint8_t, 4>& get_bytes() const { return checksum; }

private:
    EChecksumType type;
    size_t size;
    std::array<uint8_t, 4> checksum{};
};

} // namespace zantic::core

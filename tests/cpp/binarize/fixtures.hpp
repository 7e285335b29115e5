// Helpers of the block and binarizer tests: slices of file bytes, file
// headers, the enumerations to loop over, the block CRC check and a probe of
// the largest single allocation.
#pragma once

#include "core/enums.hpp"
#include "core/headers.hpp"

#include "support/bytes.hpp"
#include "support/temp_file.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zantic::test {

inline Bytes slice(const Bytes& in, size_t from, size_t count) {
    EXPECT_LE(from + count, in.size());
    if (from + count > in.size())
        return {};
    return Bytes(in.begin() + static_cast<std::ptrdiff_t>(from),
                 in.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// The 10 bytes of a file header with the given checksum type.
inline Bytes file_header_bytes(core::EChecksumType checksum) {
    Bytes out = bytes_of("GCDE");
    put_le32(out, 1);
    put_le16(out, static_cast<uint16_t>(checksum));
    return out;
}

inline core::FileHeader file_header_of(core::EChecksumType checksum) {
    core::FileHeader header;
    header.checksum_type = static_cast<uint16_t>(checksum);
    return header;
}

inline const char* name_of(core::ECompressionType type) {
    switch (type) {
    case core::ECompressionType::none:
        return "none";
    case core::ECompressionType::Deflate:
        return "Deflate";
    case core::ECompressionType::Heatshrink_11_4:
        return "Heatshrink_11_4";
    case core::ECompressionType::Heatshrink_12_4:
        return "Heatshrink_12_4";
    }
    return "?";
}

inline constexpr core::ECompressionType all_compressions[] = {
    core::ECompressionType::none, core::ECompressionType::Deflate, core::ECompressionType::Heatshrink_11_4,
    core::ECompressionType::Heatshrink_12_4};
inline constexpr core::EChecksumType all_checksums[] = {core::EChecksumType::none, core::EChecksumType::CRC32};
inline constexpr core::EGCodeEncodingType all_gcode_encodings[] = {
    core::EGCodeEncodingType::none, core::EGCodeEncodingType::MeatPack, core::EGCodeEncodingType::MeatPackComments};

// Checks the CRC-32 that ends a block of `size` bytes starting at `from`:
// zlib's crc32 over everything before the last four bytes, stored
// little-endian.
inline void expect_block_crc(const Bytes& file, size_t from, size_t size) {
    ASSERT_GE(size, 4u);
    ASSERT_LE(from + size, file.size());
    EXPECT_EQ(get_le32(file, from + size - 4), zlib_crc(file, from, size - 4));
}

// Largest single operator-new request made while a probe is alive. With a
// cap, a request above it is refused with std::bad_alloc instead of being
// served, so a test can show that no huge allocation is attempted without
// ever making one.
class AllocationProbe {
public:
    explicit AllocationProbe(size_t cap);
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    size_t largest() const;
};

} // namespace zantic::test

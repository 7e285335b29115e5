// Helpers of the block and binarizer tests: scratch files, their bytes,
// little-endian fields, zlib's CRC-32 as the independent check, and a probe
// of the largest single allocation.
#pragma once

#include "core/enums.hpp"
#include "core/headers.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zantic::test {

using Bytes = std::vector<uint8_t>;

// A scratch file from tmpfile(), closed on destruction.
class TempFile {
public:
    TempFile() : file(std::tmpfile()) {}
    ~TempFile() {
        if (file != nullptr)
            std::fclose(file);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    FILE* get() const { return file; }
    FILE& ref() const { return *file; }

    // Every byte of the file; the position is kept.
    Bytes bytes() const {
        std::fflush(file);
        const long here = std::ftell(file);
        std::fseek(file, 0, SEEK_END);
        const long size = std::ftell(file);
        Bytes out(static_cast<size_t>(size));
        std::fseek(file, 0, SEEK_SET);
        if (size > 0 && std::fread(out.data(), 1, out.size(), file) != out.size())
            ADD_FAILURE() << "short read of the scratch file";
        std::fseek(file, here, SEEK_SET);
        return out;
    }

    // Replaces the content by `content` and rewinds.
    void set(const Bytes& content) {
        std::FILE* fresh = std::tmpfile();
        std::fclose(file);
        file = fresh;
        if (!content.empty())
            std::fwrite(content.data(), 1, content.size(), file);
        std::rewind(file);
    }

    long tell() const { return std::ftell(file); }

private:
    FILE* file;
};

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline void put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void put32(Bytes& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>((v >> shift) & 0xFF));
}

inline uint16_t get16(const Bytes& in, size_t at) { return static_cast<uint16_t>(in.at(at) | (in.at(at + 1) << 8)); }

inline uint32_t get32(const Bytes& in, size_t at) {
    return static_cast<uint32_t>(in.at(at)) | (static_cast<uint32_t>(in.at(at + 1)) << 8) |
           (static_cast<uint32_t>(in.at(at + 2)) << 16) | (static_cast<uint32_t>(in.at(at + 3)) << 24);
}

inline Bytes slice(const Bytes& in, size_t from, size_t count) {
    EXPECT_LE(from + count, in.size());
    if (from + count > in.size())
        return {};
    return Bytes(in.begin() + static_cast<std::ptrdiff_t>(from),
                 in.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// zlib's CRC-32 of `count` bytes from `from`.
inline uint32_t zlib_crc(const Bytes& in, size_t from, size_t count) {
    uLong crc = crc32(0L, Z_NULL, 0);
    return static_cast<uint32_t>(crc32(crc, in.data() + from, static_cast<uInt>(count)));
}

// The 10 bytes of a file header with the given checksum type.
inline Bytes file_header_bytes(core::EChecksumType checksum) {
    Bytes out = to_bytes("GCDE");
    put32(out, 1);
    put16(out, static_cast<uint16_t>(checksum));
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
    EXPECT_EQ(get32(file, from + size - 4), zlib_crc(file, from, size - 4));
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

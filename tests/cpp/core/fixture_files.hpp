// Small binary files built byte by byte for the core tests, independent of the
// library's own writers: headers are laid out by hand and checksums come from zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace zantic::test {

using Bytes = std::vector<uint8_t>;

inline void put_le16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void put_le32(Bytes& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

inline uint32_t zlib_crc(const Bytes& bytes) {
    return static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Block type numbers as stored.
enum : uint16_t { FILE_META = 0, GCODE = 1, SLICER_META = 2, PRINTER_META = 3, PRINT_META = 4, THUMBNAIL = 5 };

// One block to lay out. Compressed blocks store `data` as their compressed
// bytes and claim `uncompressed_size`; plain blocks claim data.size() unless
// `claimed_size` overrides it (for blocks that lie about their length).
struct BlockLayout {
    uint16_t type;
    uint16_t compression = 0;
    Bytes data = {'k', '=', 'v', '\n'};
    uint32_t uncompressed_size = 0;
    bool override_size = false;
    uint32_t claimed_size = 0;
};

struct BuiltFile {
    Bytes bytes;
    std::vector<long> block_offsets; // offset of each block header
    std::vector<long> param_offsets; // offset of each block's parameters
};

inline size_t params_size_of(uint16_t type) { return type == THUMBNAIL ? 6 : 2; }

// Lays out a file header and the blocks; with `crc` every block ends with the
// zlib CRC-32 of its header, parameters and data.
inline BuiltFile build_file(const std::vector<BlockLayout>& blocks, bool crc, uint32_t version = 1) {
    BuiltFile file;
    Bytes& out = file.bytes;
    out = {'G', 'C', 'D', 'E'};
    put_le32(out, version);
    put_le16(out, crc ? 1 : 0);
    for (const BlockLayout& layout : blocks) {
        Bytes block;
        put_le16(block, layout.type);
        put_le16(block, layout.compression);
        const uint32_t stored = static_cast<uint32_t>(layout.data.size());
        if (layout.compression != 0) {
            put_le32(block, layout.uncompressed_size);
            put_le32(block, layout.override_size ? layout.claimed_size : stored);
        } else {
            put_le32(block, layout.override_size ? layout.claimed_size : stored);
        }
        const size_t header_size = block.size();
        if (layout.type == THUMBNAIL) {
            put_le16(block, 0);  // PNG
            put_le16(block, 16); // width
            put_le16(block, 16); // height
        } else {
            put_le16(block, 0);
        }
        block.insert(block.end(), layout.data.begin(), layout.data.end());
        if (crc)
            put_le32(block, zlib_crc(block));
        file.block_offsets.push_back(static_cast<long>(out.size()));
        file.param_offsets.push_back(static_cast<long>(out.size() + header_size));
        out.insert(out.end(), block.begin(), block.end());
    }
    return file;
}

// A stream over the given bytes, positioned at offset 0; closed on destruction.
class TempFile {
public:
    explicit TempFile(const Bytes& bytes) : file_(std::tmpfile()) {
        if (file_ != nullptr) {
            if (!bytes.empty())
                std::fwrite(bytes.data(), 1, bytes.size(), file_);
            std::rewind(file_);
        }
    }
    TempFile() : TempFile(Bytes{}) {}
    ~TempFile() {
        if (file_ != nullptr)
            std::fclose(file_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    FILE* get() const { return file_; }
    long tell() const { return std::ftell(file_); }

    // The whole content, leaving the position where it was.
    Bytes contents() const {
        const long at = std::ftell(file_);
        std::fflush(file_);
        std::fseek(file_, 0, SEEK_END);
        Bytes all(static_cast<size_t>(std::ftell(file_)));
        std::rewind(file_);
        if (!all.empty() && std::fread(all.data(), 1, all.size(), file_) != all.size())
            all.clear();
        std::fseek(file_, at, SEEK_SET);
        return all;
    }

private:
    FILE* file_;
};

// A stream opened read-only on a scratch file holding `bytes`, so that every
// write fails and sets the error indicator.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const Bytes& bytes = {}) {
        std::random_device random;
        path_ = (std::filesystem::temp_directory_path() /
                 ("zantic-core-test-" + std::to_string(random()) + std::to_string(random())))
                    .string();
        if (FILE* created = std::fopen(path_.c_str(), "wb")) {
            if (!bytes.empty())
                std::fwrite(bytes.data(), 1, bytes.size(), created);
            std::fclose(created);
            file_ = std::fopen(path_.c_str(), "rb");
        }
    }
    ~ReadOnlyFile() {
        if (file_ != nullptr)
            std::fclose(file_);
        std::remove(path_.c_str());
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    FILE* get() const { return file_; }

private:
    std::string path_;
    FILE* file_ = nullptr;
};

} // namespace zantic::test

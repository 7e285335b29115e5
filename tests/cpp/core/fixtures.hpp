// Small binary files built byte by byte for the core tests, independent of the
// library's own writers: headers are laid out by hand and checksums come from zlib.
#pragma once

#include "support/bytes.hpp"
#include "support/temp_file.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zantic::test {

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

} // namespace zantic::test

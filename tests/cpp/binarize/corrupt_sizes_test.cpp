// Block readers facing size fields that the file cannot back: truncated and
// corrupt files give errors without allocating what the fields claim.
#include "binarize/gcode_block.hpp"
#include "binarize/metadata_blocks.hpp"
#include "binarize/thumbnail_block.hpp"

#include "core/navigation.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <new>

namespace zantic::test {
namespace {

using core::EBlockType;
using core::EChecksumType;
using core::ECompressionType;
using core::EResult;

// Well below anything a claimed size of gigabytes would need, and above what
// a few stored bytes can expand to.
constexpr size_t small_cap = 64 * 1024;

// Checks the measuring tool first: the tests below would pass for no reason if the probe neither
// recorded nor refused. One byte over the cap, 65537, must throw and still be recorded.
TEST(AllocationProbe, RefusesRequestsAboveItsCap) {
    AllocationProbe probe(small_cap);
    EXPECT_THROW(Bytes(small_cap + 1), std::bad_alloc);
    EXPECT_EQ(probe.largest(), small_cap + 1);
    EXPECT_NO_THROW(Bytes(100));
}

// Dispatches on the type in the header, as a real reader would. The default branch serves every
// metadata type through the printer metadata class, so slicer blocks can be passed in as well.
EResult read_block(FILE* file, const core::FileHeader& header, const core::BlockHeader& block_header) {
    switch (static_cast<EBlockType>(block_header.type)) {
    case EBlockType::Thumbnail: {
        binarize::ThumbnailBlock block;
        return block.read_data(file, header, block_header);
    }
    case EBlockType::GCode: {
        binarize::GCodeBlock block;
        return block.read_data(file, header, block_header);
    }
    default: {
        binarize::PrinterMetadataBlock block;
        return block.read_data(file, header, block_header);
    }
    }
}

// A 40-byte file: file header, one block header with the given fields, its
// parameters, then filler bytes up to 40.
Bytes forty_byte_file(EBlockType type, ECompressionType compression, uint32_t uncompressed, uint32_t compressed) {
    Bytes out = file_header_bytes(EChecksumType::none);
    put_le16(out, static_cast<uint16_t>(type));
    put_le16(out, static_cast<uint16_t>(compression));
    put_le32(out, uncompressed);
    // The compressed size field exists only when the block is compressed, so the header is 12
    // bytes with it and 8 without.
    if (compression != ECompressionType::none)
        put_le32(out, compressed);
    // Thumbnails carry three 16-bit parameters, format, width and height; the other types have a
    // single 16-bit encoding. Read with the wrong count, the data would start at the wrong offset.
    if (type == EBlockType::Thumbnail) {
        put_le16(out, 0);
        put_le16(out, 8);
        put_le16(out, 8);
    } else {
        put_le16(out, 0);
    }
    // A zlib header followed by bytes that break the stream.
    out.push_back(0x78);
    out.push_back(0x9C);
    // The filler depends on the position, so it is not a run of equal bytes. Its length makes up
    // for the differing headers: a compressed metadata block uses 10 + 12 + 2 bytes and has 16
    // left for data.
    while (out.size() < 40)
        out.push_back(static_cast<uint8_t>(0xA5 ^ out.size()));
    return out;
}

// Two kinds of false claim are covered. If the stored length is too large, the file size alone
// disproves it, and the reader must return ReadError. If the stored length is exactly the 16 bytes
// present and only the expanded size is huge, the error can come only from decompressing, as
// DataUncompressionError, and the output must not be reserved in advance from the claimed size.
TEST(CorruptSizes, FortyByteFileClaimingGigabytesCostsNoBigAllocation) {
    constexpr uint32_t huge = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        EBlockType type;
        ECompressionType compression;
        uint32_t uncompressed, compressed;
        EResult expected;
    };
    // The stored length left after a 12-byte header and 2 parameter bytes.
    constexpr uint32_t rest = 40 - 10 - 12 - 2;
    const Case cases[] = {
        {"plain metadata", EBlockType::PrinterMetadata, ECompressionType::none, huge, 0, EResult::ReadError},
        {"deflated metadata, stored length", EBlockType::PrinterMetadata, ECompressionType::Deflate, huge, huge,
         EResult::ReadError},
        {"heatshrink metadata, stored length", EBlockType::PrinterMetadata, ECompressionType::Heatshrink_12_4, 5, huge,
         EResult::ReadError},
        {"thumbnail", EBlockType::Thumbnail, ECompressionType::none, huge, 0, EResult::ReadError},
        {"plain gcode", EBlockType::GCode, ECompressionType::none, huge, 0, EResult::ReadError},
        {"heatshrink gcode, stored length", EBlockType::GCode, ECompressionType::Heatshrink_11_4, huge, huge - 1,
         EResult::ReadError},
        // The stored bytes exist; the expanded size is the claim.
        {"deflated metadata, expanded size", EBlockType::PrinterMetadata, ECompressionType::Deflate, huge, rest,
         EResult::DataUncompressionError},
        {"heatshrink 12 metadata, expanded size", EBlockType::PrinterMetadata, ECompressionType::Heatshrink_12_4, huge,
         rest, EResult::DataUncompressionError},
        {"heatshrink 11 gcode, expanded size", EBlockType::GCode, ECompressionType::Heatshrink_11_4, huge, rest,
         EResult::DataUncompressionError},
        {"deflated gcode, expanded size", EBlockType::GCode, ECompressionType::Deflate, huge, rest,
         EResult::DataUncompressionError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file;
        const Bytes content = forty_byte_file(c.type, c.compression, c.uncompressed, c.compressed);
        ASSERT_EQ(content.size(), 40u);
        file.set(content);
        core::FileHeader header;
        ASSERT_EQ(core::read_header(file.get(), header, nullptr), EResult::Success);
        core::BlockHeader block_header;
        // No buffer is passed, so no checksum is verified, and the header is accepted although its
        // sizes are impossible. The rejection is left to read_data, which is what this test
        // measures.
        ASSERT_EQ(core::read_next_block_header(file.get(), header, block_header, nullptr, 0), EResult::Success);
        EResult result = EResult::Success;
        {
            // Armed only around the read, after the file and headers are prepared, and disarmed at
            // the closing brace so that the later checks are not capped.
            AllocationProbe probe(small_cap);
            // The two checks complement each other: a refused request that escapes as bad_alloc
            // fails here, and one that the reader catches and turns into an error still shows in
            // largest().
            EXPECT_NO_THROW(result = read_block(file.get(), header, block_header));
            EXPECT_LE(probe.largest(), small_cap);
        }
        EXPECT_EQ(result, c.expected);
    }
}

// Pins the boundary of the size check. The data is 8 bytes; a header that claims 8 must be read,
// one that claims 9 must fail. Without the exact fit, a check that is off by one would reject the
// last block of every file without checksums.
TEST(CorruptSizes, StoredLengthOneBeyondTheEndIsAReadErrorExactFitIsNot) {
    const Bytes data = bytes_of("a=1\nb=2\n");
    for (const int extra : {0, 1}) {
        SCOPED_TRACE(extra);
        for (EBlockType type : {EBlockType::SlicerMetadata, EBlockType::GCode, EBlockType::Thumbnail}) {
            Bytes content;
            // The block stands alone without a file header, so its header is read directly, and
            // the checksum type comes from the header passed to read_block.
            put_le16(content, static_cast<uint16_t>(type));
            put_le16(content, 0);
            put_le32(content, static_cast<uint32_t>(data.size() + extra));
            if (type == EBlockType::Thumbnail) {
                put_le16(content, 1);
                put_le16(content, 2);
                put_le16(content, 2);
            } else {
                put_le16(content, 0);
            }
            content.insert(content.end(), data.begin(), data.end());
            TempFile file;
            file.set(content);
            core::BlockHeader block_header;
            ASSERT_EQ(block_header.read(file.get()), EResult::Success);
            // Position behind the block header and before the parameters, the reference point for
            // the failure case.
            const long parameters = file.tell();
            EXPECT_EQ(read_block(file.get(), file_header_of(EChecksumType::none), block_header),
                      extra == 0 ? EResult::Success : EResult::ReadError)
                << "type " << static_cast<int>(type);
            // After success the stream is at the end of the block, ready for the next header.
            // After failure it has passed the parameters only, 2 bytes or 6 for a thumbnail, which
            // shows that the length was rejected before any data was read.
            if (extra == 0)
                EXPECT_EQ(file.tell(), static_cast<long>(content.size()));
            else
                EXPECT_EQ(file.tell(), parameters + static_cast<long>(core::block_parameters_size(type)))
                    << "the check leaves the position after the parameters";
        }
    }
}

// Uses a block from the real writer, with MeatPack, Heatshrink and CRC32 together, so a cut can
// fall in the parameters or the compressed data.
TEST(CorruptSizes, TruncatedWrittenBlocksFailWithReadError) {
    // A real compressed block cut short at every length fails cleanly.
    binarize::GCodeBlock block;
    for (int i = 0; i < 200; ++i)
        block.raw_data += "G1 X" + std::to_string(i) + " Y" + std::to_string(i * 3) + "\n";
    block.encoding_type = static_cast<uint16_t>(core::EGCodeEncodingType::MeatPackComments);
    TempFile full;
    ASSERT_EQ(block.write(full.get(), ECompressionType::Heatshrink_12_4, EChecksumType::CRC32), EResult::Success);
    const Bytes bytes = full.contents();
    // Starts at 12, the size of a compressed block's header, so the header itself can be read at
    // each cut and the failure has to come from read_data. The cuts then go on at 19, 26 and so
    // on.
    for (size_t cut = 12; cut < bytes.size(); cut += 7) {
        TempFile file;
        file.set(slice(bytes, 0, cut));
        core::BlockHeader block_header;
        ASSERT_EQ(block_header.read(file.get()), EResult::Success);
        binarize::GCodeBlock back;
        // A short file has to be reported as ReadError and not as a decompression error, so a
        // caller can tell missing bytes from damaged ones.
        EXPECT_EQ(back.read_data(file.get(), file_header_of(EChecksumType::CRC32), block_header), EResult::ReadError)
            << "cut at " << cut;
    }
}

} // namespace
} // namespace zantic::test

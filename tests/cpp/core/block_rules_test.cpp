// The block rules: a probe in memory reads as BlockHeader::read reads the
// same bytes from a file (result and fields, for every cut and for mutated
// fields), the order table, the thumbnail and empty-block rules.
#include "core/block_rules.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace zantic::core;
using zantic::test::Bytes;
using zantic::test::put_le16;
using zantic::test::put_le32;
using zantic::test::TempFile;

namespace {

// Lays out a probe field by field in little-endian order: the block header, then its 16-bit
// parameters. Nothing is validated, so callers can pass type or compression numbers that are out
// of range.
Bytes probe_bytes(uint16_t type, uint16_t compression, uint32_t uncompressed, uint32_t compressed,
                  std::vector<uint16_t> parameters) {
    Bytes bytes;
    put_le16(bytes, type);
    put_le16(bytes, compression);
    put_le32(bytes, uncompressed);
    // The compressed size exists only when a compression is named, so the header takes 8 bytes
    // without one and 12 with one. For compression 0 the `compressed` argument is dropped: (1, 0,
    // 100, 0, {2}) gives 8 + 2 = 10 bytes.
    if (compression != 0)
        put_le32(bytes, compressed);
    for (const uint16_t value : parameters)
        put_le16(bytes, value);
    return bytes;
}

// What the stdio reader makes of `bytes`: the header's result, then (on
// success) the parameters' read, as the block readers do it.
EResult read_from_file(const Bytes& bytes, BlockProbe& probe) {
    TempFile file(bytes);
    // The header read leaves the stream at the first parameter, so it must come before either
    // parameter read below.
    EResult result = probe.header.read(file.get());
    if (result != EResult::Success)
        return result;
    // A thumbnail carries three 16-bit parameters (format, width, height), the other types a
    // single encoding, so the type just read decides how many bytes must follow.
    if (probe.header.type == static_cast<uint16_t>(EBlockType::Thumbnail))
        return probe.thumbnail.read(file.get());
    return read_le16(file.get(), probe.encoding) ? EResult::Success : EResult::ReadError;
}

} // namespace

TEST(BlockRules, ProbeReadsAsTheFileReaderForEveryCutAndField) {
    const std::vector<Bytes> probes = {
        probe_bytes(1, 0, 100, 0, {2}),         // plain G-code
        probe_bytes(1, 1, 100, 40, {1}),        // compressed G-code
        probe_bytes(3, 3, 7, 9, {0}),           // heatshrink metadata
        probe_bytes(5, 0, 50, 0, {0, 16, 16}),  // thumbnail
        probe_bytes(5, 1, 50, 20, {0, 16, 16}), // a thumbnail naming a compression
        probe_bytes(6, 0, 1, 0, {0}),           // unknown type
        probe_bytes(2, 4, 1, 1, {0}),           // unknown compression
        probe_bytes(0xFFFF, 0xFFFF, 0, 0, {0}), // everything out of range
        probe_bytes(0, 0, 0xFFFFFFFF, 0, {7}),  // largest size
    };
    for (const Bytes& whole : probes)
        for (size_t cut = 0; cut <= whole.size(); ++cut) {
            const Bytes bytes(whole.begin(), whole.begin() + static_cast<long>(cut));
            BlockProbe from_file;
            BlockProbe from_memory;
            const EResult expected = read_from_file(bytes, from_file);
            ASSERT_EQ(parse_block_probe(bytes.data(), bytes.size(), 42, from_memory), expected)
                << "probe of " << whole.size() << " bytes cut at " << cut;
            // The position is compared with the 42 passed in, not with the file's header, which
            // was read at offset 0. It stands before the failure check, so the parser must set it
            // even when it refuses the bytes.
            EXPECT_EQ(from_memory.header.position, 42);
            // After a failure only the result has to agree; how far each reader filled the other
            // fields is left open.
            if (expected != EResult::Success)
                continue;
            EXPECT_EQ(from_memory.header.type, from_file.header.type);
            EXPECT_EQ(from_memory.header.compression, from_file.header.compression);
            EXPECT_EQ(from_memory.header.uncompressed_size, from_file.header.uncompressed_size);
            EXPECT_EQ(from_memory.header.compressed_size, from_file.header.compressed_size);
            // Encoding and thumbnail fields are both compared whatever the type, so the parser
            // must leave the ones a type doesn't use just as the file reader leaves them.
            EXPECT_EQ(from_memory.encoding, from_file.encoding);
            EXPECT_EQ(from_memory.thumbnail.format, from_file.thumbnail.format);
            EXPECT_EQ(from_memory.thumbnail.width, from_file.thumbnail.width);
            EXPECT_EQ(from_memory.thumbnail.height, from_file.thumbnail.height);
        }
}

TEST(BlockRules, OrderFollowsTheLayout) {
    using T = EBlockType;
    struct Case {
        std::vector<T> types;
        size_t refused_at; // index of the refused type; types.size() when all pass
        EResult finished;
    };
    // Refusal and completeness are separate results. Printer metadata then a thumbnail is accepted
    // throughout (index 2 equals the size), yet finishing fails because print metadata is still
    // due. A thumbnail after G-code is refused at index 4, yet finishing succeeds because the
    // required blocks were already accepted.
    const std::vector<Case> cases = {
        {{T::PrinterMetadata, T::PrintMetadata, T::SlicerMetadata}, 3, EResult::Success},
        {{T::FileMetadata, T::PrinterMetadata, T::Thumbnail, T::Thumbnail, T::PrintMetadata, T::SlicerMetadata,
          T::GCode, T::GCode},
         8,
         EResult::Success},
        {{T::GCode}, 0, EResult::ReadError},
        {{T::FileMetadata, T::FileMetadata}, 1, EResult::ReadError},
        {{T::PrinterMetadata, T::SlicerMetadata}, 1, EResult::ReadError},
        {{T::PrinterMetadata, T::PrintMetadata, T::SlicerMetadata, T::GCode, T::Thumbnail}, 4, EResult::Success},
        {{T::PrinterMetadata, T::Thumbnail}, 2, EResult::ReadError},
    };
    for (const Case& c : cases) {
        BlockOrder order;
        // Starting at the size means "none refused", matching the convention of `refused_at`.
        size_t refused = c.types.size();
        for (size_t i = 0; i < c.types.size(); ++i)
            if (order.feed(static_cast<uint16_t>(c.types[i])) != EResult::Success) {
                refused = i;
                break;
            }
        EXPECT_EQ(refused, c.refused_at);
        // Finishing is also asked after a refusal, so a refused block must not disturb the state
        // built by those accepted before it.
        EXPECT_EQ(order.finish(), c.finished);
    }
    BlockOrder order;
    EXPECT_EQ(order.feed(BLOCK_TYPE_COUNT), EResult::InvalidBlockType);
    // The invalid type fed above must not advance the order: printer metadata is still the first
    // block missing.
    EXPECT_EQ(order.missing(), T::PrinterMetadata);
    ASSERT_EQ(order.feed(static_cast<uint16_t>(T::PrinterMetadata)), EResult::Success);
    EXPECT_EQ(order.missing(), T::PrintMetadata);
    // The allowed set is a bit mask in which bit n stands for type n. With print metadata 4 and
    // thumbnail 5 it is 16 + 32 = 48.
    EXPECT_EQ(BlockOrder::allowed_after(static_cast<uint16_t>(T::PrinterMetadata)),
              (1u << static_cast<unsigned>(T::Thumbnail)) | (1u << static_cast<unsigned>(T::PrintMetadata)));
    EXPECT_FALSE(order.has_gcode());
}

TEST(BlockRules, ThumbnailAndEmptyBlockAndEnd) {
    EXPECT_EQ(check_thumbnail({0, 16, 16}, 1), EResult::Success);
    // The checks run in the order format, width, height, data size. Each case leaves the later
    // values zero too, so it also pins which error wins.
    EXPECT_EQ(check_thumbnail({THUMBNAIL_FORMAT_COUNT, 0, 0}, 0), EResult::InvalidThumbnailFormat);
    EXPECT_EQ(check_thumbnail({0, 0, 0}, 0), EResult::InvalidThumbnailWidth);
    EXPECT_EQ(check_thumbnail({0, 1, 0}, 0), EResult::InvalidThumbnailHeight);
    EXPECT_EQ(check_thumbnail({0, 1, 1}, 0), EResult::InvalidThumbnailDataSize);
    // 1 << 32 is one past the largest 32-bit size, and its low 32 bits are zero.
    EXPECT_EQ(check_thumbnail({0, 1, 1}, 1ull << 32), EResult::InvalidThumbnailDataSize);

    const BlockHeader empty_deflate(1, 1, 0, 0);
    EXPECT_TRUE(is_empty_block(empty_deflate, 0));
    EXPECT_TRUE(is_stored_as_is(empty_deflate, 0));
    // The header claims 5 uncompressed bytes while none are stored, so a named compression with no
    // data is not enough to count as stored as is.
    EXPECT_FALSE(is_stored_as_is(BlockHeader(1, 1, 5, 0), 0)) << "a promise of data is not empty";
    EXPECT_TRUE(is_stored_as_is(BlockHeader(1, 0, 5, 0), 5));

    FileHeader with_crc;
    with_crc.checksum_type = static_cast<uint16_t>(EChecksumType::CRC32);
    const BlockHeader block(1, 1, 0xFFFFFFFF, 0xFFFFFFFF);
    // The sum is start 10, a 12-byte header, 2 bytes of encoding, the data and a 4-byte checksum:
    // 4294967323. In 32 bits it would wrap to 27 and seem to fit in a tiny file.
    EXPECT_EQ(block_end(with_crc, block, 10), 10 + 12 + 2 + 0xFFFFFFFFull + 4) << "no 32-bit wrap";
    // A block may end exactly at the file size; one byte less is a read error.
    EXPECT_EQ(check_block_fits(with_crc, block, 10, block_end(with_crc, block, 10)), EResult::Success);
    EXPECT_EQ(check_block_fits(with_crc, block, 10, block_end(with_crc, block, 10) - 1), EResult::ReadError);
}

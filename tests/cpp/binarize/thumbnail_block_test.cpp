// Thumbnail block: bytes on disk, the parameter checks and their order,
// read-back.
#include "binarize/thumbnail_block.hpp"

#include "core/navigation.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace zantic::test {
namespace {

using core::EBlockType;
using core::EChecksumType;
using core::EResult;

// Checks how a thumbnail block is written to and read back from temporary files. The write tests
// compare the file with bytes put together by hand, so the layout is pinned without relying on the
// reader. The read tests either use stored_thumbnail, which can build blocks that write refuses,
// or write real blocks behind a file header and walk them through navigation. On both paths the
// block header is read first, because read_data takes it as an argument and continues from the
// file position it leaves.
binarize::ThumbnailBlock make_thumbnail(uint16_t format, uint16_t width, uint16_t height, Bytes data) {
    binarize::ThumbnailBlock block;
    block.params.format = format;
    block.params.width = width;
    block.params.height = height;
    block.data = std::move(data);
    return block;
}

// Eleven bytes that include line endings, 0x00 and 0xFF, so text translation or stopping at a zero
// byte would change the result.
const Bytes image = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0xFF, 0x42};

TEST(ThumbnailBlockBytes, EightByteHeaderParametersDataAndCrc) {
    for (EChecksumType checksum : all_checksums) {
        TempFile file;
        // Width 300 (0x012C) and height 0x0102 each have two different bytes, so a swapped byte
        // order or exchanged fields would show.
        const auto block = make_thumbnail(1, 300, 0x0102, image);
        ASSERT_EQ(block.write(file.get(), checksum), EResult::Success);
        const Bytes bytes = file.contents();
        const size_t crc = checksum == EChecksumType::CRC32 ? 4 : 0;
        // Gives 8 + 6 + 11 = 25 bytes without a checksum and 29 with CRC32.
        ASSERT_EQ(bytes.size(), 8 + 6 + image.size() + crc);

        Bytes expected;
        put_le16(expected, static_cast<uint16_t>(EBlockType::Thumbnail));
        put_le16(expected, 0);
        // The size field counts the image alone, 11 here, and leaves out the six parameter bytes.
        put_le32(expected, static_cast<uint32_t>(image.size()));
        put_le16(expected, 1);
        put_le16(expected, 300);
        put_le16(expected, 0x0102);
        expected.insert(expected.end(), image.begin(), image.end());
        EXPECT_EQ(slice(bytes, 0, expected.size()), expected);
        if (crc != 0)
            expect_block_crc(bytes, 0, bytes.size());
    }
}

TEST(ThumbnailBlockWrite, ChecksInOrderAndWritesNothingOnFailure) {
    struct Case {
        uint16_t format, width, height;
        bool with_data;
        EResult expected;
    };
    // A failing row usually leaves the later fields bad too, so the result shows which check ran
    // first: the first row is wrong in all four respects and must still report the format.
    const Case cases[] = {
        {3, 0, 0, false, EResult::InvalidThumbnailFormat},
        {0xFFFF, 10, 10, true, EResult::InvalidThumbnailFormat},
        {2, 0, 0, false, EResult::InvalidThumbnailWidth},
        {2, 1, 0, false, EResult::InvalidThumbnailHeight},
        {2, 1, 1, false, EResult::InvalidThumbnailDataSize},
        {0, 16, 16, true, EResult::Success},
        {1, 16, 16, true, EResult::Success},
        {2, 16, 16, true, EResult::Success},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "format " << c.format << " width " << c.width << " height " << c.height
                                          << " data " << c.with_data);
        TempFile file;
        const auto block = make_thumbnail(c.format, c.width, c.height, c.with_data ? image : Bytes{});
        EXPECT_EQ(block.write(file.get(), EChecksumType::CRC32), c.expected);
        // The file must be empty exactly when write fails, so even a lone block header left behind
        // fails the test.
        EXPECT_EQ(file.contents().empty(), c.expected != EResult::Success);
    }
}

// A stored thumbnail block with the given fields and data (no checksum).
Bytes stored_thumbnail(uint16_t format, uint16_t width, uint16_t height, uint32_t size, const Bytes& data) {
    Bytes out;
    put_le16(out, static_cast<uint16_t>(EBlockType::Thumbnail));
    put_le16(out, 0);
    // Written as given and not taken from data, so a block can declare a length that differs from
    // the bytes behind it.
    put_le32(out, size);
    put_le16(out, format);
    put_le16(out, width);
    put_le16(out, height);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST(ThumbnailBlockRead, ChecksInOrderAfterTheParameters) {
    struct Case {
        uint16_t format, width, height;
        uint32_t size;
        EResult expected;
    };
    const Case cases[] = {
        {3, 0, 0, 0, EResult::InvalidThumbnailFormat},
        {2, 0, 0, 0, EResult::InvalidThumbnailWidth},
        {2, 1, 0, 0, EResult::InvalidThumbnailHeight},
        {2, 1, 1, 0, EResult::InvalidThumbnailDataSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "format " << c.format << " width " << c.width);
        TempFile file;
        file.set(stored_thumbnail(c.format, c.width, c.height, c.size, image));
        core::BlockHeader block_header;
        ASSERT_EQ(block_header.read(file.get()), EResult::Success);
        binarize::ThumbnailBlock block;
        EXPECT_EQ(block.read_data(file.get(), file_header_of(EChecksumType::none), block_header), c.expected);
        // The position is 14 in every row, even for a bad format: all six parameter bytes are
        // consumed before the first check can return.
        EXPECT_EQ(file.tell(), 8 + 6) << "past the parameters";
        EXPECT_TRUE(block.data.empty());
    }
}

TEST(ThumbnailBlockRead, RoundTripThroughNavigation) {
    for (EChecksumType checksum : all_checksums) {
        TempFile file;
        ASSERT_EQ(file_header_of(checksum).write(file.get()), EResult::Success);
        const auto first = make_thumbnail(2, 64, 48, image);
        // With a second block, the first must be consumed in full, checksum included, or the next
        // header would be read from the wrong place.
        const auto second = make_thumbnail(0, 1, 1, Bytes(5000, 0xAB));
        ASSERT_EQ(first.write(file.get(), checksum), EResult::Success);
        ASSERT_EQ(second.write(file.get(), checksum), EResult::Success);
        const long end = file.tell();

        core::FileHeader header;
        // The file stands at its end here and the test does not rewind it, so read_header has to
        // reach the start itself.
        ASSERT_EQ(core::read_header(file.get(), header, nullptr), EResult::Success);
        uint8_t buffer[16];
        for (const auto* expected : {&first, &second}) {
            core::BlockHeader block_header;
            ASSERT_EQ(core::read_next_block_header(file.get(), header, block_header, buffer, sizeof(buffer)),
                      EResult::Success);
            EXPECT_EQ(block_header.get_size(), 8u);
            binarize::ThumbnailBlock back;
            ASSERT_EQ(back.read_data(file.get(), header, block_header), EResult::Success);
            EXPECT_EQ(back.params.format, expected->params.format);
            EXPECT_EQ(back.params.width, expected->params.width);
            EXPECT_EQ(back.params.height, expected->params.height);
            EXPECT_EQ(back.data, expected->data);
        }
        EXPECT_EQ(file.tell(), end);
    }
}

TEST(ThumbnailBlockRead, TruncatedDataIsAReadError) {
    TempFile file;
    Bytes stored = stored_thumbnail(0, 2, 2, static_cast<uint32_t>(image.size()), image);
    // The header still declares 11 bytes while 10 remain; the parameters are valid, so the failure
    // comes from reading the data.
    stored.pop_back();
    file.set(stored);
    core::BlockHeader block_header;
    ASSERT_EQ(block_header.read(file.get()), EResult::Success);
    binarize::ThumbnailBlock block;
    EXPECT_EQ(block.read_data(file.get(), file_header_of(EChecksumType::none), block_header), EResult::ReadError);
}

} // namespace
} // namespace zantic::test

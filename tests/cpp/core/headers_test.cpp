// File header, block header and thumbnail parameter layouts, their result
// codes and the positions they leave; the size functions.
#include "core/headers.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zantic::core;
using zantic::test::Bytes;
using zantic::test::put_le16;
using zantic::test::put_le32;
using zantic::test::ReadOnlyFile;
using zantic::test::TempFile;

namespace {

// Headers and thumbnail parameters are run through their read and write methods on temporary
// streams, with the expected bytes laid out by hand. Most read tests check the result code
// together with the stream position, because the position shows which field stopped the read.
// Fields are read in stored order and checked as they arrive, so a fault leaves later fields at
// their earlier values. Tests preset such fields with recognizable values to prove it. The size
// functions at the end work on in-memory headers alone and need no stream.
Bytes file_header_bytes(uint32_t version, uint16_t checksum_type) {
    Bytes bytes = {'G', 'C', 'D', 'E'};
    put_le32(bytes, version);
    put_le16(bytes, checksum_type);
    return bytes;
}

// Takes the bytes by value, so the caller's copy keeps its length. The size is meant to be smaller
// than the input, as resize would otherwise append zeros.
Bytes truncated(Bytes bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

} // namespace

TEST(ExactCountIo, ShortReadAndStickyErrorFail) {
    TempFile file(Bytes{1, 2, 3});
    uint8_t buffer[4] = {};
    EXPECT_TRUE(read_from_file(file.get(), buffer, 2));
    // The first read consumed two of the three bytes. A partial read counts as failure, even
    // though one byte could still be delivered.
    EXPECT_FALSE(read_from_file(file.get(), buffer, 2)) << "only one byte was left";

    ReadOnlyFile read_only;
    ASSERT_NE(read_only.get(), nullptr);
    // The stream is open for reading only, so this write fails and also leaves the error indicator
    // set, which the next steps depend on.
    EXPECT_FALSE(write_to_file(read_only.get(), buffer, 1));
    ASSERT_NE(ferror(read_only.get()), 0);
    // The indicator is sticky: even a read of zero bytes reports failure now.
    EXPECT_FALSE(read_from_file(read_only.get(), buffer, 0));
    // rewind clears the error indicator as well as moving to the start; fseek would move but leave
    // the indicator set.
    rewind(read_only.get());
    EXPECT_TRUE(read_from_file(read_only.get(), buffer, 0));
}

TEST(FileHeaderLayout, WritesTenLittleEndianBytesAndReadsThemBack) {
    TempFile file;
    FileHeader header;
    // Four different bytes make the byte order visible: 0x01020304 must be stored as 4, 3, 2, 1.
    header.version = 0x01020304;
    header.checksum_type = 1;
    ASSERT_EQ(header.write(file.get()), EResult::Success);
    EXPECT_EQ(file.tell(), 10);
    EXPECT_EQ(file.contents(), (Bytes{'G', 'C', 'D', 'E', 4, 3, 2, 1, 1, 0}));

    // Needed both to return to offset 0 and because a C update stream requires repositioning
    // between writing and reading.
    rewind(file.get());
    FileHeader read_back;
    read_back.checksum_type = 0;
    ASSERT_EQ(read_back.read(file.get(), nullptr), EResult::Success);
    EXPECT_EQ(read_back.magic, MAGIC);
    EXPECT_EQ(read_back.version, 0x01020304u);
    EXPECT_EQ(read_back.checksum_type, 1);
    EXPECT_EQ(file.tell(), 10);
}

TEST(FileHeaderLayout, DefaultIsMagicVersionOneNoChecksum) {
    const FileHeader header;
    // The letters G, C, D, E are 0x47, 0x43, 0x44, 0x45; read as a little-endian number they give
    // 0x45444347.
    EXPECT_EQ(header.magic, 0x45444347u);
    EXPECT_EQ(header.version, 1u);
    EXPECT_EQ(header.checksum_type, 0);
}

TEST(FileHeaderRead, EachFaultStopsAtItsField) {
    const uint32_t one = 1;
    const uint32_t seven = 7;
    struct Case {
        std::string name;
        Bytes bytes;
        // A pointer, so that null can mean no limit on the version.
        const uint32_t* max_version;
        EResult expected;
        // Expected stream offset after the read. It tells how far reading got, including the bytes
        // of a field that was cut short.
        long position;
    };
    // The magic ends at offset 4, the version at 8 and the checksum type at 10. A rejected value
    // leaves the stream just after its field, so a version above the limit stops at 8. A wrong
    // magic is reported even when the rest of the header is missing, because it is checked before
    // the version is read.
    const std::vector<Case> cases = {
        {"empty file", {}, nullptr, EResult::ReadError, 0},
        {"three bytes", {'G', 'C', 'D'}, nullptr, EResult::ReadError, 3},
        {"wrong magic", {'G', 'C', 'D', 'X', 1, 0, 0, 0, 0, 0}, nullptr, EResult::InvalidMagicNumber, 4},
        {"wrong magic, short file", {'g', 'c', 'd', 'e', 1}, nullptr, EResult::InvalidMagicNumber, 4},
        {"version cut short", truncated(file_header_bytes(1, 0), 6), nullptr, EResult::ReadError, 6},
        {"any version without limit", file_header_bytes(7, 0), nullptr, EResult::Success, 10},
        {"version above limit", file_header_bytes(7, 0), &one, EResult::InvalidVersionNumber, 8},
        {"version equal to limit", file_header_bytes(7, 1), &seven, EResult::Success, 10},
        {"limit compared unsigned", file_header_bytes(0xFFFFFFFFu, 0), &one, EResult::InvalidVersionNumber, 8},
        {"checksum type cut short", truncated(file_header_bytes(1, 0), 9), nullptr, EResult::ReadError, 9},
        {"checksum type 2", file_header_bytes(1, 2), nullptr, EResult::InvalidChecksumType, 10},
        {"checksum type 65535", file_header_bytes(1, 65535), nullptr, EResult::InvalidChecksumType, 10},
    };
    for (const Case& c : cases) {
        TempFile file(c.bytes);
        FileHeader header;
        EXPECT_EQ(header.read(file.get(), c.max_version), c.expected) << c.name;
        EXPECT_EQ(file.tell(), c.position) << c.name;
    }
}

TEST(FileHeaderRead, FieldsReadBeforeAFailureKeepTheirValues) {
    TempFile file(file_header_bytes(7, 0));
    const uint32_t limit = 1;
    FileHeader header;
    // Differs from the 0 stored in the file, so an unchanged 1 proves that the checksum type was
    // never read.
    header.checksum_type = 1;
    ASSERT_EQ(header.read(file.get(), &limit), EResult::InvalidVersionNumber);
    // The version is stored in the struct before it is compared with the limit, so a caller can
    // still see which version was refused.
    EXPECT_EQ(header.version, 7u);
    EXPECT_EQ(header.checksum_type, 1) << "the field after the failure is not read";
}

TEST(FileHeaderWrite, RangeFaultsWriteNothing) {
    struct Case {
        uint32_t magic;
        uint16_t checksum_type;
        EResult expected;
    };
    // The last case has both fields wrong and expects the magic error, which fixes the order of
    // the checks.
    for (const Case& c : {Case{0x12345678u, 0, EResult::InvalidMagicNumber},
                          Case{MAGIC, 2, EResult::InvalidChecksumType}, Case{0, 9, EResult::InvalidMagicNumber}}) {
        TempFile file;
        FileHeader header;
        header.magic = c.magic;
        header.checksum_type = c.checksum_type;
        EXPECT_EQ(header.write(file.get()), c.expected);
        // Position 0 and empty contents show that both range checks run before the first byte goes
        // out; a refused header leaves no partial output.
        EXPECT_EQ(file.tell(), 0);
        EXPECT_TRUE(file.contents().empty());
    }
}

TEST(FileHeaderWrite, VersionIsNotCheckedAndWriteFailureIsReported) {
    TempFile file;
    FileHeader header;
    // Writing accepts any version, while reading can refuse one through the caller's limit.
    header.version = 99;
    EXPECT_EQ(header.write(file.get()), EResult::Success);
    EXPECT_EQ(file.contents(), file_header_bytes(99, 0));

    ReadOnlyFile read_only;
    ASSERT_NE(read_only.get(), nullptr);
    EXPECT_EQ(FileHeader{}.write(read_only.get()), EResult::WriteError);
}

TEST(BlockHeaderRead, LayoutResultsAndPositions) {
    struct Case {
        std::string name;
        Bytes bytes; // after a 3-byte prefix
        EResult expected;
        // Relative to the header, so the loop adds the 3-byte prefix before comparing it with the
        // stream position.
        long position; // relative to the header's first byte
        // Expected fields after the read, including those the read must leave alone.
        BlockHeader fields;
    };
    // Whether the compressed size is appended is chosen separately from the compression value,
    // which lets a case claim compression yet lack that field.
    auto header = [](uint16_t type, uint16_t compression, uint32_t usize, bool with_csize, uint32_t csize) {
        Bytes b;
        put_le16(b, type);
        put_le16(b, compression);
        put_le32(b, usize);
        if (with_csize)
            put_le32(b, csize);
        return b;
    };
    // Preset as the compressed size before each read. Finding 777 afterwards means the field was
    // not touched.
    const uint32_t stale = 777;
    // The type ends at offset 2, the compression at 4, the uncompressed size at 8 and the
    // compressed size at 12. Type and compression are checked as soon as they are read, so a
    // refused compression stops at 4 with the uncompressed size still 0. Only a compressed block
    // goes on to 12; an uncompressed one succeeds at 8 and keeps whatever compressed size the
    // struct held before.
    const std::vector<Case> cases = {
        {"gcode deflate", header(1, 1, 0x11223344, true, 0x55667788), EResult::Success, 12,
         BlockHeader(1, 1, 0x11223344, 0x55667788)},
        {"thumbnail uncompressed", header(5, 0, 90, false, 0), EResult::Success, 8, BlockHeader(5, 0, 90, stale)},
        // A thumbnail is always stored as is: a compression in its header is refused.
        {"thumbnail deflate", header(5, 1, 0x11223344, true, 0x55667788), EResult::InvalidCompressionType, 4,
         BlockHeader(5, 1, 0, stale)},
        {"thumbnail heatshrink 12/4", header(5, 3, 90, true, 40), EResult::InvalidCompressionType, 4,
         BlockHeader(5, 3, 0, stale)},
        {"uncompressed keeps previous compressed size", header(1, 0, 300, false, 0), EResult::Success, 8,
         BlockHeader(1, 0, 300, stale)},
        {"type 6", header(6, 0, 1, false, 0), EResult::InvalidBlockType, 2, BlockHeader(6, 0, 0, stale)},
        {"type 65535", header(65535, 0, 1, false, 0), EResult::InvalidBlockType, 2, BlockHeader(65535, 0, 0, stale)},
        {"compression 4", header(2, 4, 1, false, 0), EResult::InvalidCompressionType, 4, BlockHeader(2, 4, 0, stale)},
        {"one byte", {5}, EResult::ReadError, 1, BlockHeader(0, 0, 0, stale)},
        {"size cut short", truncated(header(3, 0, 9, false, 0), 6), EResult::ReadError, 6, BlockHeader(3, 0, 0, stale)},
        {"compressed size missing", header(4, 3, 9, false, 0), EResult::ReadError, 8, BlockHeader(4, 3, 9, stale)},
    };
    for (const Case& c : cases) {
        // The prefix moves the header away from offset 0, so a recorded position of 3 can't be
        // confused with the default of 0.
        TempFile file(zantic::test::concat({{0xAA, 0xBB, 0xCC}, c.bytes}));
        fseek(file.get(), 3, SEEK_SET);
        BlockHeader block;
        block.compressed_size = stale;
        EXPECT_EQ(block.read(file.get()), c.expected) << c.name;
        // The position is recorded before any field is read, so it holds the header's start even
        // when the read fails.
        EXPECT_EQ(block.position, 3) << c.name;
        EXPECT_EQ(file.tell(), 3 + c.position) << c.name;
        EXPECT_EQ(block.type, c.fields.type) << c.name;
        EXPECT_EQ(block.compression, c.fields.compression) << c.name;
        EXPECT_EQ(block.uncompressed_size, c.fields.uncompressed_size) << c.name;
        EXPECT_EQ(block.compressed_size, c.fields.compressed_size) << c.name;
    }
}

TEST(BlockHeaderWrite, WritesStoredFieldsUncheckedAndRecordsPosition) {
    TempFile file;
    // Two bytes ahead of the first header make its recorded position 2 instead of the default 0.
    fwrite("xy", 1, 2, file.get());

    BlockHeader odd(9, 0, 0x0A0B0C0D, 0xDEADBEEF); // type 9 is not checked; compressed size not stored
    ASSERT_EQ(odd.write(file.get()), EResult::Success);
    EXPECT_EQ(odd.position, 2);
    // Compression 0 writes 8 bytes, 2 + 8 = 10; the 0xDEADBEEF compressed size is left out.
    EXPECT_EQ(file.tell(), 10);

    BlockHeader compressed(2, 7, 5, 0x01020304); // compression 7 is not checked either
    ASSERT_EQ(compressed.write(file.get()), EResult::Success);
    EXPECT_EQ(compressed.position, 10);
    // Any nonzero compression adds the 4-byte compressed size, so this header takes 12 bytes: 10 +
    // 12 = 22.
    EXPECT_EQ(file.tell(), 22);

    EXPECT_EQ(file.contents(),
              (Bytes{'x', 'y', 9, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A, 2, 0, 7, 0, 5, 0, 0, 0, 4, 3, 2, 1}));

    ReadOnlyFile read_only;
    ASSERT_NE(read_only.get(), nullptr);
    EXPECT_EQ(odd.write(read_only.get()), EResult::WriteError);
}

TEST(BlockHeaderLayout, ConstructorsAndSize) {
    const BlockHeader zero;
    EXPECT_EQ(zero.type, 0);
    EXPECT_EQ(zero.compression, 0);
    EXPECT_EQ(zero.uncompressed_size, 0u);
    EXPECT_EQ(zero.compressed_size, 0u);
    EXPECT_EQ(zero.position, 0);
    // The size depends on the compression alone: 8 bytes without it, 12 with it.
    EXPECT_EQ(zero.get_size(), 8u);

    const BlockHeader set(5, 1, 10, 20);
    EXPECT_EQ(set.position, 0);
    EXPECT_EQ(set.get_size(), 12u);
    EXPECT_EQ(BlockHeader(1, 3, 0).get_size(), 12u);
}

TEST(ThumbnailParamsLayout, RoundTripAndShortRead) {
    TempFile file;
    ThumbnailParams params;
    params.format = 2;
    // 0x0140 is 320 and is stored as 0x40, 0x01. The height of 0xFFFF covers the top of the 16-bit
    // range.
    params.width = 0x0140;
    params.height = 0xFFFF;
    ASSERT_EQ(params.write(file.get()), EResult::Success);
    EXPECT_EQ(file.contents(), (Bytes{2, 0, 0x40, 0x01, 0xFF, 0xFF}));

    rewind(file.get());
    ThumbnailParams read_back;
    ASSERT_EQ(read_back.read(file.get()), EResult::Success);
    EXPECT_EQ(read_back.format, 2);
    EXPECT_EQ(read_back.width, 0x0140);
    EXPECT_EQ(read_back.height, 0xFFFF);

    // Format and width are complete, but only one of the two height bytes is there.
    TempFile short_file(Bytes{1, 0, 2, 0, 3});
    EXPECT_EQ(ThumbnailParams{}.read(short_file.get()), EResult::ReadError);

    ReadOnlyFile read_only;
    ASSERT_NE(read_only.get(), nullptr);
    EXPECT_EQ(params.write(read_only.get()), EResult::WriteError);
}

TEST(SizeFunctions, ParametersChecksumsPayloadAndContent) {
    // The thumbnail has three 16-bit parameters and the other known types have one. Unknown types
    // give 0 instead of an error.
    const std::vector<std::pair<uint16_t, size_t>> params = {{0, 2}, {1, 2}, {2, 2}, {3, 2},
                                                             {4, 2}, {5, 6}, {6, 0}, {65535, 0}};
    for (const auto& [type, size] : params)
        EXPECT_EQ(block_parameters_size(static_cast<EBlockType>(type)), size) << type;

    EXPECT_EQ(checksum_size(EChecksumType::none), 0u);
    EXPECT_EQ(checksum_size(EChecksumType::CRC32), 4u);
    // An unknown checksum type also counts as 0 bytes.
    EXPECT_EQ(checksum_size(static_cast<EChecksumType>(2)), 0u);

    // Reading would refuse a thumbnail with compression, but the size functions take the header as
    // given: 300 compressed bytes + 6 for parameters = 306.
    const BlockHeader thumbnail(5, 1, 1000, 300);
    EXPECT_EQ(block_payload_size(thumbnail), 306u);
    const BlockHeader plain(1, 0, 1000, 300); // the stale compressed size is ignored
    // Without compression the uncompressed size counts: 1000 + 2 = 1002.
    EXPECT_EQ(block_payload_size(plain), 1002u);
    const BlockHeader unknown(9, 0, 50);
    EXPECT_EQ(block_payload_size(unknown), 50u);

    FileHeader with_crc;
    with_crc.checksum_type = 1;
    // The content is the payload plus the checksum: 306 + 4 = 310. The block header is not
    // included.
    EXPECT_EQ(block_content_size(with_crc, thumbnail), 310u);
    EXPECT_EQ(block_content_size(FileHeader{}, plain), 1002u);
}

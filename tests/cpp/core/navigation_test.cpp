// Header reading, block reading with verification, block search, checksum
// verification and skips, with the positions each leaves.
#include "core/navigation.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using namespace zantic::core;
using namespace zantic::test;

namespace {

// Printer metadata, a thumbnail, print and slicer metadata, a plain
// and a compressed G-code block.
std::vector<BlockLayout> typical_blocks() {
    // With checksums the blocks start at offsets 10, 28, 83, 105, 123 and 143 and the file ends at
    // 182; without them each block is 4 bytes shorter. The last block has the 12-byte header, the
    // others the 8-byte one. Tests refer to blocks by index, so the order matters: 1 is the
    // thumbnail, 4 and 5 are the G-code blocks.
    return {
        {PRINTER_META},
        {THUMBNAIL, 0, Bytes(37, 0x89)},
        {PRINT_META, 0, {'a', '=', '1', '\n', 'b', '=', '2', '\n'}},
        {SLICER_META},
        {GCODE, 0, {'G', '1', ' ', 'X', '1', '\n'}},
        {GCODE, 3, Bytes(21, 0x5A), 64},
    };
}

// Stands in for a header read from the file. It must agree with the crc flag given to build_file,
// or block ends would be off by 4 bytes.
FileHeader header_of(bool crc) {
    FileHeader header;
    header.checksum_type = crc ? 1 : 0;
    return header;
}

// Flips one byte of the stored data of block `index`.
void corrupt_data(BuiltFile& built, size_t index) {
    // The parameter size comes from typical_blocks and not from the built file, so the file must
    // have the same block types in the same order. Changing data and not the header keeps the
    // block readable; only its checksum stops matching.
    const size_t params = params_size_of(typical_blocks()[index].type);
    built.bytes[static_cast<size_t>(built.param_offsets[index]) + params] ^= 0x01;
}

// For the last block the next offset is the end of the file.
long next_block_offset(const BuiltFile& built, size_t index) {
    return index + 1 < built.block_offsets.size() ? built.block_offsets[index + 1]
                                                  : static_cast<long>(built.bytes.size());
}

} // namespace

TEST(ReadHeader, RewindsFromAnywhereAndStopsAtFirstBlock) {
    const BuiltFile built = build_file(typical_blocks(), true, 3);
    TempFile file(built.bytes);
    // Offset 25 lies inside the first block, which spans 10 to 28, so success depends on
    // read_header going back to the start itself.
    fseek(file.get(), 25, SEEK_SET);
    FileHeader header;
    ASSERT_EQ(read_header(file.get(), header, nullptr), EResult::Success);
    EXPECT_EQ(file.tell(), 10);
    EXPECT_EQ(header.version, 3u);
    EXPECT_EQ(header.checksum_type, 1);

    const uint32_t limit = 2;
    EXPECT_EQ(read_header(file.get(), header, &limit), EResult::InvalidVersionNumber);
    // Version 3 is over the limit of 2, and the stream stays just after the version field.
    EXPECT_EQ(file.tell(), 8);

    // The rewind clears a sticky error indicator left by an earlier failure.
    ReadOnlyFile read_only(built.bytes);
    ASSERT_NE(read_only.get(), nullptr);
    // Writing to a read-only stream sets the error indicator, which would make the exact-count
    // reads fail if it were still set.
    fputc('x', read_only.get());
    ASSERT_NE(ferror(read_only.get()), 0);
    EXPECT_EQ(read_header(read_only.get(), header, nullptr), EResult::Success);
    EXPECT_EQ(ftell(read_only.get()), 10);

    TempFile tiny(Bytes{'G', 'C'});
    EXPECT_EQ(read_header(tiny.get(), header, nullptr), EResult::ReadError);
}

TEST(ReadNextBlockHeader, WithAndWithoutVerificationEndsAtParameters) {
    for (bool crc : {false, true}) {
        BuiltFile built = build_file(typical_blocks(), crc);
        // Only the checksummed file is damaged, since without checksums there is nothing to
        // compare the data with.
        if (crc)
            corrupt_data(built, 1);
        TempFile file(built.bytes);
        const FileHeader file_header = header_of(crc);
        uint8_t buffer[16];

        struct Case {
            uint8_t* buffer;
            size_t size;
            EResult expected;
        };
        // Damage is expected to show only when checksums are stored and a usable buffer is
        // supplied.
        const EResult corrupt = crc ? EResult::InvalidChecksum : EResult::Success;
        // A null buffer or a size of zero turns verification off here, so the damaged thumbnail
        // still succeeds. verify_block_checksum called directly refuses the same arguments with
        // InvalidBuffer.
        for (const Case& c : {Case{nullptr, 16, EResult::Success}, Case{buffer, 0, EResult::Success},
                              Case{buffer, sizeof(buffer), corrupt}}) {
            // Each case must start again at the thumbnail's header, because the previous call left
            // the stream at its parameters.
            fseek(file.get(), built.block_offsets[1], SEEK_SET);
            BlockHeader block;
            EXPECT_EQ(read_next_block_header(file.get(), file_header, block, c.buffer, c.size), c.expected)
                << "crc " << crc << " size " << c.size;
            EXPECT_EQ(block.position, built.block_offsets[1]);
            EXPECT_EQ(block.type, THUMBNAIL);
            EXPECT_EQ(block.uncompressed_size, 37u);
            // Verification reads through to the end of the block, so the stream has to be brought
            // back. The caller finds it at the parameters whether verification was skipped, passed
            // or failed.
            EXPECT_EQ(file.tell(), built.param_offsets[1]);
        }

        // An intact block verifies with the buffer and also ends at its parameters.
        fseek(file.get(), built.block_offsets[2], SEEK_SET);
        BlockHeader block;
        EXPECT_EQ(read_next_block_header(file.get(), file_header, block, buffer, sizeof(buffer)), EResult::Success);
        EXPECT_EQ(file.tell(), built.param_offsets[2]);
    }
}

TEST(ReadNextBlockHeader, HeaderFaultsAreReturnedAtOnce) {
    BuiltFile built = build_file(typical_blocks(), true);
    // Changes the low byte of the stored type. The block's checksum no longer matches either, but
    // the type fault is found first and is the one returned.
    built.bytes[static_cast<size_t>(built.block_offsets[0])] = 6; // block type 6
    TempFile file(built.bytes);
    fseek(file.get(), 10, SEEK_SET);
    BlockHeader block;
    uint8_t buffer[8];
    EXPECT_EQ(read_next_block_header(file.get(), header_of(true), block, buffer, sizeof(buffer)),
              EResult::InvalidBlockType);
    // The header starts at 10 and reading stops after its 2-byte type.
    EXPECT_EQ(file.tell(), 12);
}

TEST(BlockSearch, FindsSkipsUnverifiedAndRestoresOnNotFound) {
    BuiltFile built = build_file(typical_blocks(), true);
    corrupt_data(built, 1); // the thumbnail is skipped by a search for G-code, never verified
    TempFile file(built.bytes);
    const FileHeader file_header = header_of(true);
    uint8_t buffer[64];

    fseek(file.get(), built.block_offsets[0], SEEK_SET);
    BlockHeader block;
    // This overload takes a wanted type and walks from the current header, passing over blocks of
    // other types. It must go by the damaged thumbnail to reach block 4.
    ASSERT_EQ(read_next_block_header(file.get(), file_header, block, EBlockType::GCode, buffer, sizeof(buffer)),
              EResult::Success);
    EXPECT_EQ(block.position, built.block_offsets[4]);
    EXPECT_EQ(file.tell(), built.param_offsets[4]);

    // A search that starts at a block of the type finds that block.
    fseek(file.get(), built.block_offsets[5], SEEK_SET);
    ASSERT_EQ(read_next_block_header(file.get(), file_header, block, EBlockType::GCode, nullptr, 0), EResult::Success);
    EXPECT_EQ(block.position, built.block_offsets[5]);

    // The found block is verified: the corrupt thumbnail fails, the position at its parameters.
    fseek(file.get(), built.block_offsets[0], SEEK_SET);
    // A one-byte buffer is enough for verification. The failure leaves the stream at the found
    // block and does not go on to look for another.
    EXPECT_EQ(read_next_block_header(file.get(), file_header, block, EBlockType::Thumbnail, buffer, 1),
              EResult::InvalidChecksum);
    EXPECT_EQ(file.tell(), built.param_offsets[1]);

    // No thumbnail after the print metadata: BlockNotFound, back where the search began.
    fseek(file.get(), built.block_offsets[2], SEEK_SET);
    EXPECT_EQ(read_next_block_header(file.get(), file_header, block, EBlockType::Thumbnail, buffer, sizeof(buffer)),
              EResult::BlockNotFound);
    // Going back to the start of the search lets the caller look for a different type from the
    // same place.
    EXPECT_EQ(file.tell(), built.block_offsets[2]);
}

TEST(BlockSearch, CorruptHeaderOnTheWayIsReportedNotHidden) {
    BuiltFile built = build_file(typical_blocks(), false);
    // The compression field begins 2 bytes into the header. Slicer metadata comes before the first
    // G-code block, so the search has to read this header on its way.
    built.bytes[static_cast<size_t>(built.block_offsets[3]) + 2] = 9; // compression 9 in slicer metadata
    TempFile file(built.bytes);
    fseek(file.get(), built.block_offsets[0], SEEK_SET);
    BlockHeader block;
    EXPECT_EQ(read_next_block_header(file.get(), header_of(false), block, EBlockType::GCode, nullptr, 0),
              EResult::InvalidCompressionType);
    // The stream stays after the bad field, 4 bytes into the header. Unlike BlockNotFound, a
    // header fault does not restore the starting position.
    EXPECT_EQ(file.tell(), built.block_offsets[3] + 4);
}

TEST(BlockSearch, BlockClaimingSizePastTheEndEndsAsNotFound) {
    std::vector<BlockLayout> blocks = typical_blocks();
    // The block claims 0xFFFFFFFF bytes but holds 8. Skipping it would lead far beyond the file,
    // so the G-code blocks behind it can't be reached.
    blocks[2].override_size = true;
    blocks[2].claimed_size = 0xFFFFFFFFu;
    const BuiltFile built = build_file(blocks, false);
    TempFile file(built.bytes);
    fseek(file.get(), built.block_offsets[0], SEEK_SET);
    BlockHeader block;
    EXPECT_EQ(read_next_block_header(file.get(), header_of(false), block, EBlockType::GCode, nullptr, 0),
              EResult::BlockNotFound);
    // An oversized claim gets the same treatment as a search that runs out of blocks, including
    // the return to the starting offset.
    EXPECT_EQ(file.tell(), built.block_offsets[0]);
}

TEST(VerifyBlockChecksum, SameVerdictForEveryBufferSizeAndEndsAtNextBlock) {
    for (bool corrupt : {false, true}) {
        BuiltFile built = build_file(typical_blocks(), true);
        // Every block is damaged, so each index is tried with both verdicts, for all the block
        // types in the file and for plain and compressed data.
        if (corrupt)
            for (size_t i = 0; i < built.block_offsets.size(); ++i)
                corrupt_data(built, i);
        TempFile file(built.bytes);
        const FileHeader file_header = header_of(true);
        std::vector<uint8_t> buffer(2048);
        for (size_t index = 0; index < built.block_offsets.size(); ++index) {
            fseek(file.get(), built.block_offsets[index], SEEK_SET);
            BlockHeader block;
            ASSERT_EQ(block.read(file.get()), EResult::Success);
            // The small sizes force the content to be read in several pieces, and 1 and 2 are even
            // smaller than the 4-byte checksum. At 2048 the buffer exceeds any block here. The
            // verdict must not depend on where the pieces split.
            for (size_t size : {1u, 2u, 5u, 8u, 2048u}) {
                rewind(file.get()); // verification works from anywhere
                EXPECT_EQ(verify_block_checksum(file.get(), file_header, block, buffer.data(), size),
                          corrupt ? EResult::InvalidChecksum : EResult::Success)
                    << "block " << index << " buffer " << size;
                // A mismatch also ends at the next block, so a caller can report the damage and
                // carry on reading.
                EXPECT_EQ(file.tell(), next_block_offset(built, index));
            }
        }
    }
}

TEST(VerifyBlockChecksum, CoversHeaderFieldsFromMemory) {
    const BuiltFile built = build_file(typical_blocks(), true);
    TempFile file(built.bytes);
    const FileHeader file_header = header_of(true);
    uint8_t buffer[32];

    fseek(file.get(), built.block_offsets[4], SEEK_SET);
    BlockHeader plain;
    ASSERT_EQ(plain.read(file.get()), EResult::Success);
    // An uncompressed header does not store this field, so feeding it to the checksum would make
    // an intact block fail.
    plain.compressed_size = 12345; // not fed for an uncompressed block
    EXPECT_EQ(verify_block_checksum(file.get(), file_header, plain, buffer, sizeof(buffer)), EResult::Success);

    fseek(file.get(), built.block_offsets[5], SEEK_SET);
    BlockHeader compressed;
    ASSERT_EQ(compressed.read(file.get()), EResult::Success);
    // The file is intact; only the struct differs, and that alone must cause a mismatch. Callers
    // must therefore pass the header as it was read.
    compressed.uncompressed_size += 1; // the in-memory header is what is covered
    EXPECT_EQ(verify_block_checksum(file.get(), file_header, compressed, buffer, sizeof(buffer)),
              EResult::InvalidChecksum);
}

TEST(VerifyBlockChecksum, BufferAndChecksumTypeRules) {
    const BuiltFile plain_built = build_file(typical_blocks(), false);
    TempFile plain(plain_built.bytes);
    fseek(plain.get(), plain_built.block_offsets[0], SEEK_SET);
    BlockHeader block;
    ASSERT_EQ(block.read(plain.get()), EResult::Success);
    uint8_t buffer[4];

    // A missing buffer is refused even when there is nothing to verify.
    EXPECT_EQ(verify_block_checksum(plain.get(), header_of(false), block, nullptr, 4), EResult::InvalidBuffer);
    EXPECT_EQ(verify_block_checksum(plain.get(), header_of(false), block, buffer, 0), EResult::InvalidBuffer);
    // Both refusals happen before the stream is moved, so it is still where block.read left it.
    EXPECT_EQ(plain.tell(), plain_built.param_offsets[0]);

    // No checksums: success without moving.
    fseek(plain.get(), 3, SEEK_SET);
    EXPECT_EQ(verify_block_checksum(plain.get(), header_of(false), block, buffer, sizeof(buffer)), EResult::Success);
    // Offset 3 is no block boundary, which makes it plain that the stream was left alone.
    EXPECT_EQ(plain.tell(), 3);
}

TEST(VerifyBlockChecksum, TruncatedBlockAndUnreachableTargetAreReadErrors) {
    const BuiltFile built = build_file(typical_blocks(), true);
    const FileHeader file_header = header_of(true);
    uint8_t buffer[8];

    struct Case {
        std::string name;
        size_t cut;    // bytes dropped from the end of the file
        // Lets a case replace the position that block.read recorded, to test a target that can't
        // be represented.
        long position; // override of the recorded position, or -1
    };
    // The last block has 21 data bytes followed by a 4-byte checksum. Cutting 12 bytes removes the
    // checksum and 8 data bytes; cutting 2 leaves half a checksum. In the third case the file is
    // whole, but LONG_MAX - 5 plus the 12-byte header is more than a long can hold.
    for (const Case& c :
         {Case{"data cut", 12, -1}, Case{"stored checksum cut", 2, -1}, Case{"target beyond long", 0, LONG_MAX - 5}}) {
        Bytes bytes = built.bytes;
        bytes.resize(bytes.size() - c.cut);
        TempFile file(bytes);
        fseek(file.get(), built.block_offsets[5], SEEK_SET);
        BlockHeader block;
        // The last block takes 39 bytes, so even the largest cut leaves its header whole and this
        // read has to succeed.
        ASSERT_EQ(block.read(file.get()), EResult::Success) << c.name;
        // The override comes after the read, since reading records the real position.
        if (c.position >= 0)
            block.position = c.position;
        EXPECT_EQ(verify_block_checksum(file.get(), file_header, block, buffer, sizeof(buffer)), EResult::ReadError)
            << c.name;
    }
}

TEST(SkipBlock, BothSkipsLandOnTheNextHeader) {
    for (bool crc : {false, true}) {
        const BuiltFile built = build_file(typical_blocks(), crc);
        TempFile file(built.bytes);
        const FileHeader file_header = header_of(crc);
        for (size_t index = 0; index < built.block_offsets.size(); ++index) {
            fseek(file.get(), built.block_offsets[index], SEEK_SET);
            BlockHeader block;
            ASSERT_EQ(block.read(file.get()), EResult::Success);
            // Counts from the current position, so the stream must be at the block's parameters,
            // where block.read leaves it.
            ASSERT_EQ(skip_block_content(file.get(), file_header, block), EResult::Success);
            EXPECT_EQ(file.tell(), next_block_offset(built, index)) << "content, block " << index;

            rewind(file.get());
            // Works from the position recorded in the header, which is why it reaches the next
            // block even after the rewind to 0.
            ASSERT_EQ(skip_block(file.get(), file_header, block), EResult::Success);
            EXPECT_EQ(file.tell(), next_block_offset(built, index)) << "block " << index;
        }
    }
}

TEST(SkipBlock, WrappingTargetAndStickyErrorFail) {
    const BuiltFile built = build_file(typical_blocks(), true);
    TempFile file(built.bytes);
    const FileHeader file_header = header_of(true);

    BlockHeader huge(GCODE, 1, 0, 0xFFFFFFFFu);
    // The 12-byte header alone takes the target past LONG_MAX. The sum must be refused, because a
    // wrapped value could look like a valid offset.
    huge.position = LONG_MAX - 8;
    EXPECT_EQ(skip_block(file.get(), file_header, huge), EResult::ReadError);
    EXPECT_EQ(file.tell(), 0) << "a refused target does not move the stream";

    ReadOnlyFile read_only(built.bytes);
    ASSERT_NE(read_only.get(), nullptr);
    fseek(read_only.get(), built.block_offsets[0], SEEK_SET);
    BlockHeader block;
    ASSERT_EQ(block.read(read_only.get()), EResult::Success);
    fputc('x', read_only.get()); // sets the error indicator
    EXPECT_EQ(skip_block(read_only.get(), file_header, block), EResult::ReadError);
    // The first skip did not clear the indicator, so this one fails for the same reason. Only a
    // call such as rewind or clearerr resets it.
    EXPECT_EQ(skip_block_content(read_only.get(), file_header, block), EResult::ReadError);
}

// The whole-file validity check: magic, header, block order, exact end of
// file, checksums; it always ends and never moves the caller's position.
#include "core/navigation.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zantic::core;
using namespace zantic::test;

namespace {

// Checks with contents and a buffer from an arbitrary entry position and
// expects that position back.
EResult check_keeping_position(const Bytes& bytes, bool check_contents, bool with_buffer, long entry = 5) {
    TempFile file(bytes);
    // The default entry of 5 is neither the start nor a block boundary, so a check that rewinds to
    // 0 or stays where its walk stopped fails the position test below. The very short files pass a
    // smaller entry.
    fseek(file.get(), entry, SEEK_SET);
    uint8_t buffer[2048];
    // No buffer is expressed as a null pointer together with size 0; the two always change
    // together.
    const EResult result = is_valid_binary_gcode(file.get(), check_contents, with_buffer ? buffer : nullptr,
                                                 with_buffer ? sizeof(buffer) : 0);
    // Runs whatever the result was, so early error returns must restore the position just as
    // success does.
    EXPECT_EQ(file.tell(), entry) << "position moved";
    return result;
}

struct OrderCase {
    std::string name;
    std::vector<uint16_t> types;
    EResult expected;
};

// Builds one block per type, in the given order. Block i carries 3 + i bytes of one repeated
// letter: block 0 is "aaa", block 1 is "bbbb". Differing sizes and contents make a step of the
// wrong length land somewhere wrong.
std::vector<BlockLayout> blocks_of(const std::vector<uint16_t>& types) {
    std::vector<BlockLayout> blocks;
    for (size_t i = 0; i < types.size(); ++i) {
        BlockLayout layout{types[i]};
        // Mix compressed and plain headers; thumbnails are always stored plain.
        if (i % 2 == 1 && types[i] != THUMBNAIL) {
            // Only odd indexes get here, and the value stays within 1 to 3: index 1 gives 2, index
            // 3 gives 1, index 5 gives 3.
            layout.compression = static_cast<uint16_t>(1 + i % 3);
            // Deliberately unrelated to the stored payload, which is not really compressed.
            // Sequences with such blocks still expect Success, so the check must not depend on
            // unpacking them.
            layout.uncompressed_size = 99;
        }
        // The cast wraps the fill byte once i passes 158, which the 2003-block test relies on.
        layout.data = Bytes(3 + i, static_cast<uint8_t>('a' + i));
        blocks.push_back(layout);
    }
    return blocks;
}

std::vector<BlockLayout> minimal_blocks() { return blocks_of({PRINTER_META, PRINT_META, SLICER_META}); }

} // namespace

// Each sequence runs four times, with and without checksums and with and without a buffer, and
// must get the same verdict. A type that may not come next gives InvalidBlockType, while a file
// that ends before the slicer metadata gives ReadError.
TEST(BlockOrder, ValidAndInvalidSequences) {
    const std::vector<OrderCase> cases = {
        {"only the required metadata", {PRINTER_META, PRINT_META, SLICER_META}, EResult::Success},
        {"everything",
         {FILE_META, PRINTER_META, THUMBNAIL, THUMBNAIL, PRINT_META, SLICER_META, GCODE, GCODE},
         EResult::Success},
        {"one gcode block", {PRINTER_META, PRINT_META, SLICER_META, GCODE}, EResult::Success},
        {"print metadata first", {PRINT_META, PRINTER_META, SLICER_META}, EResult::InvalidBlockType},
        {"thumbnail after print metadata",
         {PRINTER_META, PRINT_META, THUMBNAIL, SLICER_META},
         EResult::InvalidBlockType},
        {"gcode before slicer metadata", {PRINTER_META, PRINT_META, GCODE, SLICER_META}, EResult::InvalidBlockType},
        {"two file metadata blocks",
         {FILE_META, FILE_META, PRINTER_META, PRINT_META, SLICER_META},
         EResult::InvalidBlockType},
        {"two printer metadata blocks",
         {PRINTER_META, PRINTER_META, PRINT_META, SLICER_META},
         EResult::InvalidBlockType},
        {"metadata after gcode", {PRINTER_META, PRINT_META, SLICER_META, GCODE, PRINT_META}, EResult::InvalidBlockType},
        {"thumbnail first", {THUMBNAIL, PRINTER_META, PRINT_META, SLICER_META}, EResult::InvalidBlockType},
        {"missing slicer metadata", {PRINTER_META, PRINT_META}, EResult::ReadError},
        {"no blocks at all", {}, EResult::ReadError},
    };
    for (const OrderCase& c : cases)
        for (bool crc : {false, true})
            for (bool with_buffer : {false, true})
                EXPECT_EQ(check_keeping_position(build_file(blocks_of(c.types), crc).bytes, true, with_buffer),
                          c.expected)
                    << c.name << " crc " << crc << " buffer " << with_buffer;
}

TEST(BlockOrder, OrderViolationIsInvalidBlockTypeEvenWithoutContentsItIsOnlyMagic) {
    // The very first block is already out of place, so Success in the second expectation shows
    // that no block was judged.
    const Bytes bad_order = build_file(blocks_of({SLICER_META, GCODE}), false).bytes;
    EXPECT_EQ(check_keeping_position(bad_order, true, false), EResult::InvalidBlockType);
    EXPECT_EQ(check_keeping_position(bad_order, false, true), EResult::Success);
}

// A thumbnail whose header names a compression would be stepped over by its
// compressed size while its reader takes the uncompressed size, so blocks
// could hide inside its data. It is refused wherever the walk meets it.
TEST(BlockOrder, CompressedThumbnailIsRefused) {
    for (uint16_t compression : {1, 2, 3}) {
        std::vector<BlockLayout> blocks = blocks_of({PRINTER_META, THUMBNAIL, PRINT_META, SLICER_META, GCODE});
        blocks[1].compression = compression;
        // The thumbnail stores 4 bytes (3 + index 1), so stepping by 200 instead would end at a
        // quite different place.
        blocks[1].uncompressed_size = 200;
        for (bool crc : {false, true})
            EXPECT_EQ(check_keeping_position(build_file(blocks, crc).bytes, true, true),
                      EResult::InvalidCompressionType)
                << "compression " << compression << " crc " << crc;
    }
}

TEST(FileHeaderCheck, MagicVersionAndChecksumType) {
    // Three bytes match the magic as far as they go, but a short read must be reported as
    // ReadError, not as a wrong magic number.
    EXPECT_EQ(check_keeping_position({'G', 'C', 'D'}, false, false, 1), EResult::ReadError);
    EXPECT_EQ(check_keeping_position({'G', 'C', 'D'}, true, true, 1), EResult::ReadError);
    EXPECT_EQ(check_keeping_position({}, true, true, 0), EResult::ReadError);
    EXPECT_EQ(check_keeping_position({'G', 'C', 'D', 'F', 1, 0, 0, 0, 0, 0}, false, false),
              EResult::InvalidMagicNumber);

    Bytes version_99 = build_file(minimal_blocks(), true, 99).bytes;
    EXPECT_EQ(check_keeping_position(version_99, true, true), EResult::Success) << "any version is accepted";

    Bytes checksum_type_2 = build_file(minimal_blocks(), false).bytes;
    // Byte 8 is the low byte of the checksum type, after four magic and four version bytes. With
    // contents off the same file passes, because only the magic is looked at.
    checksum_type_2[8] = 2;
    EXPECT_EQ(check_keeping_position(checksum_type_2, true, false), EResult::InvalidChecksumType);
    EXPECT_EQ(check_keeping_position(checksum_type_2, false, false), EResult::Success);

    // The magic is complete but the file stops inside the version field, so the header read fails.
    EXPECT_EQ(check_keeping_position({'G', 'C', 'D', 'E', 1, 0, 0}, true, false, 2), EResult::ReadError);
}

TEST(Checksums, CorruptThumbnailFailsOnlyWhenContentsAndBufferAreGiven) {
    BuiltFile built = build_file(blocks_of({PRINTER_META, THUMBNAIL, PRINT_META, SLICER_META, GCODE}), true);
    // Flipping one bit leaves the block structure intact: the walk without a buffer still
    // succeeds, and only comparing checksums can reveal the change.
    built.bytes[static_cast<size_t>(built.param_offsets[1]) + 6] ^= 0x40;
    EXPECT_EQ(check_keeping_position(built.bytes, true, true), EResult::InvalidChecksum);
    EXPECT_EQ(check_keeping_position(built.bytes, true, false), EResult::Success);
    EXPECT_EQ(check_keeping_position(built.bytes, false, true), EResult::Success);

    // The last block is verified too, and a 1-byte buffer gives the same verdict.
    BuiltFile last = build_file(minimal_blocks(), true);
    last.bytes.back() ^= 0x01;
    TempFile file(last.bytes);
    // A one-byte buffer forces the checksum to be carried across many reads. The call is made
    // directly because the helper's buffer is fixed at 2048 bytes.
    uint8_t one[1];
    EXPECT_EQ(is_valid_binary_gcode(file.get(), true, one, sizeof(one)), EResult::InvalidChecksum);
    EXPECT_EQ(file.tell(), 0);
}

TEST(FileEnd, TrailingBytesThatAreNoValidBlockFail) {
    const Bytes valid = build_file(blocks_of({PRINTER_META, PRINT_META, SLICER_META, GCODE}), true).bytes;
    struct Case {
        std::string name;
        Bytes tail;
        EResult expected;
    };
    // Tails follow a G-code block, where another G-code block would be allowed. A block header
    // here is 8 bytes: type and compression in two each, then a little-endian size in four. The
    // third tail therefore promises 4 payload bytes that do not follow, and the last is refused
    // for its type.
    const std::vector<Case> cases = {
        {"three stray bytes", {0, 0, 0}, EResult::ReadError},
        {"a header with block type 9", {9, 0, 0, 0, 0, 0, 0, 0}, EResult::InvalidBlockType},
        {"a G-code header without its payload", {GCODE, 0, 0, 0, 4, 0, 0, 0}, EResult::ReadError},
        {"a G-code header cut short", {GCODE, 0, 0, 0, 4}, EResult::ReadError},
        {"a metadata block after the G-code",
         {PRINT_META, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         EResult::InvalidBlockType},
    };
    for (const Case& c : cases) {
        // A fresh copy per case keeps the tails from piling up.
        Bytes bytes = valid;
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        // Without a buffer no checksum is compared, so each failure comes from the walk itself.
        EXPECT_EQ(check_keeping_position(bytes, true, false), c.expected) << c.name;
    }
}

TEST(FileEnd, BlocksClaimingSizesPastTheEndFail) {
    // Each size is corrupted in one block; the walk must stop, never loop.
    for (size_t index : {0u, 2u, 3u}) {
        // The payloads total only 18 bytes, so even 4096 reaches past the end. The other two are
        // the largest signed 32-bit value and one that turns into -1 when taken as signed, which
        // could move a careless walk backwards.
        for (uint32_t claimed : {0x00001000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
            std::vector<BlockLayout> blocks = blocks_of({PRINTER_META, PRINT_META, SLICER_META, GCODE});
            blocks[index].override_size = true;
            blocks[index].claimed_size = claimed;
            const Bytes bytes = build_file(blocks, false).bytes;
            EXPECT_EQ(check_keeping_position(bytes, true, false), EResult::ReadError)
                << "block " << index << " claims " << claimed;
            // With checksums and a buffer the exact error is left open; the file just must not
            // pass.
            const Bytes with_crc = build_file(blocks, true).bytes;
            EXPECT_NE(check_keeping_position(with_crc, true, true), EResult::Success)
                << "block " << index << " claims " << claimed;
        }
    }
}

TEST(FileEnd, LongChainOfSmallBlocksEnds) {
    std::vector<uint16_t> types = {PRINTER_META, PRINT_META, SLICER_META};
    // Gives 2003 blocks with payloads growing from 3 to 2005 bytes, about 2 MB in all, so a long
    // but valid file must not run into a limit on the number of blocks.
    types.insert(types.end(), 2000, GCODE);
    const Bytes bytes = build_file(blocks_of(types), true).bytes;
    EXPECT_EQ(check_keeping_position(bytes, true, true), EResult::Success);
}

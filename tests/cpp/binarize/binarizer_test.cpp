// Binarizer: configuration defaults, block order, the G-code cache rule,
// states and failures, checksums in every block, whole files read back.
#include "binarize/binarizer.hpp"

#include "core/navigation.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace zantic::test {
namespace {

using binarize::Binarizer;
using binarize::BinarizerConfig;
using binarize::MetadataPairs;
using core::EBlockType;
using core::EChecksumType;
using core::ECompressionType;
using core::EGCodeEncodingType;
using core::EResult;

// One block as read back. Only the payload member that matches the type is filled: pairs for
// metadata, gcode for G-code, image for thumbnails; the others stay empty.
struct Block {
    EBlockType type;
    core::BlockHeader header;
    MetadataPairs pairs;
    std::string gcode;
    Bytes image;
};

// Reads every block of a binary file through the navigation functions, with
// checksum verification; the stream position is kept so writing can go on.
std::vector<Block> walk(const TempFile& file) {
    std::vector<Block> blocks;
    // C streams need a flush or a reposition between writing and reading, and walk is also called
    // between appends.
    std::fflush(file.get());
    // Saved before the first read; the tests that walk halfway and then append or finalize depend
    // on getting this position back.
    const long here = file.tell();
    const long size = static_cast<long>(file.contents().size());
    core::FileHeader header;
    // Nothing here rewinds the stream, so the loop relies on read_header reading from the start of
    // the file and stopping right behind the file header.
    EXPECT_EQ(core::read_header(file.get(), header, nullptr), EResult::Success);
    uint8_t buffer[2048];
    while (file.tell() < size) {
        Block block{};
        // Passing a buffer is what turns on the checksum verification, so a block with a wrong
        // checksum ends the walk here.
        if (core::read_next_block_header(file.get(), header, block.header, buffer, sizeof(buffer)) !=
            EResult::Success) {
            ADD_FAILURE() << "unreadable block header at " << file.tell();
            // The position of the next block is unknown after a bad header, so the walk stops,
            // records a test failure and returns the blocks read so far.
            break;
        }
        block.type = static_cast<EBlockType>(block.header.type);
        EResult result = EResult::Success;
        // The header is already consumed; each reader continues from there through parameters and
        // data and has to leave the stream at the next block header.
        switch (block.type) {
        case EBlockType::GCode: {
            binarize::GCodeBlock gcode;
            result = gcode.read_data(file.get(), header, block.header);
            block.gcode = gcode.raw_data;
            break;
        }
        case EBlockType::Thumbnail: {
            binarize::ThumbnailBlock thumbnail;
            result = thumbnail.read_data(file.get(), header, block.header);
            block.image = thumbnail.data;
            break;
        }
        // All metadata kinds go through one reader class, since only the key and value pairs are
        // wanted. The real kind stays in block.type, taken from the header.
        default: {
            binarize::FileMetadataBlock metadata;
            result = metadata.read_data(file.get(), header, block.header);
            block.pairs = metadata.raw_data;
            break;
        }
        }
        // Checked after the switch because a break inside a case leaves only the switch, not the
        // loop. A block that fails here is not added to the result.
        if (result != EResult::Success) {
            ADD_FAILURE() << "unreadable block at " << block.header.position;
            break;
        }
        blocks.push_back(std::move(block));
    }
    // Besides restoring the position, the seek is what permits the next operation on this stream
    // to be a write.
    std::fseek(file.get(), here, SEEK_SET);
    return blocks;
}

std::vector<EBlockType> types_of(const std::vector<Block>& blocks) {
    std::vector<EBlockType> types;
    for (const Block& block : blocks)
        types.push_back(block.type);
    return types;
}

// One entry per G-code block, in file order, so a test can check where the cache was cut and not
// just the joined text.
std::vector<std::string> gcode_of(const std::vector<Block>& blocks) {
    std::vector<std::string> texts;
    for (const Block& block : blocks)
        if (block.type == EBlockType::GCode)
            texts.push_back(block.gcode);
    return texts;
}

// The 20 data bytes have no relation to the 4 by 3 size; they only need to come back unchanged.
// Different fill values let a test notice swapped images.
binarize::ThumbnailBlock thumbnail(uint16_t format, uint8_t fill) {
    binarize::ThumbnailBlock block;
    block.params.format = format;
    block.params.width = 4;
    block.params.height = 3;
    block.data = Bytes(20, fill);
    return block;
}

// An enabled binarizer holding the three required metadata blocks.
void fill(Binarizer& binarizer) {
    // File metadata and thumbnails are left empty here; a test that wants those blocks adds them
    // itself.
    binarizer.set_enabled(true);
    auto& data = binarizer.get_binary_data();
    data.printer_metadata.raw_data = {{"printer_model", "QK"}, {"nozzle_diameter", "0.4"}};
    data.print_metadata.raw_data = {{"estimated printing time (normal mode)", "1m 2s"}};
    data.slicer_metadata.raw_data = {{"layer_height", "0.2"}, {"fill_density", "15%"}};
}

// Compression and G-code encoding stay at none, so these tests depend on the cache rule alone and
// not on the codecs.
BinarizerConfig plain_config() {
    BinarizerConfig config;
    config.checksum = EChecksumType::CRC32;
    return config;
}

std::string lines_of(size_t count, size_t length) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        std::string line = "G1 X" + std::to_string(i);
        line.resize(length - 1, '0');
        text += line + "\n";
    }
    return text;
}

// Two sets of defaults are pinned: a default-constructed configuration compresses and encodes
// nothing, while conversion_config() deflates the slicer metadata and packs the G-code with
// MeatPack and Heatshrink. Both keep INI metadata and CRC32. A changed default would alter the
// output of callers that set nothing.
TEST(BinarizerConfig, RecordAndConversionDefaults) {
    const BinarizerConfig record;
    EXPECT_EQ(record.compression.file_metadata, ECompressionType::none);
    EXPECT_EQ(record.compression.printer_metadata, ECompressionType::none);
    EXPECT_EQ(record.compression.print_metadata, ECompressionType::none);
    EXPECT_EQ(record.compression.slicer_metadata, ECompressionType::none);
    EXPECT_EQ(record.compression.gcode, ECompressionType::none);
    EXPECT_EQ(record.gcode_encoding, EGCodeEncodingType::none);
    EXPECT_EQ(record.metadata_encoding, core::EMetadataEncodingType::INI);
    EXPECT_EQ(record.checksum, EChecksumType::CRC32);

    const BinarizerConfig conversion = binarize::conversion_config();
    EXPECT_EQ(conversion.compression.file_metadata, ECompressionType::none);
    EXPECT_EQ(conversion.compression.printer_metadata, ECompressionType::none);
    EXPECT_EQ(conversion.compression.print_metadata, ECompressionType::none);
    EXPECT_EQ(conversion.compression.slicer_metadata, ECompressionType::Deflate);
    EXPECT_EQ(conversion.compression.gcode, ECompressionType::Heatshrink_12_4);
    EXPECT_EQ(conversion.gcode_encoding, EGCodeEncodingType::MeatPackComments);
    EXPECT_EQ(conversion.metadata_encoding, core::EMetadataEncodingType::INI);
    EXPECT_EQ(conversion.checksum, EChecksumType::CRC32);

    // A new binarizer starts disabled, which is why fill() has to enable it before initialize can
    // write.
    const Binarizer binarizer;
    EXPECT_FALSE(binarizer.is_enabled());
    EXPECT_EQ(binarizer.get_max_gcode_cache_size(), 65536u);
}

// Each case writes a complete file and reads it back. The expected lists show that file metadata
// is left out when it has no pairs, and that thumbnails sit between printer and print metadata,
// not next to the G-code.
TEST(BinarizerOrder, BlocksInFileOrderAndFileValid) {
    struct Case {
        bool file_metadata;
        int thumbnails;
        std::vector<EBlockType> expected;
    };
    using T = EBlockType;
    const Case cases[] = {
        {false, 0, {T::PrinterMetadata, T::PrintMetadata, T::SlicerMetadata, T::GCode}},
        {true, 0, {T::FileMetadata, T::PrinterMetadata, T::PrintMetadata, T::SlicerMetadata, T::GCode}},
        {true,
         2,
         {T::FileMetadata, T::PrinterMetadata, T::Thumbnail, T::Thumbnail, T::PrintMetadata, T::SlicerMetadata,
          T::GCode}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "file metadata " << c.file_metadata << " thumbnails " << c.thumbnails);
        Binarizer binarizer;
        fill(binarizer);
        auto& data = binarizer.get_binary_data();
        if (c.file_metadata)
            data.file_metadata.raw_data = {{"Producer", "zantic test"}};
        // Formats 0 and 1 with fills 1 and 2 make the two thumbnails distinguishable, so their
        // order is tested as well.
        for (int i = 0; i < c.thumbnails; ++i)
            data.thumbnails.push_back(thumbnail(static_cast<uint16_t>(i), static_cast<uint8_t>(i + 1)));
        TempFile file;
        ASSERT_EQ(binarizer.initialize(*file, binarize::conversion_config()), EResult::Success);
        ASSERT_EQ(binarizer.append_gcode("G28\nG1 X10 Y10\n"), EResult::Success);
        ASSERT_EQ(binarizer.finalize(), EResult::Success);

        const auto blocks = walk(file);
        EXPECT_EQ(types_of(blocks), c.expected);
        // The pairs are compared with the binarizer's own data after writing, so this also fails
        // if initialize alters the caller's pairs.
        for (const Block& block : blocks) {
            if (block.type == T::FileMetadata) {
                EXPECT_EQ(block.pairs, data.file_metadata.raw_data);
            }
            if (block.type == T::PrinterMetadata) {
                EXPECT_EQ(block.pairs, data.printer_metadata.raw_data);
            }
            if (block.type == T::PrintMetadata) {
                EXPECT_EQ(block.pairs, data.print_metadata.raw_data);
            }
            if (block.type == T::SlicerMetadata) {
                EXPECT_EQ(block.pairs, data.slicer_metadata.raw_data);
                EXPECT_EQ(block.header.compression, static_cast<uint16_t>(ECompressionType::Deflate));
            }
        }
        // Index 2 is right because file and printer metadata come first; the only case with
        // thumbnails also has file metadata. at() throws if blocks are missing, instead of reading
        // past the end.
        for (int i = 0; i < c.thumbnails; ++i)
            EXPECT_EQ(blocks.at(static_cast<size_t>(2 + i)).image, data.thumbnails[static_cast<size_t>(i)].data);
        // The text passed through MeatPack and Heatshrink, so equality here covers both directions
        // of encoding and compression.
        EXPECT_EQ(gcode_of(blocks), std::vector<std::string>{"G28\nG1 X10 Y10\n"});

        uint8_t buffer[2048];
        const long end = file.tell();
        EXPECT_EQ(core::is_valid_binary_gcode(file.get(), true, buffer, sizeof(buffer)), EResult::Success);
        // The validity check has to put the stream back where it was, so that a caller can run it
        // in the middle of writing.
        EXPECT_EQ(file.tell(), end);
    }
}

TEST(BinarizerOrder, MetadataEncodingComesFromTheConfiguration) {
    Binarizer binarizer;
    fill(binarizer);
    // A value that the configuration must overwrite: initialize stores the configured INI
    // encoding, 0, in the block itself, as the check below reads it from the binarizer's data.
    binarizer.get_binary_data().printer_metadata.encoding_type = 7;
    TempFile file;
    ASSERT_EQ(binarizer.initialize(*file, plain_config()), EResult::Success);
    EXPECT_EQ(binarizer.get_binary_data().printer_metadata.encoding_type, 0u);
    // Just the three required metadata blocks: nothing was appended, and initialize writes no
    // empty G-code block.
    EXPECT_EQ(types_of(walk(file)).size(), 3u);
}

// Uses the default limit of 65536. 6553 lines of 10 bytes make 65530, and the next line would make
// 65540, so the block is written 6 bytes short of the limit rather than splitting a line.
TEST(BinarizerCache, SeventyThousandBytesOfTenByteLines) {
    Binarizer binarizer;
    fill(binarizer);
    TempFile file;
    ASSERT_EQ(binarizer.initialize(*file, plain_config()), EResult::Success);
    const std::string text = lines_of(7000, 10);
    ASSERT_EQ(text.size(), 70000u);
    ASSERT_EQ(binarizer.append_gcode(text), EResult::Success);

    // Walking before finalize shows what append_gcode wrote by itself; the remaining 447 lines,
    // 4470 bytes, are still in the cache.
    auto texts = gcode_of(walk(file));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].size(), 65530u);
    EXPECT_EQ(texts[0], text.substr(0, 65530)) << "6553 whole lines";

    ASSERT_EQ(binarizer.finalize(), EResult::Success);
    // The second walk also proves that the first one left the stream where finalize could append
    // after the existing block.
    texts = gcode_of(walk(file));
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], text.substr(65530));
}

// The limit is inclusive. Two 5-byte lines fill the cache to exactly 10 without a write; the
// 3-byte line would make 13, so the cached 10 bytes go out first and the new line starts the next
// block.
TEST(BinarizerCache, LimitTenWritesWhenTheNextLineWouldExceedIt) {
    Binarizer binarizer;
    fill(binarizer);
    binarizer.set_max_gcode_cache_size(10);
    TempFile file;
    ASSERT_EQ(binarizer.initialize(*file, plain_config()), EResult::Success);
    // The file size is the witness for caching: while it stays at this value, the appended lines
    // are held in memory only.
    const size_t after_metadata = file.contents().size();

    ASSERT_EQ(binarizer.append_gcode("abcd\n"), EResult::Success);
    ASSERT_EQ(binarizer.append_gcode("efgh\n"), EResult::Success);
    EXPECT_EQ(file.contents().size(), after_metadata) << "10 bytes do not exceed 10";
    ASSERT_EQ(binarizer.append_gcode("ij\n"), EResult::Success);
    EXPECT_EQ(gcode_of(walk(file)), std::vector<std::string>{"abcd\nefgh\n"});
    ASSERT_EQ(binarizer.finalize(), EResult::Success);
    EXPECT_EQ(gcode_of(walk(file)), (std::vector<std::string>{"abcd\nefgh\n", "ij\n"}));
}

// Sizes include the line feed: "123456789" with it is 10 bytes and fits, "1234567890" with it is
// 11 and can never fit. In the second case 3 cached bytes plus 11 exceed 10, so "ab" is written
// before the long line turns out to be too big even for an empty cache.
TEST(BinarizerCache, LongLinesAgainstTheLimit) {
    struct Case {
        const char* name;
        std::string text;
        EResult expected;
        std::vector<std::string> blocks_after_finalize;
    };
    const Case cases[] = {
        {"a line of exactly the limit fits", "123456789\n", EResult::Success, {"123456789\n"}},
        {"a longer line first flushes the cache, then fails", "ab\n1234567890\n", EResult::WriteError, {"ab\n"}},
        {"a longer line on an empty cache fails", "1234567890\n", EResult::WriteError, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Binarizer binarizer;
        fill(binarizer);
        binarizer.set_max_gcode_cache_size(10);
        TempFile file;
        ASSERT_EQ(binarizer.initialize(*file, plain_config()), EResult::Success);
        EXPECT_EQ(binarizer.append_gcode(c.text), c.expected);
        // A failed append does not block finalize: it succeeds, and the rejected line must not
        // show up in the file.
        ASSERT_EQ(binarizer.finalize(), EResult::Success);
        EXPECT_EQ(gcode_of(walk(file)), c.blocks_after_finalize);
    }
}

// How the caller slices the text must not influence the file. The line lengths vary from 2 to 24
// bytes with the line feed, well under the limit of 100, so blocks fill unevenly and a difference
// in the flush rule would move a block boundary.
TEST(BinarizerCache, OneCallEqualsLineByLine) {
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += std::string(static_cast<size_t>(1 + (i * 7) % 23), static_cast<char>('A' + i % 26)) + "\n";
    Bytes outputs[2];
    for (int mode = 0; mode < 2; ++mode) {
        Binarizer binarizer;
        fill(binarizer);
        binarizer.set_max_gcode_cache_size(100);
        TempFile file;
        ASSERT_EQ(binarizer.initialize(*file, binarize::conversion_config()), EResult::Success);
        if (mode == 0) {
            ASSERT_EQ(binarizer.append_gcode(text), EResult::Success);
        } else {
            // Each step hands over one line with its line feed. The search cannot fail because
            // every generated line ends in one; a missing one would wrap next to 0 and the loop
            // would not end.
            for (size_t pos = 0; pos < text.size();) {
                const size_t next = text.find('\n', pos) + 1;
                ASSERT_EQ(binarizer.append_gcode(std::string_view(text).substr(pos, next - pos)), EResult::Success);
                pos = next;
            }
        }
        ASSERT_EQ(binarizer.finalize(), EResult::Success);
        outputs[mode] = file.contents();
        // The text is 5192 bytes, so blocks of at most 100 bytes need at least 52. This guards
        // against both modes agreeing merely because hardly any flush happened.
        EXPECT_GT(gcode_of(walk(file)).size(), 50u);
    }
    // Whole files are compared, so block headers, compressed data and checksums have to match too.
    EXPECT_EQ(outputs[0], outputs[1]);
}

// The append is not all or nothing. "G1" and "G2" enter the cache before the unterminated "G3"
// causes the error, and finalize writes only those two. A caller that gets WriteError must not
// send the same text again, or the complete lines appear twice.
TEST(BinarizerCache, TextWithoutFinalLineFeedKeepsItsCompleteLines) {
    Binarizer binarizer;
    fill(binarizer);
    TempFile file;
    ASSERT_EQ(binarizer.initialize(*file, plain_config()), EResult::Success);
    EXPECT_EQ(binarizer.append_gcode("G1\nG2\nG3"), EResult::WriteError);
    ASSERT_EQ(binarizer.finalize(), EResult::Success);
    EXPECT_EQ(gcode_of(walk(file)), std::vector<std::string>{"G1\nG2\n"});
}

// Zero is a real limit and not a code for unlimited: even a lone line feed is 1 byte and exceeds
// it. Empty text contains no line to reject, so it succeeds, and finalize finds nothing to write.
TEST(BinarizerCache, LimitZeroFailsEveryLine) {
    Binarizer binarizer;
    fill(binarizer);
    binarizer.set_max_gcode_cache_size(0);
    TempFile file;
    ASSERT_EQ(binarizer.initialize(*file, plain_config()), EResult::Success);
    const size_t after_metadata = file.contents().size();
    for (const char* line : {"\n", "G1\n", "M2\nM3\n"})
        EXPECT_EQ(binarizer.append_gcode(line), EResult::WriteError) << line;
    EXPECT_EQ(binarizer.append_gcode(""), EResult::Success);
    EXPECT_EQ(binarizer.finalize(), EResult::Success);
    EXPECT_EQ(file.contents().size(), after_metadata);
}

// Finalize must be repeatable. It writes what the cache holds and leaves it empty, so another call
// adds neither a duplicate nor an empty block, and appending after a finalize still works.
TEST(BinarizerFinalize, WritesTheLastBlockOnceAndNothingWhenEmpty) {
    Binarizer binarizer;
    fill(binarizer);
    TempFile file;
    ASSERT_EQ(binarizer.initialize(*file, binarize::conversion_config()), EResult::Success);
    const size_t after_metadata = file.contents().size();
    EXPECT_EQ(binarizer.finalize(), EResult::Success);
    EXPECT_EQ(file.contents().size(), after_metadata) << "empty cache writes nothing";

    ASSERT_EQ(binarizer.append_gcode("G1 X1\n"), EResult::Success);
    ASSERT_EQ(binarizer.finalize(), EResult::Success);
    const Bytes once = file.contents();
    ASSERT_EQ(binarizer.finalize(), EResult::Success);
    EXPECT_EQ(file.contents(), once) << "a second finalize has nothing left to write";
    EXPECT_EQ(gcode_of(walk(file)), std::vector<std::string>{"G1 X1\n"});
}

// Disabled and uninitialised are separate states. A disabled binarizer reports success from
// initialize and finalize without writing even the file header, so callers can leave those calls
// in place, but text given to append_gcode is refused rather than silently dropped.
TEST(BinarizerStates, DisabledWritesNothingAndUninitialisedCannotAppend) {
    {
        Binarizer binarizer;
        fill(binarizer);
        binarizer.set_enabled(false);
        TempFile file;
        EXPECT_EQ(binarizer.initialize(*file, plain_config()), EResult::Success);
        EXPECT_TRUE(file.contents().empty());
        EXPECT_EQ(binarizer.append_gcode("G1\n"), EResult::WriteError);
        EXPECT_EQ(binarizer.finalize(), EResult::Success);
        EXPECT_TRUE(file.contents().empty());
    }
    {
        // Enabled but never given a file: a line has nowhere to go, while empty text still
        // succeeds because there is no line to store.
        Binarizer binarizer;
        binarizer.set_enabled(true);
        EXPECT_EQ(binarizer.append_gcode("G1\n"), EResult::WriteError);
        EXPECT_EQ(binarizer.append_gcode(""), EResult::Success);
    }
}

// Required metadata is checked when its block is due, not up front, so a failing initialize leaves
// the earlier blocks in the file. With print metadata missing, for example, file metadata, printer
// metadata and the thumbnail are already written. The caller has to discard such a file.
TEST(BinarizerInitialize, FailuresStopAtTheirTurn) {
    using T = EBlockType;
    struct Case {
        const char* name;
        void (*spoil)(binarize::BinaryData&);
        EResult expected;
        std::vector<EBlockType> written;
    };
    const Case cases[] = {
        {"missing printer metadata",
         [](binarize::BinaryData& d) { d.printer_metadata.raw_data.clear(); },
         EResult::MissingPrinterMetadata,
         {T::FileMetadata}},
        {"missing print metadata",
         [](binarize::BinaryData& d) { d.print_metadata.raw_data.clear(); },
         EResult::MissingPrintMetadata,
         {T::FileMetadata, T::PrinterMetadata, T::Thumbnail}},
        {"missing slicer metadata",
         [](binarize::BinaryData& d) { d.slicer_metadata.raw_data.clear(); },
         EResult::MissingSlicerMetadata,
         {T::FileMetadata, T::PrinterMetadata, T::Thumbnail, T::PrintMetadata}},
        {"bad thumbnail",
         [](binarize::BinaryData& d) { d.thumbnails.push_back(thumbnail(3, 0)); },
         EResult::InvalidThumbnailFormat,
         {T::FileMetadata, T::PrinterMetadata, T::Thumbnail}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Binarizer binarizer;
        fill(binarizer);
        auto& data = binarizer.get_binary_data();
        data.file_metadata.raw_data = {{"Producer", "zantic test"}};
        // A valid thumbnail comes first in every case, so the bad one with format 3 is the second:
        // the first is written and the loop stops at the next.
        data.thumbnails.push_back(thumbnail(0, 9));
        // Runs after everything valid is in place, so each case differs from a good file in
        // exactly one respect.
        c.spoil(data);
        TempFile file;
        EXPECT_EQ(binarizer.initialize(*file, binarize::conversion_config()), c.expected);
        EXPECT_EQ(types_of(walk(file)), c.written);
        // The file was stored before the failure: appending still works.
        EXPECT_EQ(binarizer.append_gcode("G1\n"), EResult::Success);
    }
}

// Runs the same file through every checksum type and then follows the raw bytes, because walk
// alone would accept whatever layout writer and reader agree on.
TEST(BinarizerChecksum, ConfiguredTypeInTheHeaderAndEveryBlock) {
    for (EChecksumType checksum : all_checksums) {
        SCOPED_TRACE(static_cast<int>(checksum));
        Binarizer binarizer;
        fill(binarizer);
        // With 12-byte lines, five make 60 bytes and a sixth would make 72, so 20 lines give four
        // G-code blocks.
        binarizer.set_max_gcode_cache_size(64);
        binarizer.get_binary_data().file_metadata.raw_data = {{"Producer", "zantic test"}};
        binarizer.get_binary_data().thumbnails.push_back(thumbnail(1, 7));
        BinarizerConfig config = binarize::conversion_config();
        config.checksum = checksum;
        TempFile file;
        ASSERT_EQ(binarizer.initialize(*file, config), EResult::Success);
        ASSERT_EQ(binarizer.append_gcode(lines_of(20, 12)), EResult::Success);
        ASSERT_EQ(binarizer.finalize(), EResult::Success);

        const Bytes bytes = file.contents();
        // The file header stores the checksum type as a 16-bit little-endian value at offset 8,
        // its last two bytes.
        EXPECT_EQ(get_le16(bytes, 8), static_cast<uint16_t>(checksum));
        const auto blocks = walk(file);
        // Five blocks before the G-code (file, printer, thumbnail, print, slicer) and the four
        // from the cache limit of 64.
        ASSERT_EQ(blocks.size(), 5u + 4u);
        // Blocks follow each other with exactly the checksum size after the
        // data, and each CRC is zlib's over the block's bytes.
        const core::FileHeader header = file_header_of(checksum);
        // The first block starts directly after the 10-byte file header.
        size_t pos = 10;
        for (const Block& block : blocks) {
            EXPECT_EQ(static_cast<size_t>(block.header.position), pos);
            // Header size plus content size has to span the entire block, checksum included;
            // otherwise the position check of the next block fails.
            const size_t size = block.header.get_size() + core::block_content_size(header, block.header);
            if (checksum == EChecksumType::CRC32)
                expect_block_crc(bytes, pos, size);
            pos += size;
        }
        // No stray bytes may follow the last block.
        EXPECT_EQ(pos, bytes.size());
    }
}

// A realistic file under the default limit. Each movement line has at least 17 bytes, so 12000 of
// them exceed 204000 bytes and fill more than three caches of 65536, which exercises several
// flushes within a single append.
TEST(BinarizerFile, ConversionDefaultsReadBackBlockByBlock) {
    Binarizer binarizer;
    fill(binarizer);
    binarizer.get_binary_data().thumbnails.push_back(thumbnail(2, 0x55));
    TempFile file;
    ASSERT_EQ(binarizer.initialize(*file, binarize::conversion_config()), EResult::Success);
    std::string text;
    for (int i = 0; i < 12000; ++i) {
        text += "G1 X" + std::to_string(i % 250) + ".25 Y" + std::to_string((i * 13) % 250) + " E0.5\n";
        // Twelve comment lines are mixed in, so the final comparison also shows that the
        // configured G-code encoding keeps comments.
        if (i % 1000 == 0)
            text += ";LAYER_CHANGE\n";
    }
    ASSERT_EQ(binarizer.append_gcode(text), EResult::Success);
    ASSERT_EQ(binarizer.finalize(), EResult::Success);

    uint8_t buffer[2048];
    EXPECT_EQ(core::is_valid_binary_gcode(file.get(), true, buffer, sizeof(buffer)), EResult::Success);
    const auto texts = gcode_of(walk(file));
    EXPECT_GE(texts.size(), 3u);
    std::string joined;
    for (const std::string& part : texts) {
        // The limit applies to the text before encoding and compression, which is what read_data
        // gives back.
        EXPECT_LE(part.size(), 65536u);
        joined += part;
    }
    // Joining the parts must give the input exactly: no line lost, repeated or reordered at a
    // block boundary.
    EXPECT_EQ(joined, text);

    // The search skips to the first G-code block.
    core::FileHeader header;
    ASSERT_EQ(core::read_header(file.get(), header, nullptr), EResult::Success);
    core::BlockHeader block_header;
    // This overload takes the wanted type and passes over the printer, thumbnail, print and slicer
    // blocks, leaving the stream where read_data expects it, behind the G-code header.
    ASSERT_EQ(core::read_next_block_header(file.get(), header, block_header, EBlockType::GCode, buffer, sizeof(buffer)),
              EResult::Success);
    binarize::GCodeBlock first;
    ASSERT_EQ(first.read_data(file.get(), header, block_header), EResult::Success);
    EXPECT_EQ(first.raw_data, texts.at(0));
}

} // namespace
} // namespace zantic::test

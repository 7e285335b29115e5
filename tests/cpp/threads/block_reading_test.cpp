// The package's block reading with threads (convert/block_reading.hpp): the
// fault reported is the lowest block's whatever the threads, progress only
// grows and ends at the end of the file, and the G-code text comes in pieces
// that end at a line feed and join to the whole text.
#include "convert/block_reading.hpp"

#include "core/fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zantic;
using test::BlockLayout;
using test::Bytes;

namespace {

// Printer, print and slicer metadata, then `count` plain G-code blocks of
// `lines` lines each, with checksums.
test::BuiltFile gcode_file(size_t count, size_t lines, std::string& text) {
    std::vector<BlockLayout> blocks = {{test::PRINTER_META}, {test::PRINT_META}, {test::SLICER_META}};
    for (size_t i = 0; i < count; ++i) {
        std::string piece;
        for (size_t line = 0; line < lines; ++line)
            piece += "G1 X" + std::to_string(i) + " Y" + std::to_string(line) + "\n";
        text += piece;
        blocks.push_back({test::GCODE, 0, Bytes(piece.begin(), piece.end())});
    }
    return test::build_file(blocks, true);
}

convert::BlockTable walked(convert::ByteSource& source) {
    convert::BlockTable table;
    table.file_size = source.size();
    EXPECT_EQ(convert::read_file_header(source, table.header), core::EResult::Success);
    convert::Fault fault;
    EXPECT_TRUE(convert::walk_blocks(source, table, fault)) << fault.reason;
    return table;
}

} // namespace

TEST(BlockReading, TheLowestFaultyBlockIsReportedWithAnyThreads) {
    std::string text;
    test::BuiltFile file = gcode_file(200, 20, text);
    for (const size_t faulty : {size_t{40}, size_t{41}, size_t{150}})
        file.bytes[static_cast<size_t>(file.param_offsets[faulty]) + 5] ^= 0x01;
    convert::MemorySource source(file.bytes.data(), file.bytes.size());
    const convert::BlockTable table = walked(source);
    for (const unsigned threads : {1u, 2u, 4u, 8u}) {
        convert::Fault fault;
        convert::CheckOutcome outcome;
        EXPECT_FALSE(convert::check_blocks(source, table, table.blocks.size(), threads, {}, nullptr, fault, outcome));
        EXPECT_EQ(fault.result, core::EResult::InvalidChecksum) << threads;
        EXPECT_EQ(fault.index, 40u) << threads;
    }
}

TEST(BlockReading, ProgressGrowsToTheEndAndCountsTheText) {
    std::string text;
    const test::BuiltFile file = gcode_file(300, 50, text);
    convert::MemorySource source(file.bytes.data(), file.bytes.size());
    const convert::BlockTable table = walked(source);
    for (const unsigned threads : {1u, 8u}) {
        std::vector<uint64_t> seen;
        convert::Fault fault;
        convert::CheckOutcome outcome;
        const auto progress = [&](uint64_t done) {
            seen.push_back(done);
            return true;
        };
        ASSERT_TRUE(convert::check_blocks(source, table, table.blocks.size(), threads, {}, progress, fault, outcome));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), file.bytes.size());
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_EQ(outcome.text_bytes, text.size());
        EXPECT_FALSE(outcome.cancelled);
    }
}

TEST(BlockReading, TextComesInPiecesEndingAtLineFeeds) {
    std::string text;
    const test::BuiltFile file = gcode_file(400, 2000, text); // more than one piece
    convert::MemorySource source(file.bytes.data(), file.bytes.size());
    const convert::BlockTable table = walked(source);
    convert::GCodeText reader(table, true);
    std::string joined;
    std::string piece;
    size_t pieces = 0;
    convert::Fault fault;
    for (;;) {
        ASSERT_TRUE(reader.next(source, piece, fault)) << fault.reason;
        if (piece.empty())
            break;
        EXPECT_EQ(piece.back(), '\n');
        EXPECT_LE(piece.size(), convert::GCodeText::PIECE + convert::GCodeText::HELD);
        joined += piece;
        ++pieces;
    }
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(joined, text);
}

// The package's block reading with threads (convert/block_reading.hpp): the
// fault reported is the lowest block's whatever the threads, progress only
// grows and ends at the end of the file, and the G-code text comes in pieces
// that end at a line feed and join to the whole text. The whole-file check,
// whose threads check blocks while the walk goes on, finds what walking and
// then checking block by block in file order finds, for every fault; its
// length-only MeatPack pass makes its table rows on several threads at once.
#include "convert/block_reading.hpp"
#include "convert/thread_start.hpp"
#include "meatpack/meatpack_decoder.hpp"
#include "meatpack/meatpack_encoder.hpp"

#include "core/fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace zantic;
using test::BlockLayout;
using test::Bytes;

namespace {

// Printer, print and slicer metadata, then `count` plain G-code blocks of
// `lines` lines each, with checksums.
test::BuiltFile gcode_file(size_t count, size_t lines, std::string& text) {
    // The three metadata blocks take indexes 0 to 2, so G-code block i of the loop sits at index i
    // + 3 in the built file; the indexes used in the tests count from the first metadata block.
    std::vector<BlockLayout> blocks = {{test::PRINTER_META}, {test::PRINT_META}, {test::SLICER_META}};
    for (size_t i = 0; i < count; ++i) {
        std::string piece;
        for (size_t line = 0; line < lines; ++line)
            piece += "G1 X" + std::to_string(i) + " Y" + std::to_string(line) + "\n";
        // Appends to the caller's string without clearing it, so `text` must come in empty to
        // equal the joined G-code afterwards.
        text += piece;
        blocks.push_back({test::GCODE, 0, Bytes(piece.begin(), piece.end())});
    }
    return test::build_file(blocks, true);
}

// Fills a table in the order the reader needs: file size, file header, then the blocks. A failure
// is only recorded by EXPECT, and the table is returned as far as it got.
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
    // Blocks 40 and 41 are neighbours, which different threads may check at the same time, while
    // 150 lies far behind. One flipped bit in each makes its checksum fail, and whichever thread
    // finishes first, 40 must be the one reported.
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
        // Returning true lets the check go on. `seen` has no lock, so the test counts on progress
        // calls not overlapping, even with 8 threads.
        const auto progress = [&](uint64_t done) {
            seen.push_back(done);
            return true;
        };
        ASSERT_TRUE(convert::check_blocks(source, table, table.blocks.size(), threads, {}, progress, fault, outcome));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), file.bytes.size());
        // is_sorted accepts equal neighbours, so a value may be reported twice but may never fall
        // back.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_EQ(outcome.text_bytes, text.size());
        EXPECT_FALSE(outcome.cancelled);
    }
}

TEST(BlockReading, TextComesInPiecesEndingAtLineFeeds) {
    std::string text;
    // 400 blocks of 2000 lines give about 10.5 MB of text.
    const test::BuiltFile file = gcode_file(400, 2000, text); // more than one piece
    convert::MemorySource source(file.bytes.data(), file.bytes.size());
    const convert::BlockTable table = walked(source);
    convert::GCodeText reader(table, true);
    std::string joined;
    std::string piece;
    size_t pieces = 0;
    convert::Fault fault;
    for (;;) {
        // The end of the text is a successful call that leaves `piece` empty; a false return means
        // a fault.
        ASSERT_TRUE(reader.next(source, piece, fault)) << fault.reason;
        if (piece.empty())
            break;
        // Holds for the last piece too, because each generated line, the final one included, ends
        // with a line feed.
        EXPECT_EQ(piece.back(), '\n');
        EXPECT_LE(piece.size(), convert::GCodeText::PIECE + convert::GCodeText::HELD);
        joined += piece;
        ++pieces;
    }
    // Without this the test would pass on a reader that hands over the whole text at once, and no
    // joint between pieces would be tried.
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(joined, text);
}

namespace {

using BlockTable = convert::BlockTable;

// What the whole-file check finds, by the plain rule: the file header, the
// walk, then every block walked checked one by one in file order (a block out
// of order by its checksum only), the walk's fault last.
convert::Fault fault_in_order(convert::ByteSource& source, BlockTable& table) {
    // The yardstick for verify_file, kept sequential and simple. When the header fails, only
    // result and reason are set and the other fields keep their defaults, so the threaded check
    // must leave them so as well.
    convert::Fault fault;
    table.file_size = source.size();
    const core::EResult header = convert::read_file_header(source, table.header);
    if (header != core::EResult::Success) {
        fault.result = header;
        fault.reason = std::string(core::translate_result(header));
        return fault;
    }
    convert::Fault walked;
    convert::walk_blocks(source, table, walked);
    // A fault whose index is inside the table concerns a block the walk did record, one out of
    // order. With 5 blocks recorded, index 4 means such a block, while index 5 means the walk
    // stopped before recording the block at fault.
    const bool misplaced = walked.located && walked.index < table.blocks.size();
    convert::BlockChecker checker;
    for (size_t i = 0; i < table.blocks.size(); ++i) {
        const bool out_of_order = misplaced && i == walked.index;
        // The second flag is dropped for the misplaced block alone, leaving its checksum as the
        // thing checked. The first failing block ends the loop, which is what makes the lowest
        // index win.
        if (!checker.check(source, table, i, {true, !out_of_order}, fault))
            return fault;
    }
    // All recorded blocks passed, so what remains is the walk's own fault, or an unset one for a
    // sound file.
    return walked;
}

struct Found {
    convert::Fault fault;
    BlockTable table;
    convert::CheckOutcome outcome;
};

// The return value of verify_file is not kept; callers judge by `fault` and `outcome.cancelled`.
Found verified(convert::ByteSource& source, unsigned threads, const std::function<bool(uint64_t)>& progress = nullptr) {
    Found found;
    convert::verify_file(source, threads, {}, progress, nullptr, found.table, found.fault, found.outcome);
    return found;
}

// Puts all five fields of a fault into one string, so a single comparison covers them and a
// failure prints both sides in full.
std::string described(const convert::Fault& fault) {
    return std::to_string(static_cast<int>(fault.result)) + " located " + std::to_string(fault.located) + " block " +
           std::to_string(fault.index) + " offset " + std::to_string(fault.offset) + ": " + fault.reason;
}

// A file large enough for the whole-file check to start helper threads: 40
// G-code blocks of about 48 KB.
test::BuiltFile large_file(std::string& text) { return gcode_file(40, 3000, text); }

} // namespace

TEST(WholeFileCheck, FindsWhatCheckingInFileOrderFinds) {
    std::string text;
    const test::BuiltFile sound = large_file(text);
    // Guards the premise of the test: the file must exceed 1 MiB for the check to use helper
    // threads.
    ASSERT_GT(sound.bytes.size(), size_t{1} << 20);
    // 3 metadata and 40 G-code blocks make 43, so the last index is 42 and the loop in steps of 7
    // visits 0, 7, 14, 21, 28, 35 and 42.
    const size_t blocks = sound.block_offsets.size();
    // (name, the file changed)
    std::vector<std::pair<std::string, Bytes>> cases;
    // Works on a fresh copy each time, so damage from one case never carries into the next.
    const auto flipped = [&](const std::vector<size_t>& at) {
        Bytes changed = sound.bytes;
        for (const size_t offset : at)
            changed[offset] ^= 0x01;
        return changed;
    };
    const auto data_of = [&](size_t block) { return static_cast<size_t>(sound.param_offsets[block]) + 2 + 100; };
    cases.push_back({"sound", sound.bytes});
    cases.push_back({"last block", flipped({data_of(blocks - 1)})});
    cases.push_back({"first G-code block", flipped({data_of(3)})});
    // The order in the list does not matter: block 8 has to be reported, not 30, and in the next
    // case 20, not 21.
    cases.push_back({"two blocks far apart", flipped({data_of(30), data_of(8)})});
    cases.push_back({"neighbours", flipped({data_of(21), data_of(20)})});
    cases.push_back({"every block", [&] {
                         std::vector<size_t> all;
                         for (size_t b = 0; b < blocks; ++b)
                             all.push_back(data_of(b));
                         return flipped(all);
                     }()});
    for (size_t b = 0; b < blocks; b += 7) {
        // Each byte of a block header: type, compression, sizes.
        for (size_t k = 0; k < 10; ++k)
            cases.push_back({"header byte " + std::to_string(k) + " of block " + std::to_string(b),
                             flipped({static_cast<size_t>(sound.block_offsets[b]) + k})});
        // Damages the data of block b and the header of block 41 together. For b up to 35 the walk
        // can meet the bad header while b is still unchecked, yet the fault of b comes first in
        // file order and must win.
        cases.push_back({"block " + std::to_string(b) + " and a bad header after it",
                         flipped({data_of(b), static_cast<size_t>(sound.block_offsets[blocks - 2])})});
    }
    for (const size_t cut : {size_t{3}, size_t{10}, size_t{12}, sound.bytes.size() / 2, sound.bytes.size() - 1}) {
        Bytes changed(sound.bytes.begin(), sound.bytes.begin() + static_cast<long>(cut));
        cases.push_back({"cut to " + std::to_string(cut) + " bytes", changed});
    }
    Bytes longer = sound.bytes;
    longer.insert(longer.end(), 20, 0);
    cases.push_back({"trailing bytes", longer});
    // A G-code block between two metadata blocks, with a good and a bad checksum.
    Bytes swapped = sound.bytes;
    // Moves block 3 whole in front of blocks 1 and 2, giving the order 0, 3, 1, 2, 4. No byte
    // inside a block changes, so the checksums stay right and only the order is wrong.
    std::rotate(swapped.begin() + sound.block_offsets[1], swapped.begin() + sound.block_offsets[3],
                swapped.begin() + sound.block_offsets[4]);
    cases.push_back({"block out of order", swapped});
    // After the rotation the moved G-code block starts at the old offset of block 1, so this flip
    // lands in it.
    swapped[static_cast<size_t>(sound.block_offsets[1]) + 20] ^= 0x01;
    cases.push_back({"block out of order, its checksum wrong", swapped});

    for (const auto& [name, bytes] : cases) {
        convert::MemorySource source(bytes.data(), bytes.size());
        BlockTable table;
        const convert::Fault expected = fault_in_order(source, table);
        for (const unsigned threads : {1u, 3u, 8u}) {
            const Found found = verified(source, threads);
            EXPECT_EQ(described(found.fault), described(expected)) << name << ", " << threads << " threads";
            // Table size and text length are compared only for files without a fault; after a
            // fault the test asks nothing of them.
            if (!expected) {
                EXPECT_EQ(found.table.blocks.size(), table.blocks.size()) << name;
                EXPECT_EQ(found.outcome.text_bytes, text.size()) << name;
            }
        }
    }
}

TEST(WholeFileCheck, ProgressGrowsToTheEndAndACancelStops) {
    std::string text;
    const test::BuiltFile file = large_file(text);
    convert::MemorySource source(file.bytes.data(), file.bytes.size());
    for (const unsigned threads : {1u, 8u}) {
        std::vector<uint64_t> seen;
        const Found found = verified(source, threads, [&](uint64_t done) {
            seen.push_back(done);
            return true;
        });
        EXPECT_FALSE(found.fault) << found.fault.reason;
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), file.bytes.size());
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        // Refuses at the first report. A cancel shows in the outcome alone and must not be passed
        // off as a fault of the file.
        const Found cancelled = verified(source, threads, [](uint64_t) { return false; });
        EXPECT_TRUE(cancelled.outcome.cancelled);
        EXPECT_FALSE(cancelled.fault);
    }
}

TEST(WholeFileCheck, WorksAloneWhenNoThreadStarts) {
    std::string text;
    test::BuiltFile file = large_file(text);
    file.bytes[static_cast<size_t>(file.param_offsets[25]) + 9] ^= 0x01;
    convert::MemorySource source(file.bytes.data(), file.bytes.size());
    convert::testing::refuse_threads_after(2);
    const Found found = verified(source, 8);
    // Resets the hook before anything is judged, so the limit does not reach the tests that
    // follow.
    convert::testing::refuse_threads_after(-1);
    EXPECT_EQ(found.fault.result, core::EResult::InvalidChecksum);
    EXPECT_EQ(found.fault.index, 25u);
}

TEST(WholeFileCheck, MeatPackLengthsComeRightOnThreadsAtOnce) {
    std::string text;
    for (int line = 0; line < 20000; ++line)
        text += (line % 7 == 0 ? "; note " : "G1 X") + std::to_string(line % 250) + ".25 Y" +
                std::to_string(line % 97) + " E0.5\n";
    std::vector<uint8_t> payload;
    meatpack::MeatPackEncoder encoder(meatpack::MeatPackEncoder::OmitWhitespace);
    encoder.initialize(payload);
    ASSERT_TRUE(encoder.encode_text(text, payload));
    encoder.finalize(payload);
    std::string decoded;
    // The reference is the length of the decoded text, not of `text`, since the encoder runs with
    // OmitWhitespace and the two may differ.
    meatpack::MeatPackDecoder::decode(payload, decoded);
    // Sized before the threads start: each adds to its own element, so no lock is needed, and the
    // values are read only after the joins.
    std::vector<size_t> counted(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < counted.size(); ++t)
        threads.emplace_back([&, t] {
            // Pieces of different sizes on each thread, so that the rows are met in another order.
            meatpack::MeatPackDecoder::State state;
            // Sizes run from 1000 bytes on thread 0 to 22000 on thread 7. The cuts fall anywhere
            // in the packed data, so each thread keeps one State across its pieces, and the last
            // piece is shortened to what is left.
            const size_t piece = 1000 + 3000 * t;
            for (size_t at = 0; at < payload.size(); at += piece)
                counted[t] += meatpack::MeatPackDecoder::piece_length(payload.data() + at,
                                                                      std::min(piece, payload.size() - at), state);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const size_t length : counted)
        EXPECT_EQ(length, decoded.size());
}

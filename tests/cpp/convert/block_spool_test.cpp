// BlockSpool: the held blocks reach the output as the binarizer would have
// written them one by one, in the order held, whether they stayed in memory,
// went to the temporary file or some of each; memory stops at the bound.
#include "convert/block_spool.hpp"

#include "binarize/gcode_block.hpp"
#include "support/temp_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using zantic::binarize::GCodeBlock;
using zantic::binarize::detail::PackedBlock;
using zantic::core::EResult;

// Blocks of different sizes and contents, packed as the conversion packs them.
std::vector<PackedBlock> packed_blocks() {
    std::vector<PackedBlock> blocks;
    for (int i = 0; i < 12; ++i) {
        GCodeBlock block;
        for (int line = 0; line < 50 * (i + 1); ++line)
            block.raw_data += "G1 X" + std::to_string(i * 1000 + line) + " Y" + std::to_string(line % 7) + "\n";
        PackedBlock packed;
        EXPECT_EQ(block.pack(zantic::core::ECompressionType::Deflate, zantic::core::EChecksumType::CRC32, packed),
                  EResult::Success);
        blocks.push_back(std::move(packed));
    }
    return blocks;
}

TEST(BlockSpool, WritesTheHeldBlocksInOrderWhereverTheyWereKept) {
    zantic::test::TempFile direct;
    uint64_t stored = 0;
    for (const PackedBlock& packed : packed_blocks()) {
        ASSERT_EQ(GCodeBlock::write_packed(direct.get(), packed), EResult::Success);
        stored += packed.stored.size();
    }
    const std::string expected = zantic::test::contents(direct.get());

    // Everything in memory, nothing, and the first blocks only.
    for (const uint64_t limit : {std::numeric_limits<uint64_t>::max(), uint64_t{0}, stored / 3}) {
        zantic::convert::BlockSpool spool(limit);
        EXPECT_TRUE(spool.empty());
        for (PackedBlock& packed : packed_blocks()) {
            ASSERT_EQ(spool.hold(std::move(packed)), EResult::Success);
            EXPECT_LE(spool.memory_bytes(), limit);
        }
        EXPECT_FALSE(spool.empty());
        zantic::test::TempFile out;
        ASSERT_EQ(spool.write_to(*out.get()), EResult::Success);
        EXPECT_TRUE(zantic::test::contents(out.get()) == expected) << limit;
        EXPECT_TRUE(spool.empty());
        EXPECT_EQ(spool.memory_bytes(), 0u);
    }
}

} // namespace

// StagedOutput: the stream receives exactly the bytes written, in order, in
// pieces of at least the stage's capacity (but the last), and a failed
// handover is reported by that call and every later one.
#include "convert/staged_output.hpp"

#include "support/temp_file.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zc = zantic::convert;

namespace {

// Bytes that differ from their neighbours, so a piece out of place shows.
std::string pattern(size_t size, size_t start) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((start + i) * 131 % 251);
    return bytes;
}

TEST(StagedOutput, EmptyStageHandsNothingOver) {
    auto out = zantic::test::file_with("");
    zc::StagedOutput output(*out, 8);
    EXPECT_TRUE(output.write(""));
    EXPECT_TRUE(output.flush());
    EXPECT_TRUE(output.flush());
    EXPECT_EQ(zantic::test::contents(out.get()), "");
}

TEST(StagedOutput, FailedWriteIsReportedAndEndsTheOutput) {
    // A read-only stream fails the first handover. The call that makes it
    // (a flush, a write filling the stage, a write passing a large span on)
    // is the first to return false, and every later call does too.
    struct Case {
        const char* what;
        std::vector<size_t> pieces; // written through an 8-byte stage, then a flush
        size_t failing_call;        // index into the writes, or pieces.size() for the flush
    };
    const std::vector<Case> cases = {
        {"flush of gathered bytes", {3, 4}, 2},
        {"write filling the stage", {5, 3, 1}, 1},
        {"large span passed on", {9, 1}, 0},
    };
    for (const auto& c : cases) {
        zantic::test::ReadOnlyFile file;
        ASSERT_NE(file.get(), nullptr);
        zc::StagedOutput output(*file.get(), 8);
        for (size_t i = 0; i <= c.pieces.size(); ++i) {
            const bool ok = i < c.pieces.size() ? output.write(pattern(c.pieces[i], 0)) : output.flush();
            EXPECT_EQ(ok, i < c.failing_call) << c.what << ", call " << i;
        }
        EXPECT_FALSE(output.write("x")) << c.what;
        EXPECT_FALSE(output.flush()) << c.what;
    }
}

TEST(StagedOutput, StreamWithItsErrorIndicatorSetFailsTheFlush) {
    zantic::test::ReadOnlyFile file;
    ASSERT_NE(file.get(), nullptr);
    ASSERT_EQ(std::fwrite("x", 1, 1, file.get()), 0u); // sets the indicator
    zc::StagedOutput output(*file.get(), 8);
    EXPECT_FALSE(output.flush());
}

} // namespace

#ifdef __GLIBC__
namespace {

using zantic::test::FillingDevice;

TEST(StagedOutput, BytesArriveInOrderInPiecesOfAtLeastTheCapacity) {
    // Piece sizes written, as multiples of the capacity c plus an offset, so
    // that every case runs at each capacity: spans ending just before, at and
    // after the stage's end, spans of c or more arriving with the stage empty
    // (passed on) or partly filled (gathered), and many small pieces.
    struct Piece {
        size_t stages;
        long offset;
    };
    const std::vector<std::vector<Piece>> sequences = {
        {},
        {{0, 0}},
        {{0, 1}},
        {{1, -1}},
        {{1, 0}},
        {{1, 1}},
        {{1, -1}, {0, 1}},
        {{1, -1}, {0, 2}},
        {{0, 1}, {1, 0}},
        {{0, 1}, {1, -1}, {0, 5}},
        {{2, 3}, {0, 1}, {2, 0}},
        {{1, 0}, {1, 0}, {0, 0}, {1, 0}},
        {{0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}},
    };
    for (const size_t capacity : {1, 2, 7, 64}) {
        for (size_t s = 0; s < sequences.size(); ++s) {
            FillingDevice sink;
            FILE* file = sink.get();
            ASSERT_NE(file, nullptr);
            std::string expected;
            {
                zc::StagedOutput output(*file, capacity);
                for (const Piece& piece : sequences[s]) {
                    const long size = static_cast<long>(piece.stages * capacity) + piece.offset;
                    if (size < 0)
                        continue;
                    const std::string bytes = pattern(static_cast<size_t>(size), expected.size());
                    expected += bytes;
                    EXPECT_TRUE(output.write(bytes));
                }
                EXPECT_TRUE(output.flush());
            }
            sink.close();
            EXPECT_TRUE(sink.bytes() == expected) << "capacity " << capacity << " sequence " << s;
            for (size_t i = 0; i + 1 < sink.pieces().size(); ++i)
                EXPECT_GE(sink.pieces()[i], capacity) << "capacity " << capacity << " sequence " << s << " piece " << i;
        }
    }
}

TEST(StagedOutput, TextMadeInPlaceArrivesInOrderBesideWrittenText) {
    // Pieces made in the stage (room for `asked` bytes, `size` of them
    // committed) between written ones, on an 8-byte stage: the stream gets
    // every byte in order, and room beyond the capacity is refused.
    struct Step {
        bool in_place;
        size_t size;
        size_t asked; // in place: the room asked for
    };
    const std::vector<std::vector<Step>> sequences = {
        {{true, 3, 3}, {true, 5, 5}, {true, 1, 8}},
        {{false, 5, 0}, {true, 2, 4}, {false, 9, 0}, {true, 0, 8}, {true, 8, 8}},
        {{true, 3, 7}, {false, 2, 0}, {true, 6, 6}, {false, 1, 0}},
        {{false, 7, 0}, {true, 1, 1}, {true, 4, 5}},
    };
    for (size_t s = 0; s < sequences.size(); ++s) {
        FillingDevice sink;
        FILE* file = sink.get();
        ASSERT_NE(file, nullptr);
        std::string expected;
        {
            zc::StagedOutput output(*file, 8);
            EXPECT_EQ(output.room(9), nullptr);
            for (const Step& step : sequences[s]) {
                const std::string bytes = pattern(step.size, expected.size());
                expected += bytes;
                if (!step.in_place) {
                    EXPECT_TRUE(output.write(bytes));
                    continue;
                }
                char* room = output.room(step.asked);
                ASSERT_NE(room, nullptr) << "sequence " << s;
                std::memset(room, '?', step.asked); // all of the room may be written
                std::memcpy(room, bytes.data(), bytes.size());
                EXPECT_TRUE(output.commit(step.size));
            }
            EXPECT_TRUE(output.flush());
        }
        sink.close();
        EXPECT_TRUE(sink.bytes() == expected) << "sequence " << s;
    }
}

TEST(StagedOutput, NoRoomAfterAFailedHandover) {
    zantic::test::ReadOnlyFile file;
    ASSERT_NE(file.get(), nullptr);
    zc::StagedOutput output(*file.get(), 8);
    char* room = output.room(6);
    ASSERT_NE(room, nullptr);
    std::memcpy(room, "G1 X1\n", 6);
    EXPECT_TRUE(output.commit(6));
    EXPECT_EQ(output.room(4), nullptr); // needs a handover, which fails
    EXPECT_EQ(output.room(1), nullptr);
    EXPECT_FALSE(output.commit(0));
}

TEST(StagedOutput, StreamFailingMidwayKeepsWholePiecesOfThePrefix) {
    // The sink takes 20 bytes; written in 3-byte pieces through an 8-byte
    // stage it receives two stages (16 bytes), then refuses the third.
    FillingDevice sink(20);
    FILE* file = sink.get();
    ASSERT_NE(file, nullptr);
    std::string all;
    bool ok = true;
    size_t accepted = 0;
    {
        zc::StagedOutput output(*file, 8);
        for (int i = 0; i < 12; ++i) {
            const std::string bytes = pattern(3, all.size());
            all += bytes;
            if ((ok = output.write(bytes)))
                ++accepted;
        }
        EXPECT_FALSE(ok);
        EXPECT_FALSE(output.flush());
    }
    sink.close();
    EXPECT_EQ(accepted, 7u); // the 8th piece fills the third stage, whose handover fails
    EXPECT_EQ(sink.bytes(), all.substr(0, 16));
}

} // namespace
#endif

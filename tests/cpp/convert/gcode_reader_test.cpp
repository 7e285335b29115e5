#include "convert/gcode_reader.hpp"

#include "support/random.hpp"
#include "support/temp_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using zantic::convert::GCodeReader;
using zantic::test::file_with;

namespace {

constexpr size_t CHUNK = zantic::convert::CHUNK_SIZE;

// All lines of `f`, read from its current position.
std::vector<std::string> read_all(FILE* f, bool* ok = nullptr) {
    std::vector<std::string> lines;
    GCodeReader reader(*f);
    const bool result =
        reader.read_lines([&](GCodeReader&, const GCodeReader::GCodeLine& line) { lines.push_back(line.text()); });
    EXPECT_FALSE(reader.is_reading());
    if (ok != nullptr)
        *ok = result;
    return lines;
}

std::vector<std::string> read_bytes(const std::string& bytes) {
    auto f = file_with(bytes);
    bool ok = false;
    auto lines = read_all(f.get(), &ok);
    EXPECT_TRUE(ok);
    return lines;
}

// All lines of `bytes` from `offset` on, read at offsets through the file's
// descriptor; the stream's own position must stay where it was.
std::vector<std::string> read_at_offsets(const std::string& bytes, uint64_t offset) {
    std::vector<std::string> lines;
    auto f = file_with(bytes);
    const int descriptor = zantic::platform::positional_descriptor(*f);
    if (descriptor < 0) {
        ADD_FAILURE() << "a temporary file can be read at offsets";
        return lines;
    }
    std::fseek(f.get(), 3, SEEK_SET);
    GCodeReader reader(descriptor, offset, bytes.size() - offset);
    EXPECT_TRUE(
        reader.read_lines([&](GCodeReader&, const GCodeReader::GCodeLine& line) { lines.push_back(line.text()); }));
    EXPECT_EQ(std::ftell(f.get()), 3);
    return lines;
}

// All lines of `bytes` from `offset` on, read in place from memory of
// exactly their size (a sanitizer build sees any read past it), twice: the
// second pass after restart_at gives the same lines.
std::vector<std::string> read_in_memory(const std::string& bytes, uint64_t offset) {
    std::vector<std::string> lines;
    const auto memory = std::make_unique<char[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), memory.get());
    GCodeReader reader(zantic::platform::PositionalSource::of_memory(memory.get(), bytes.size()), offset,
                       bytes.size() - offset);
    const auto collect = [&](GCodeReader&, const GCodeReader::GCodeLine& line) { lines.push_back(line.text()); };
    EXPECT_TRUE(reader.read_lines(collect));
    const std::vector<std::string> first = std::move(lines);
    lines.clear();
    EXPECT_TRUE(reader.restart_at(offset));
    EXPECT_TRUE(reader.read_lines(collect));
    EXPECT_EQ(lines, first) << "the second pass";
    return lines;
}

struct LineCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineEnds : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineEnds, CutsTheBytesIntoTheseLines) { EXPECT_EQ(read_bytes(GetParam().input), GetParam().lines); }

INSTANTIATE_TEST_SUITE_P(Reader, LineEnds,
                         ::testing::Values(LineCase{"EmptyFileNoCallback", "", {}},
                                           LineCase{"LastLineWithoutLineEnd", "G28\nG1 X1", {"G28", "G1 X1"}},
                                           LineCase{"FinalLfAddsNoEmptyLine", "G28\n", {"G28"}},
                                           LineCase{"CrLfIsOneLineEnd", "A\r\nB\r\n", {"A", "B"}},
                                           LineCase{"LoneCrEndsALine", "A\rB", {"A", "B"}},
                                           LineCase{"LfLfGivesEmptyLine", "A\n\nB", {"A", "", "B"}},
                                           LineCase{"LfCrGivesEmptyLine", "A\n\rB", {"A", "", "B"}},
                                           LineCase{"CrCrLfGivesEmptyLine", "A\r\r\nB", {"A", "", "B"}},
                                           LineCase{"OnlyLineEnds", "\n\r\n\r", {"", "", ""}},
                                           LineCase{"LeadingBlanksKept", "   G28\n\tM84 \n", {"   G28", "\tM84 "}},
                                           LineCase{
                                               "NulCutsTheLine", std::string("G1 X1\0junk\nG2\n", 14), {"G1 X1", "G2"}},
                                           LineCase{"NulAtStartGivesEmptyLine", std::string("\0x\nB", 4), {"", "B"}},
                                           LineCase{"MixedEndsAndNuls",
                                                    std::string("A\nB\rC\r\nD\0x\nE\0\0y\nF\0\rG\n", 21),
                                                    {"A", "B", "C", "D", "E", "F", "G"}},
                                           LineCase{"CrAfterManyLfLines", "a\nb\nc\rd\ne", {"a", "b", "c", "d", "e"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reader, LongLineIsCarriedAcrossChunksWhole) {
    const std::string big(1000000, 'a');
    const auto lines = read_bytes("G28\n" + big + "\nG1 X2");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "G28");
    EXPECT_EQ(lines[1], big);
    EXPECT_EQ(lines[2], "G1 X2");
}

TEST(Reader, LongLastLineWithoutLineEndIsDelivered) {
    const std::string big(CHUNK * 2 + 17, 'b');
    const auto lines = read_bytes(big);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], big);
}

TEST(Reader, NulInsideCarriedPartCutsTheLine) {
    std::string bytes(CHUNK - 3, 'c');
    bytes += std::string("xy\0zzzz\nD", 9); // NUL lands in the second chunk
    const auto lines = read_bytes(bytes);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(CHUNK - 3, 'c') + "xy");
    EXPECT_EQ(lines[1], "D");
}

struct BoundaryCase {
    const char* name;
    std::string tail; // bytes from the last byte of the first chunk on
    std::vector<std::string> after_first;
};

void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class ChunkBoundary : public ::testing::TestWithParam<BoundaryCase> {};

// The first chunk holds CHUNK - 1 bytes of one line and then the first byte of
// `tail`; the rest of `tail` starts the second chunk.
TEST_P(ChunkBoundary, LineEndAcrossTheBoundary) {
    const std::string first(CHUNK - 1, 'a');
    const auto lines = read_bytes(first + GetParam().tail);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], first);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), GetParam().after_first);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ChunkBoundary,
    ::testing::Values(BoundaryCase{"CrThenLfIsOnePair", "\r\nB", {"B"}},
                      BoundaryCase{"CrThenLfAtEndOfFile", "\r\n", {}}, BoundaryCase{"CrThenOtherByte", "\rB", {"B"}},
                      BoundaryCase{"CrThenCr", "\r\rB", {"", "B"}}, BoundaryCase{"CrThenCrLf", "\r\r\nB", {"", "B"}},
                      BoundaryCase{"LfThenLf", "\n\nB", {"", "B"}}, BoundaryCase{"CrAsLastByteOfFile", "\r", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reader, CrLfSplitAtExactChunkEndWithinLaterLines) {
    // Several lines fill the first chunk; the CR is its last byte.
    std::string bytes;
    while (bytes.size() < CHUNK - 10)
        bytes += "G1 X1\n";
    const size_t filled = bytes.size();
    bytes += std::string(CHUNK - 1 - filled, 'z') + "\r\nG2\n";
    const auto lines = read_bytes(bytes);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], std::string(CHUNK - 1 - filled, 'z'));
    EXPECT_EQ(lines.back(), "G2");
    EXPECT_EQ(lines.size(), filled / 6 + 2);
}

TEST(Reader, StopOnThirdLineEndsReading) {
    auto f = file_with("L1\nL2\nL3\nL4\nL5\n");
    GCodeReader reader(*f);
    std::vector<std::string> seen;
    bool reading_inside = false;
    const bool ok = reader.read_lines([&](GCodeReader& r, const GCodeReader::GCodeLine& line) {
        reading_inside = r.is_reading();
        seen.push_back(line.text());
        if (seen.size() == 3)
            r.stop_reading();
    });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(reading_inside);
    EXPECT_FALSE(reader.is_reading());
    EXPECT_EQ(seen, (std::vector<std::string>{"L1", "L2", "L3"}));
}

TEST(Reader, StopWhileCarryingEndsReading) {
    // The stop comes at a line assembled from two chunks.
    std::string bytes(CHUNK - 2, 'a');
    bytes += "bb\nrest\n";
    auto f = file_with(bytes);
    GCodeReader reader(*f);
    int calls = 0;
    EXPECT_TRUE(reader.read_lines([&](GCodeReader& r, const GCodeReader::GCodeLine&) {
        ++calls;
        r.stop_reading();
    }));
    EXPECT_EQ(calls, 1);
}

TEST(Reader, StartsAtCurrentPositionAndRereadsAfterRewind) {
    auto f = file_with("skip\nA\nB\n");
    std::fseek(f.get(), 5, SEEK_SET);
    EXPECT_EQ(read_all(f.get()), (std::vector<std::string>{"A", "B"}));
    std::rewind(f.get());
    EXPECT_EQ(read_all(f.get()), (std::vector<std::string>{"skip", "A", "B"}));
}

TEST(Reader, ReadErrorReturnsFalse) {
    zantic::test::ScratchPath path("reader");
    auto f = path.open_with("G28\nG1\n", "wb"); // reading a write-only stream fails
    ASSERT_TRUE(f);
    bool ok = true;
    const auto lines = read_all(f.get(), &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(lines.empty());
}

// The plain rule, one byte at a time: CR, LF and CR LF end a line, a rest
// without a line end is the last line, every line is cut at its first NUL.
std::vector<std::string> reference_lines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::string line;
    bool open = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(line.substr(0, line.find('\0')));
            line.clear();
            open = false;
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
        } else {
            line.push_back(c);
            open = true;
        }
    }
    if (open)
        lines.push_back(line.substr(0, line.find('\0')));
    return lines;
}

// Random texts of short and long lines with CR, LF and NUL anywhere, also
// around the edges of the scanner's blocks and of the chunks.
TEST(Reader, EqualsThePlainRuleOnRandomText) {
    zantic::test::Rng rng(20261220);
    const char alphabet[] = {'G', '1', ' ', 'X', '\n', '\n', '\n', '\r', '\0', ';'};
    for (const size_t size : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{200}, size_t{5000}, CHUNK - 1,
                              CHUNK + 1, 2 * CHUNK + 77}) {
        for (const size_t spacing : {size_t{1}, size_t{30}, size_t{700}}) {
            std::string bytes(size, 'a');
            for (char& c : bytes) {
                if (rng.below(spacing) == 0)
                    c = alphabet[rng.below(sizeof(alphabet))];
            }
            EXPECT_EQ(read_bytes(bytes), reference_lines(bytes)) << size << " " << spacing;
            const size_t offset = size / 3;
            EXPECT_EQ(read_at_offsets(bytes, offset), reference_lines(bytes.substr(offset))) << size << " " << spacing;
            EXPECT_EQ(read_in_memory(bytes, offset), reference_lines(bytes.substr(offset))) << size << " " << spacing;
        }
    }
}

} // namespace

namespace {

// A consumer that also takes runs of lines, asking for run lengths from a
// repeating pattern; it splits every run back into its lines.
struct RunConsumer {
    std::vector<std::string> lines_seen;
    std::vector<uint64_t> pattern;
    size_t asked{0};
    uint64_t runs{0};

    bool chunk(const char*, size_t) { return true; }
    bool line(std::string_view text) {
        lines_seen.emplace_back(text);
        return true;
    }
    void chunk_end() {}
    uint64_t run_length() { return pattern[asked++ % pattern.size()]; }
    bool lines(std::string_view run, uint64_t count) {
        EXPECT_GE(count, 1u);
        EXPECT_FALSE(run.empty());
        EXPECT_EQ(run.back(), '\n');
        uint64_t split = 0;
        for (size_t start = 0; start < run.size(); ++split) {
            const size_t lf = run.find('\n', start);
            lines_seen.emplace_back(run.substr(start, lf - start));
            start = lf + 1;
        }
        if (count != zantic::convert::ANY_LINES) {
            EXPECT_EQ(split, count);
        }
        ++runs;
        return true;
    }
};

// Random text of `size` bytes: mostly 'a', with bytes of `letters` sprinkled in.
std::string sprinkled(zantic::test::Rng& rng, size_t size, const std::string& letters) {
    std::string bytes(size, 'a');
    for (char& c : bytes) {
        if (rng.below(9) == 0)
            c = letters[rng.below(letters.size())];
    }
    return bytes;
}

// Runs of lines give the lines the plain rule gives, for any run lengths the
// consumer asks for, in chunks with and without CR or NUL.
TEST(Reader, RunsOfLinesEqualThePlainRule) {
    zantic::test::Rng rng(7);
    const std::vector<std::vector<uint64_t>> patterns = {
        {2}, {1, 3, 0, 64, 65, zantic::convert::ANY_LINES}, {zantic::convert::ANY_LINES}, {1000, 2, UINT64_MAX - 1, 7}};
    const std::string lf_only = "G1 X;\n\n";
    const std::vector<std::string> others = {"G1\n\r", std::string("G1\n\0", 4)};
    for (const size_t size : {size_t{70}, size_t{5000}, CHUNK + 3, 3 * CHUNK + 101}) {
        std::vector<std::pair<std::string, bool>> texts; // text, whether runs must be taken
        texts.emplace_back(sprinkled(rng, size, lf_only), true);
        for (const std::string& letters : others) {
            texts.emplace_back(sprinkled(rng, size, letters), false);
            // CR or NUL only in the first chunk: the later ones take runs.
            std::string mixed = sprinkled(rng, std::min(size, CHUNK), letters);
            mixed += sprinkled(rng, size - mixed.size(), lf_only);
            texts.emplace_back(mixed, size > 2 * CHUNK);
        }
        for (const auto& [bytes, takes_runs] : texts) {
            for (const auto& pattern : patterns) {
                auto f = file_with(bytes);
                GCodeReader reader(*f);
                RunConsumer consumer;
                consumer.pattern = pattern;
                EXPECT_TRUE(reader.read_lines_to(consumer));
                EXPECT_EQ(consumer.lines_seen, reference_lines(bytes)) << size << " " << pattern.front();
                if (takes_runs) {
                    EXPECT_GT(consumer.runs, 0u) << size << " " << pattern.front();
                }
            }
        }
    }
}

} // namespace

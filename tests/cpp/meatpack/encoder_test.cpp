// MeatPack encoder: packed forms, line cleaning, signals and the checksum rule.
#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace zantic::meatpack::test {
namespace {

constexpr uint8_t MEATPACK = MeatPackEncoder::OmitWhitespace | MeatPackEncoder::RemoveComments;
constexpr uint8_t MEATPACK_COMMENTS = MeatPackEncoder::OmitWhitespace;

const Bytes ENABLE = {0xFF, 0xFF, 0xFB};
const Bytes NO_SPACES = {0xFF, 0xFF, 0xF7};
const Bytes DISABLE = {0xFF, 0xFF, 0xFA};
const Bytes RESET = {0xFF, 0xFF, 0xF9};

struct LineCase {
    const char* name;
    uint8_t flags;
    std::string line;
    Bytes packed;
};

// Hand-packed single lines: pair forms, cut, trim, G-line detection and case
// folding, odd/even padding, escapes of control bytes.
TEST(MeatPackEncoderLine, PacksSingleLinesToKnownBytes) {
    const LineCase cases[] = {
        {"gline_even_padded", MEATPACK, "G1 X10\n", {0x1D, 0x1E, 0xC0, 0xCC}},
        {"inline_comment_takes_line_end", MEATPACK, "G1 X10 ; move\n", {0x1D, 0x1E, 0xC0}},
        {"non_gline_keeps_spaces_escaped", MEATPACK, "M104 S200\n", {0x1F, 0x4D, 0x40, 0xFF, 0x20, 0x53, 0x02, 0xC0}},
        {"point_and_escape_of_second", MEATPACK, "G0 Z0.2\n", {0x0D, 0x0F, 0x5A, 0x2A, 0xCC}},
        {"carriage_return_escaped", MEATPACK, "G1 X10\r\n", {0x1D, 0x1E, 0xF0, 0x0D, 0xCC}},
        {"zero_byte_escaped", MEATPACK, std::string("A\0B\n", 4), {0xFF, 0x41, 0x00, 0xCF, 0x42}},
        {"lower_case_words_folded", MEATPACK, "G1 x5 e2\n", {0x1D, 0x5E, 0x2B, 0xCC}},
        {"first_g_after_line_number", MEATPACK, "N10 G1 X5\n", {0x1F, 0x4E, 0xD0, 0xE1, 0xC5, 0xCC}},
        {"first_g_anywhere_makes_gline",
         MEATPACK,
         "M117 G1 test\n",
         {0x1F, 0x4D, 0x71, 0x1D, 0xBF, 0x74, 0xFF, 0x73, 0x74, 0xCC}},
        {"lower_case_g_is_not_gline", MEATPACK, "g1 x10\n", {0x1F, 0x67, 0xFF, 0x20, 0x78, 0x01, 0xCC}},
        {"leading_blanks_trimmed", MEATPACK, " \t G1 X10\n", {0x1D, 0x1E, 0xC0, 0xCC}},
        {"blank_before_line_end_stays", MEATPACK, "M105 \n", {0x1F, 0x4D, 0x50, 0xCF, 0x20}},
        {"tab_inside_gline_kept", MEATPACK, "G1\tX10\n", {0x1D, 0xEF, 0x09, 0x01, 0xCC}},
        {"last_line_without_line_end", MEATPACK, "M84", {0x8F, 0x4D, 0xC4}},
        {"last_gline_without_line_end", MEATPACK, "G28", {0x2D, 0xC8}},
        {"spaces_packed_without_omit",
         MeatPackEncoder::RemoveComments,
         "M104 S200\n",
         {0x1F, 0x4D, 0x40, 0xFB, 0x53, 0x02, 0xC0}},
        {"e_not_folded_or_packed_without_omit",
         MeatPackEncoder::RemoveComments,
         "G1 e2 E3\n",
         {0x1D, 0x2F, 0x65, 0x3F, 0x45, 0xCC}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode_one_line(c.flags, c.line), c.packed) << c.name;
}

// Lines that must add nothing at all, not even an EnablePacking signal.
TEST(MeatPackEncoderLine, SkippedLinesAppendNothing) {
    const struct {
        const char* name;
        uint8_t flags;
        std::string line;
    } cases[] = {
        {"empty", MEATPACK, ""},
        {"one_byte_last_line", MEATPACK, "M"},
        {"blank_line", MEATPACK, "\n"},
        {"carriage_return_first", MEATPACK, "\r\n"},
        {"carriage_return_before_text", MEATPACK, "\rG1 X1\n"},
        {"comment_removed", MEATPACK, ";LAYER:1\n"},
        {"indented_comment_with_comments_kept", MEATPACK_COMMENTS, "   ; indented\n"},
        {"indented_comment_removed", MEATPACK, "\t; indented\n"},
        {"blanks_only_last_line", MEATPACK, "  \t"},
        {"blanks_then_line_end", MEATPACK, " \n"},
        {"blanks_then_crlf", MEATPACK, " \r\n"},
        {"tab_then_crlf_comments_kept", MEATPACK_COMMENTS, "\t\r\n"},
        {"blanks_then_carriage_return_before_text", MEATPACK, "  \rG1 X1\n"},
        {"blanks_then_carriage_return_last_line", MEATPACK, " \r"},
    };
    for (const auto& c : cases) {
        MeatPackEncoder enc(c.flags);
        Bytes out;
        enc.initialize(out);
        enc.encode_line(c.line, out); // still in packed mode, nothing to say
        enc.encode_line(";raw\n", out);
        const size_t after_comment = out.size();
        enc.encode_line(c.line, out); // after a raw comment: no EnablePacking either
        EXPECT_EQ(out.size(), after_comment) << c.name;
        EXPECT_EQ(encode_one_line(c.flags, c.line), Bytes{}) << c.name;
    }
}

// The stream cannot carry 0xFF: a line that would put one into it is
// refused and leaves the output and the packing state as they were; a 0xFF
// inside a comment that is cut off never reaches the stream.
TEST(MeatPackEncoderLine, RefusesLinesThatWouldCarry0xFF) {
    const struct {
        const char* name;
        uint8_t flags;
        std::string line;
        bool accepted;
    } cases[] = {
        {"packed_line", MEATPACK, "M117 \xFF\xFF\x41\x42\n", false}, // M117, FF FF, "AB"
        {"gline_first_of_pair", MEATPACK, "G1 X\xFF\n", false},
        {"last_line_without_line_end", MEATPACK_COMMENTS, "M1\xFF", false},
        {"kept_comment", MEATPACK_COMMENTS, ";\xFF\xFF\xFB\n", false},
        {"dropped_comment", MEATPACK, ";\xFF\xFF\xFB\n", true},
        {"cut_inline_comment", MEATPACK_COMMENTS, "G1 X1 ; \xFF\n", true},
        {"indented_comment", MEATPACK_COMMENTS, "  ;\xFF\n", true},
    };
    for (const auto& c : cases) {
        MeatPackEncoder enc(c.flags);
        Bytes out;
        enc.initialize(out);
        enc.encode_line(";raw\n", out); // packing off when comments are kept
        const Bytes before = out;
        EXPECT_EQ(enc.encode_line(c.line, out), c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(out, before) << c.name;
        }
        // The state is untouched too: the next line packs as it would have.
        enc.encode_line("G28\n", out);
        EXPECT_EQ(Bytes(out.end() - 3, out.end()), (Bytes{0x2D, 0xC8, 0xCC})) << c.name;
        ReferenceEncoder reference(c.flags);
        Bytes expected;
        reference.initialize(expected);
        reference.encode_line(";raw\n", expected);
        EXPECT_EQ(reference.encode_line(c.line, expected), c.accepted) << c.name;
        reference.encode_line("G28\n", expected);
        EXPECT_EQ(out, expected) << c.name;
    }
}

struct BlockCase {
    const char* name;
    uint8_t flags;
    std::string text;
    Bytes stream;
};

TEST(MeatPackEncoderBlock, WholeStreamsCarryTheRightSignals) {
    const BlockCase cases[] = {
        {"empty_meatpack", MEATPACK, "", concat({ENABLE, NO_SPACES, RESET})},
        {"empty_meatpack_comments", MEATPACK_COMMENTS, "", concat({ENABLE, NO_SPACES})},
        {"empty_plain_flags", 0, "", ENABLE},
        {"comment_and_move", MEATPACK, "G28 ; home\nG1 X10.5 Y20 E1.2 F1200\n",
         concat({ENABLE,
                 NO_SPACES,
                 {0x2D, 0xC8, 0x1D, 0x1E, 0xA0, 0xF5, 0x59, 0x02, 0x1B, 0x2A, 0x1F, 0x46, 0x02, 0xC0, 0xCC},
                 RESET})},
        {"kept_comment_then_packed", MEATPACK_COMMENTS, ";FLAVOR\nG28\n",
         concat({ENABLE, NO_SPACES, DISABLE, bytes_of(";FLAVOR\n"), ENABLE, {0x2D, 0xC8, 0xCC}})},
        {"comment_dropped", MEATPACK, ";FLAVOR\nG28\n", concat({ENABLE, NO_SPACES, {0x2D, 0xC8, 0xCC}, RESET})},
        {"consecutive_comments_one_disable", MEATPACK_COMMENTS, ";a\n;b\nG28\n;c",
         concat(
             {ENABLE, NO_SPACES, DISABLE, bytes_of(";a\n;b\n"), ENABLE, {0x2D, 0xC8, 0xCC}, DISABLE, bytes_of(";c")})},
        {"skipped_line_between_comments_no_signal", MEATPACK_COMMENTS, ";a\n\n;b\n",
         concat({ENABLE, NO_SPACES, DISABLE, bytes_of(";a\n;b\n")})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode_block(c.flags, c.text), c.stream) << c.name;
}

// finalize with RemoveComments leaves packing off, so a further packed line
// must announce itself again.
TEST(MeatPackEncoderBlock, FinalizeResetRequiresNewEnable) {
    MeatPackEncoder enc(MEATPACK);
    Bytes out;
    enc.initialize(out);
    enc.finalize(out);
    enc.encode_line("G28\n", out);
    EXPECT_EQ(out, concat({ENABLE, NO_SPACES, RESET, ENABLE, {0x2D, 0xC8, 0xCC}}));
}

// Output is only ever appended to.
TEST(MeatPackEncoderBlock, AppendsAfterExistingBytes) {
    MeatPackEncoder enc(MEATPACK_COMMENTS);
    Bytes out = {0x01, 0x02};
    enc.initialize(out);
    enc.encode_line("G28\n", out);
    enc.finalize(out);
    EXPECT_EQ(out, concat({{0x01, 0x02}, ENABLE, NO_SPACES, {0x2D, 0xC8, 0xCC}}));
}

// A G-line with '*' keeps the command before the first '*', drops the old
// checksum and anything after it, and gets '*' plus the decimal XOR of the
// command bytes, then one line end.
TEST(MeatPackEncoderChecksum, ReplacesOldChecksumWithXorOfCommand) {
    const struct {
        const char* name;
        std::string line;
        std::string normalised;
    } cases[] = {
        // N1G1X5: 4E^31^47^31^58^35 = 0x64
        {"three_digits", "N1 G1 X5*12\n", "N1G1X5*100\n"},
        {"space_before_star_and_comment", "N1 G1 X5 *12 ; c\n", "N1G1X5*100\n"},
        {"only_first_star_counts", "N1 G1 X5*12*34\r\n", "N1G1X5*100\n"},
        {"empty_old_checksum_folded_case", "G1 x5*\n", "G1X5*27\n"},
        {"last_line_without_line_end", "G1*", "G1*118\n"},
        {"line_end_before_star_stripped", "G1\n*5", "G1*118\n"},
        {"one_digit", "G1 E1*9\n", "G1E1*2\n"},
        {"zero", "G0 G0*77\n", "G0G0*0\n"},
    };
    const ReferenceEncoder reference(MeatPackEncoder::OmitWhitespace);
    for (const auto& c : cases)
        EXPECT_EQ(encode_one_line(MEATPACK, c.line), reference.pack(c.normalised)) << c.name;

    // Not a G-line: the text, '*' included, is packed as it is.
    EXPECT_EQ(encode_one_line(MEATPACK, "M105*12\n"), reference.pack("M105*12\n"));
}

// The normalised checksum survives a decode unchanged apart from the spaces
// the decoder restores in front of parameter letters.
TEST(MeatPackEncoderChecksum, DecodesToCommandWithFreshChecksum) {
    EXPECT_EQ(decode_bytes(encode_block(MEATPACK, "G1 X5 E2*99\n")), "G1 X5 E2*108\n");
}

} // namespace
} // namespace zantic::meatpack::test

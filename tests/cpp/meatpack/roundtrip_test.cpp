// MeatPack encoder against the step-by-step reference on random and
// G-code-like lines, and encode -> decode round trips.
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zantic::meatpack::test {
namespace {

constexpr uint8_t MEATPACK = MeatPackEncoder::OmitWhitespace | MeatPackEncoder::RemoveComments;
constexpr uint8_t MEATPACK_COMMENTS = MeatPackEncoder::OmitWhitespace;

// Random lines over the bytes that steer the rules: G/g, x, e, ';', '*',
// blanks, CR, LF, digits, zero and high bytes.
std::string random_line(Rng& rng) {
    static const std::string alphabet =
        std::string("GGGgXxEe;* \t\r\n0123456789.MNSYZFT", 33) + std::string("\0\x80\xFF", 3);
    std::uniform_int_distribution<size_t> length(0, 24);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string line;
    const size_t n = length(rng);
    for (size_t i = 0; i < n; ++i)
        line += alphabet[pick(rng)];
    if (rng() % 4 != 0)
        line += '\n';
    return line;
}

// A G-code-like line as a slicer writes it, and the text the decoder should
// give back for it (empty when the line leaves nothing). `keep_comments`
// tells whether whole-line comments survive.
struct GeneratedLine {
    std::string line;
    std::string decoded;
};

std::string number(Rng& rng) {
    std::string s;
    if (rng() % 5 == 0)
        s += '-';
    s += std::to_string(rng() % 300);
    if (rng() % 2)
        s += "." + std::to_string(rng() % 1000);
    return s;
}

GeneratedLine gcode_line(Rng& rng, bool keep_comments) {
    const char* comment = rng() % 4 == 0 ? " ; note" : "";
    switch (rng() % 8) {
    case 0: { // whole-line comment
        std::string line = ";TYPE:" + std::to_string(rng() % 100) + " Perimeter\n";
        return {line, keep_comments ? line : ""};
    }
    case 1: // blank or indented comment: both vanish
        return {rng() % 2 ? "\n" : "  ; indented\n", ""};
    case 2: { // non-G command keeps its spaces
        std::string body = "M" + std::to_string(rng() % 300) + " S" + number(rng);
        return {body + comment + "\n", body + "\n"};
    }
    default: { // G-line, possibly untidy: lower-case x/e, doubled or missing spaces
        static const char letters[] = {'X', 'Y', 'Z', 'E', 'F', 'I', 'J'};
        std::string body = "G" + std::to_string(rng() % 4);
        std::string line = (rng() % 6 == 0 ? "  " : "") + body;
        for (unsigned p = 0, n = rng() % 5; p < n; ++p) {
            const char letter = letters[rng() % 7];
            const std::string value = number(rng);
            body += std::string(" ") + letter + value;
            const bool lower = (letter == 'X' || letter == 'E') && rng() % 3 == 0;
            const char* gap = rng() % 5 == 0 ? "" : (rng() % 5 == 0 ? "  " : " ");
            line += gap + std::string(1, lower ? static_cast<char>(letter + 32) : letter) + value;
        }
        const bool crlf = *comment == '\0' && rng() % 6 == 0;
        line += comment;
        line += crlf ? "\r\n" : "\n";
        return {line, body + (crlf ? "\r\n" : "\n")};
    }
    }
}

TEST(MeatPackEncoderReference, RandomLinesMatchStepByStepRule) {
    Rng rng(12345);
    for (int block = 0; block < 3000; ++block) {
        const uint8_t flags = static_cast<uint8_t>(block % 4);
        std::vector<std::string> lines;
        for (unsigned i = 0, n = rng() % 8; i < n; ++i)
            lines.push_back(rng() % 5 == 0 ? ";c" + random_line(rng) : random_line(rng));
        MeatPackEncoder enc(flags);
        Bytes out;
        enc.initialize(out);
        for (const auto& line : lines)
            enc.encode_line(line, out);
        enc.finalize(out);
        ASSERT_EQ(out, reference_block(flags, lines)) << "block " << block;
    }
}

// encode_text over a whole text equals encode_line over its lines, and both
// equal the reference, for lines that start like sliced G-lines ('G' and a
// digit, the encoder's one-pass path) followed by random bytes, and for
// fully random lines.
TEST(MeatPackEncoderReference, WholeTextsMatchLineByLineAndStepByStepRule) {
    Rng rng(31337);
    for (int block = 0; block < 3000; ++block) {
        const uint8_t flags = static_cast<uint8_t>(block % 4);
        std::vector<std::string> lines;
        std::string text;
        for (unsigned i = 0, n = rng() % 8; i < n; ++i) {
            std::string line = random_line(rng);
            if (rng() % 3 != 0)
                line = "G" + std::to_string(rng() % 10) + line;
            // Every line but the last ends with its line end, as in a text.
            line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
            if (i + 1 < n || rng() % 2)
                line += '\n';
            lines.push_back(line);
            text += line;
        }
        ReferenceEncoder reference(flags);
        Bytes expected;
        reference.initialize(expected);
        bool accepted = true;
        for (const auto& line : lines)
            accepted = reference.encode_line(line, expected) && accepted;

        MeatPackEncoder by_line(flags);
        Bytes out;
        by_line.initialize(out);
        for (const auto& line : lines)
            by_line.encode_line(line, out);
        ASSERT_EQ(out, expected) << "block " << block;

        MeatPackEncoder whole(flags);
        Bytes text_out = {0x42};
        whole.initialize(text_out);
        const Bytes opened = text_out;
        ASSERT_EQ(whole.encode_text(text, text_out), accepted) << "block " << block;
        if (accepted) {
            ASSERT_EQ(Bytes(text_out.begin() + 1, text_out.end()), expected) << "block " << block;
        } else {
            ASSERT_EQ(text_out, opened) << "block " << block; // nothing appended
        }
    }
}

// Long lines, as G-lines and not, cross the 16-byte steps of the wide scan
// and packing many times, with escapes, spaces and stop characters at every
// offset; each text is checked through encode_text and encode_line.
TEST(MeatPackEncoderReference, LongLinesMatchStepByStepRule) {
    Rng rng(4711);
    for (int block = 0; block < 1500; ++block) {
        const uint8_t flags = static_cast<uint8_t>(block % 4);
        std::vector<std::string> lines;
        std::string text;
        for (unsigned i = 0, n = 1 + rng() % 4; i < n; ++i) {
            std::string line = block % 3 ? "G" + std::to_string(rng() % 10) : "";
            for (unsigned piece = 0, pieces = 1 + rng() % 6; piece < pieces; ++piece)
                line += random_line(rng);
            line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
            if (i + 1 < n || rng() % 2)
                line += '\n';
            lines.push_back(line);
            text += line;
        }
        ReferenceEncoder reference(flags);
        Bytes expected;
        reference.initialize(expected);
        bool accepted = true;
        for (const auto& line : lines)
            accepted = reference.encode_line(line, expected) && accepted;
        MeatPackEncoder by_line(flags);
        Bytes out;
        by_line.initialize(out);
        for (const auto& line : lines)
            by_line.encode_line(line, out);
        ASSERT_EQ(out, expected) << "block " << block;
        if (accepted) {
            MeatPackEncoder whole(flags);
            Bytes text_out;
            whole.initialize(text_out);
            ASSERT_TRUE(whole.encode_text(text, text_out)) << "block " << block;
            ASSERT_EQ(text_out, expected) << "block " << block;
        }
    }
}

// A refused text leaves the packing state as it was: the stream goes on as
// if the text had not been given.
TEST(MeatPackEncoderBlock, RefusedTextLeavesStateAsItWas) {
    MeatPackEncoder enc(MEATPACK_COMMENTS);
    Bytes out;
    enc.initialize(out);
    ASSERT_FALSE(enc.encode_text(";kept\nG1 X\xFF\n", out));
    ASSERT_TRUE(enc.encode_text("G28\n", out));
    EXPECT_EQ(out, encode_block(MEATPACK_COMMENTS, "G28\n"));
}

// Whole texts of thousands of G-lines, long enough that the encoder packs
// them in several goes, with one kind of line every few lines, so that lines
// of each kind fall where one go ends and the next begins; each text is
// checked against the reference line by line. The last cases put a line
// longer than one go and a refused line in the middle of such a text.
TEST(MeatPackEncoderReference, LongTextsOfEachLineKindMatchStepByStepRule) {
    struct KindCase {
        const char* name;
        std::string line;
    };
    const std::string very_long = "G1 X1" + std::string(20000, '1') + " Y2.5\tE3 ; long\n";
    const KindCase cases[] = {
        {"plain", "G1 X12.5 Y7 E0.25\n"},
        {"inline_comment", "G1 X12.5 Y7 ; perimeter\n"},
        {"tabs_before_comment", "G1 X12.5\t\t;c\n"},
        {"checksum", "G1 X12.5 Y7*99\n"},
        {"checksum_then_comment", "G1 X1*5 ; c\n"},
        {"carriage_return", "G1 X12.5 Y7\r\n"},
        {"escapes_and_lower_case", "G1 x12 y-7 e.5 F1200 Z0.3\n"},
        {"long_words", "G1 X123456789012345678901234567890 Y1\n"},
        {"kept_comment", ";TYPE:External perimeter\n"},
        {"non_gline", "M204 S800\n"},
        {"blank_and_indented", "\n  G1 X1\n"},
        {"longer_than_one_go", very_long},
        {"refused_signal_byte", "G1 X1\xFF\n"},
    };
    Rng rng(8086);
    for (const auto& c : cases) {
        for (const uint8_t flags : {MEATPACK, MEATPACK_COMMENTS, uint8_t{0}}) {
            std::string text;
            const unsigned every = 2 + static_cast<unsigned>(rng() % 5);
            for (unsigned i = 0; i < 3000; ++i) {
                std::string line = "G1 X" + number(rng) + " Y" + number(rng) + " E" + number(rng) + "\n";
                if (i % every == 0 && (c.line.size() < 1000 || i == 1500))
                    line = c.line;
                text += line;
            }
            const std::vector<std::string> lines = split_lines(text);
            ReferenceEncoder reference(flags);
            Bytes expected{0x42};
            reference.initialize(expected);
            bool accepted = true;
            for (const auto& line : lines)
                accepted = reference.encode_line(line, expected) && accepted;

            MeatPackEncoder whole(flags);
            Bytes out{0x42};
            whole.initialize(out);
            const Bytes opened = out;
            ASSERT_EQ(whole.encode_text(text, out), accepted) << c.name;
            ASSERT_EQ(out, accepted ? expected : opened) << c.name << " flags " << int{flags};
        }
    }
}

TEST(MeatPackEncoderReference, GCodeLikeLinesMatchStepByStepRule) {
    Rng rng(777);
    for (const uint8_t flags : {MEATPACK, MEATPACK_COMMENTS}) {
        std::vector<std::string> lines;
        for (int i = 0; i < 4000; ++i)
            lines.push_back(gcode_line(rng, true).line);
        EXPECT_EQ(encode_block(flags,
                               [&] {
                                   std::string all;
                                   for (const auto& l : lines)
                                       all += l;
                                   return all;
                               }()),
                  reference_block(flags, lines));
    }
}

// Whole blocks of G-code-like text come back with comments handled per
// encoding, G-line words upper-cased and separated by single spaces.
TEST(MeatPackRoundTrip, GCodeLikeTextDecodesToTidiedText) {
    Rng rng(4242);
    for (int block = 0; block < 200; ++block) {
        const bool keep = block % 2 == 1;
        std::string text;
        std::string expected;
        GeneratedLine g;
        for (int i = 0; i < 50; ++i) {
            g = gcode_line(rng, keep);
            text += g.line;
            expected += g.decoded;
        }
        // Some blocks end in a command without its line end; the encoder
        // adds one.
        if (block % 4 < 2 && g.line[0] != ';' && !g.decoded.empty())
            text.pop_back();
        const Bytes packed = encode_block(keep ? MEATPACK_COMMENTS : MEATPACK, text);
        ASSERT_EQ(decode_bytes(packed), expected) << "block " << block;
    }
}

// Every byte value but 0xFF travels in any position of a pair, next to
// itself and next to packable characters, in packed lines and in kept
// comments. (';' and LF are the cut and the line end, so they are left out
// of the packed line; 'G' would make it a G-line, whose spaces move.)
TEST(MeatPackRoundTrip, EveryByteButSignalByteSurvives) {
    for (int b = 0; b < 0xFF; ++b) {
        const std::string c(1, static_cast<char>(b));
        if (c != ";" && c != "\n" && c != "G") {
            const std::string line = "M117 " + c + "A" + c + c + "1" + c + "\n";
            EXPECT_EQ(decode_bytes(encode_block(MEATPACK, line)), line) << "byte " << b;
        }
        if (c != "\n") {
            const std::string comment = ";" + c + c + "\n";
            EXPECT_EQ(decode_bytes(encode_block(MEATPACK_COMMENTS, comment + "G28\n")), comment + "G28\n")
                << "byte " << b;
        }
    }
}

// Once through the coder, text is stable: packing the decoded text and
// decoding it again gives the same text (no 0xFF, which is refused).
TEST(MeatPackRoundTrip, DecodedTextIsAFixedPoint) {
    Rng rng(2718);
    for (int block = 0; block < 3000; ++block) {
        const uint8_t flags = block % 2 ? MEATPACK : MEATPACK_COMMENTS;
        std::string text;
        for (unsigned i = 0, n = rng() % 6; i < n; ++i)
            text += rng() % 5 == 0 ? ";" + random_line(rng) : random_line(rng);
        std::replace(text.begin(), text.end(), '\xFF', 'Y');
        const std::string once = decode_bytes(encode_block(flags, text));
        ASSERT_EQ(decode_bytes(encode_block(flags, once)), once) << "block " << block;
    }
}

// Random bytes (no 0xFF, which the stream cannot carry) survive as far as the
// rules allow: decoding the packed form equals decoding, unpacked, the text
// the reference cleans each line to (and kept comments as they are).
TEST(MeatPackRoundTrip, RandomLinesDecodeLikeTheirCleanedText) {
    Rng rng(99);
    for (int block = 0; block < 2000; ++block) {
        const uint8_t flags = block % 2 ? MEATPACK : MEATPACK_COMMENTS;
        const ReferenceEncoder reference(flags);
        std::string text;
        std::string cleaned;
        for (unsigned i = 0, n = rng() % 6; i < n; ++i) {
            std::string line = rng() % 5 == 0 ? ";" + random_line(rng) : random_line(rng);
            std::replace(line.begin(), line.end(), '\xFF', 'Y');
            // One line end, at the end, as the lines of a text have.
            line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
            line += '\n';
            text += line;
            std::string clean;
            if (line[0] == ';' && flags == MEATPACK_COMMENTS)
                cleaned += line;
            else if (reference.clean_line(line, clean))
                cleaned += clean;
        }
        ASSERT_EQ(decode_bytes(encode_block(flags, text)), decode_bytes(bytes_of(cleaned))) << "block " << block;
    }
}

} // namespace
} // namespace zantic::meatpack::test

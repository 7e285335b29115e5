// MeatPack decoder: signals, escapes, deferred characters, space restoring
// and line-end merging.
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zantic::meatpack::test {
namespace {

struct DecodeCase {
    const char* name;
    Bytes payload;
    std::string text;
};

TEST(MeatPackDecoder, DecodesStreamsToKnownText) {
    const DecodeCase cases[] = {
        {"empty", {}, ""},
        {"plain_text_line_ends_merged", bytes_of("A\n\nB"), "A\nB"},
        {"line_end_at_start_written", bytes_of("\n\nA"), "\nA"},
        {"spaces_already_there", bytes_of("G1 X5 Y2"), "G1 X5 Y2"},
        {"missing_spaces_restored", bytes_of("G1X5 Y2"), "G1 X5 Y2"},
        {"non_gline_untouched", bytes_of("M104S200\nN10G1X5\n"), "M104S200\nN10G1X5\n"},
        {"second_g_gets_space", bytes_of("G28G29"), "G28 G29"},
        {"g_line_state_ends_at_line_end", bytes_of("G1X1\nM1X1\nG2X1"), "G1 X1\nM1X1\nG2 X1"},
        {"lower_case_letters_not_spaced", bytes_of("G1x5y2"), "G1x5y2"},
        {"code_11_is_space_by_default", {0xFF, 0xFF, 0xFB, 0xBD, 0xB1, 0xC0}, "G 1 0\n"},
        {"code_11_is_e_without_spaces", {0xFF, 0xFF, 0xFB, 0xFF, 0xFF, 0xF7, 0xBD, 0xB1, 0xC0}, "G E1 E0\n"},
        {"disable_no_spaces", {0xFF, 0xFF, 0xFB, 0xFF, 0xFF, 0xF7, 0xB1, 0xFF, 0xFF, 0xF6, 0xB1}, "1E1 "},
        {"worked_example",
         {0xFF, 0xFF, 0xFB, 0xFF, 0xFF, 0xF7, 0x2D, 0xC8, 0x1D, 0x1E, 0xA0, 0xF5,
          0x59, 0x02, 0x1B, 0x2A, 0x1F, 0x46, 0x02, 0xC0, 0xCC, 0xFF, 0xFF, 0xF9},
         "G28\nG1 X10.5 Y20 E1.2 F1200\n"},
        {"kept_comment_raw",
         concat({{0xFF, 0xFF, 0xFB, 0xFF, 0xFF, 0xF7, 0xFF, 0xFF, 0xFA},
                 bytes_of(";FLAVOR\n"),
                 {0xFF, 0xFF, 0xFB, 0x2D, 0xC8, 0xCC}}),
         ";FLAVOR\nG28\n"},
        {"reset_all_ends_packing", {0xFF, 0xFF, 0xFB, 0x21, 0xFF, 0xFF, 0xF9, 0x21}, "12!"},
        {"plain_pair_ending_in_space_then_letter", {0xFF, 0xFF, 0xFB, 0x1D, 0xB1, 0xBE}, "G11 X "},
        {"escaped_second_char", {0xFF, 0xFF, 0xFB, 0xF5, 0x59}, "5Y"},
        {"escaped_first_char_deferred_second", {0xFF, 0xFF, 0xFB, 0x1F, 0x4D}, "M1"},
        {"both_escaped_zero_byte", {0xFF, 0xFF, 0xFB, 0xFF, 0x41, 0x00, 0xCF, 0x42}, std::string("A\0B\n", 4)},
        {"high_nibble_of_line_end_ignored", {0xFF, 0xFF, 0xFB, 0x1D, 0x5C, 0x21}, "G1\n12"},
        {"unknown_command_skipped", concat({{0xFF, 0xFF, 0x00}, bytes_of("AB")}), "AB"},
        {"single_ff_is_data_when_unpacked",
         {0xFF, 0x41},
         "\xFF"
         "A"},
        {"trailing_single_ff_dropped", {0x41, 0xFF}, "A"},
        {"deferred_char_at_end_dropped", {0xFF, 0xFF, 0xFB, 0x1F}, ""},
        {"pending_whole_bytes_at_end_dropped", {0xFF, 0xFF, 0xFB, 0xF1}, "1"},
        // Four 0xFF bytes are two signal starts: the next byte is the command.
        {"ff_run_even", {0xFF, 0xFF, 0xFF, 0xFF, 0xFB, 0x21}, "12"},
        // An odd run leaves one 0xFF behind the command; it then counts as a
        // data byte, here the both-escaped pair form.
        {"ff_run_odd", {0xFF, 0xFF, 0xFF, 0xFB, 0x41, 0x42}, "AB"},
        // A signal right where a whole byte is expected: the whole byte stays
        // pending through packing off and on.
        {"whole_byte_pending_across_signal",
         concat({{0xFF, 0xFF, 0xFB, 0xF5, 0xFF, 0xFF, 0xFA}, bytes_of("A"), {0xFF, 0xFF, 0xFB, 0x42, 0x21}}), "5AB12"},
        // A lone 0xFF as the whole byte of an escaped first character.
        {"ff_as_whole_byte_before_deferred",
         {0xFF, 0xFF, 0xFB, 0x4F, 0xFF, 0x41},
         "\xFF"
         "414"},
        // Escaped letters in a G-line get their spaces; the deferred second
        // character too.
        {"escaped_letters_in_gline", {0xFF, 0xFF, 0xFB, 0x1D, 0xEF, 0x59, 0xF5, 0x46}, "G1 Y X5 F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_bytes(c.payload), c.text) << c.name;
        EXPECT_EQ(decode_into_bytes(c.payload), c.text) << c.name;
    }
}

// Decoded text is appended; the line-start and space tests look only at this
// call's output, not at what the string held before.
TEST(MeatPackDecoder, AppendsAndIgnoresEarlierText) {
    std::string text = "ab";
    MeatPackDecoder::decode(bytes_of("G1X5"), text);
    EXPECT_EQ(text, "abG1 X5");

    text = "x\n";
    MeatPackDecoder::decode(bytes_of("\nA"), text);
    EXPECT_EQ(text, "x\n\nA");

    text = "keep";
    MeatPackDecoder::decode(nullptr, 0, text);
    EXPECT_EQ(text, "keep");
}

// Restored spaces can make the text more than twice the payload: the output
// must grow instead of overrunning.
TEST(MeatPackDecoder, OutputGrowsPastTwiceThePayload) {
    Bytes payload = {0xFF, 0xFF, 0xFB, 0x1D};
    std::string expected = "G1";
    for (int i = 0; i < 50000; ++i) {
        payload.push_back(0xEE); // "XX", each gets a space
        expected += " X X";
    }
    EXPECT_EQ(decode_bytes(payload), expected);
}

// Random streams rich in signal bytes, escapes and line ends decode exactly
// as the rules do when followed one byte at a time.
TEST(MeatPackDecoder, RandomStreamsMatchByteByByteRule) {
    static const uint8_t special[] = {0xFF, 0xFF, 0xFB, 0xFA, 0xF9, 0xF7, 0xF6, 0xF0, 0x0F, 0xCC, 0x0C, 0xD1,
                                      0xE1, 0xB1, 0x1B, 0xBB, '\n', 'G',  'X',  ' ',  'E',  'Y',  '1'};
    Rng rng(2024);
    for (int round = 0; round < 3000; ++round) {
        Bytes payload;
        if (round % 3 != 0) // most streams start in packed mode
            payload = {0xFF, 0xFF, 0xFB};
        for (unsigned i = 0, n = rng() % 64; i < n; ++i)
            payload.push_back(rng() % 2 ? special[rng() % sizeof special] : static_cast<uint8_t>(rng()));
        const std::string expected = reference_decode(payload);
        ASSERT_EQ(decode_bytes(payload), expected) << "round " << round;
        ASSERT_EQ(decode_into_bytes(payload), expected) << "round " << round;
    }
}

// A long stream of random runs of every kind of byte: space-restoring runs
// (the most output per payload byte), plain digit pairs, escapes, signals and
// unpacked text; every third one mostly space-restoring runs.
Bytes mixed_stream(Rng& rng, int round) {
    static const uint8_t special[] = {0xFF, 0xFF, 0xFB, 0xFA, 0xF7, 0xF6, 0xEF, 0xFE,
                                      0xF5, 0x5F, 0xCC, 0x0C, 0x1D, 0xEE, 'Y',  'X'};
    Bytes payload = round % 2 ? Bytes{0xFF, 0xFF, 0xFB, 0xFF, 0xFF, 0xF7} : Bytes{0xFF, 0xFF, 0xFB};
    const size_t target = 1000 + rng() % 40000;
    while (payload.size() < target) {
        const unsigned run = 1 + rng() % 300;
        // Every third stream is mostly space-restoring runs, so that the
        // output outgrows its first room.
        switch (round % 3 == 0 && rng() % 5 != 0 ? 0 : rng() % 6) {
        case 0: // a G-line of "X X X ...": four bytes out per byte in
            payload.push_back(0x1D);
            payload.insert(payload.end(), run, 0xEE);
            break;
        case 1: // digits and points
            for (unsigned k = 0; k < run; ++k)
                payload.push_back(static_cast<uint8_t>((rng() % 11) | (rng() % 11) << 4));
            break;
        case 2: // escaped letters, both forms
            for (unsigned k = 0; k < run; ++k) {
                payload.push_back(rng() % 2 ? 0xEF : 0xF1);
                payload.push_back(static_cast<uint8_t>('A' + rng() % 26));
            }
            break;
        case 3: // line ends and line starts
            for (unsigned k = 0; k < run; ++k)
                payload.push_back(rng() % 2 ? 0xCC : (rng() % 2 ? 0x1D : 0xC1));
            break;
        case 4: // signals and other bytes that steer the state
            for (unsigned k = 0; k < run; ++k)
                payload.push_back(special[rng() % sizeof special]);
            break;
        default: // anything
            for (unsigned k = 0; k < run; ++k)
                payload.push_back(static_cast<uint8_t>(rng()));
            break;
        }
    }
    return payload;
}

// Long streams cross the decoder's internal chunks and output growth at every
// kind of byte: runs that restore a space per character (the most output per
// payload byte), plain digit pairs, escapes, signals and unpacked text, in
// random mixtures. Each must decode as the byte-by-byte rule does, also when
// appended behind earlier text.
TEST(MeatPackDecoder, LongStreamsMatchByteByByteRuleAcrossChunks) {
    Rng rng(77);
    for (int round = 0; round < 60; ++round) {
        const Bytes payload = mixed_stream(rng, round);
        const std::string expected = reference_decode(payload);
        ASSERT_EQ(decode_bytes(payload), expected) << "round " << round;
        ASSERT_EQ(decode_into_bytes(payload), expected) << "round " << round;
        std::string appended = "prefix\n";
        MeatPackDecoder::decode(payload, appended);
        ASSERT_EQ(appended, "prefix\n" + expected) << "round " << round;
    }
}

// G-code as the block writer packs it, with and without no-spaces mode.
Bytes packed_gcode(Rng& rng, uint8_t flags) {
    std::string text;
    for (int line = 0; line < 4000; ++line) {
        switch (rng() % 6) {
        case 0:
            text += "; a comment\n";
            break;
        case 1:
            text += "M204 S" + std::to_string(rng() % 5000) + "\n";
            break;
        default:
            text += "G1 X" + std::to_string(rng() % 200) + "." + std::to_string(rng() % 1000) + " Y" +
                    std::to_string(rng() % 200) + ".5 E0." + std::to_string(rng() % 100) + " F" +
                    std::to_string(rng() % 9000) + "\n";
        }
    }
    return encode_block(flags, text);
}

std::string fields(const MeatPackDecoder::State& s) {
    return std::to_string(s.command_pending) + std::to_string(s.single_ff) + std::to_string(s.no_spaces) +
           std::to_string(s.packing) + " writer " + std::to_string(s.writer_state) + " whole " +
           std::to_string(s.whole_pending) + " deferred " + std::to_string(s.deferred);
}

// The length-only pass gives the length and the state decoding gives, piece
// by piece, for every split of a payload: real G-code (where its side-by-side
// segments start from a good guess) and random streams (where they often do
// not, and signals cut the runs).
TEST(MeatPackDecoder, LengthPassGivesTheDecodedLengthForEverySplit) {
    Rng rng(5);
    std::vector<Bytes> payloads = {packed_gcode(rng, MeatPackEncoder::OmitWhitespace), packed_gcode(rng, 0)};
    for (int round = 0; round < 40; ++round)
        payloads.push_back(mixed_stream(rng, round));
    std::vector<char> text;
    for (size_t n = 0; n < payloads.size(); ++n) {
        const Bytes& payload = payloads[n];
        for (const size_t largest : {payload.size(), size_t{70000}, size_t{3000}, size_t{700}, size_t{5}}) {
            MeatPackDecoder::State decoding, counting;
            size_t decoded = 0, counted = 0;
            for (size_t at = 0; at < payload.size();) {
                const size_t size = std::min<size_t>(payload.size() - at, 1 + rng() % largest);
                text.resize(MeatPackDecoder::max_decoded_size(size));
                decoded += MeatPackDecoder::decode_piece_into(payload.data() + at, size, text.data(), decoding);
                counted += MeatPackDecoder::piece_length(payload.data() + at, size, counting);
                ASSERT_EQ(counted, decoded) << "payload " << n << ", pieces up to " << largest << ", at " << at;
                ASSERT_EQ(fields(counting), fields(decoding)) << "payload " << n << ", at " << at;
                at += size;
            }
        }
    }
}

} // namespace
} // namespace zantic::meatpack::test

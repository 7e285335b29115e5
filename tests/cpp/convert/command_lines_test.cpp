// The line filter of binary to ASCII against the plain rule: every line
// split at LF, dropped when its normalised text is empty, kept with one LF.
// The fast scan only looks at candidate line starts, so the cases put blank
// and near-blank lines at the text's edges and on both sides of every
// 16-byte boundary. test_convert runs once more on the portable scan.
#include "convert/command_lines.hpp"

#include "convert/ascii_conventions.hpp"
#include "support/random.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zc = zantic::convert;

namespace {

std::string plain_rule(const std::string& src) {
    std::string out;
    size_t pos = 0;
    while (pos < src.size()) {
        const size_t lf = src.find('\n', pos);
        const size_t end = lf == std::string::npos ? src.size() : lf;
        const std::string_view line(src.data() + pos, end - pos);
        if (!zc::normalize_line(line).empty())
            out.append(line).push_back('\n');
        pos = end + 1;
    }
    return out;
}

void expect_plain_rule(const std::string& src) {
    std::string scratch = "left over from an earlier block";
    const std::string_view kept = zc::keep_command_lines(src, scratch);
    const std::string expected = plain_rule(src);
    EXPECT_EQ(std::string(kept), expected) << "input: " << testing::PrintToString(src);
    // The text itself is handed back exactly when nothing changes.
    EXPECT_EQ(kept.data() == src.data(), expected == src) << "input: " << testing::PrintToString(src);
}

const std::vector<std::string> TRICKY_TEXTS = {
    "",
    "\n",
    "\n\n\n",
    "G1 X1\n",
    "G1 X1",
    "G1 X1\n\n",
    "\nG1 X1\n",
    " \n",
    "\t\n",
    ";\n",
    "; \t \n",
    ";;\n",        // a second ';' is text
    "; comment\n", // a comment is kept
    " ; \t\n",
    "  G1 X1\n", // a blank start, then a command
    "\tM104 S200\n",
    "\r\n", // CR is not a blank
    " \r\n",
    ";\r\n",
    "G1\n \nG1\n\t\nG1\n;\nG1\n",
    "G1\n\n\n\nG1\n",
    "G1 X1\n ", // a blank last line without LF
    "G1 X1\n;",
    "G1 X1\n; last",
    "G1 X1\nG1 X2", // no final LF on a kept line
    ";",
    " ",
    "G1 X1\n\n",
    "G28\n;TYPE:Perimeter\n;\nG1 X1 Y2\n  ;  \nM82\n",
};

TEST(CommandLines, TrickyTextsFollowThePlainRule) {
    for (const std::string& text : TRICKY_TEXTS)
        expect_plain_rule(text);
}

// Every tricky text after a kept prefix of each length from 0 to 40, so its
// line starts fall at every offset of the 16-byte scan and its end on both
// sides of the wide loop's limit.
TEST(CommandLines, EveryOffsetAroundTheScanWidth) {
    const std::string filler = "G1 X10.5 Y20.25 E0.125 F1800\nM73 P1\nG1 Z0.2\n";
    for (const std::string& text : TRICKY_TEXTS) {
        for (size_t shift = 0; shift <= 40; ++shift) {
            std::string prefix = filler.substr(0, shift);
            if (!prefix.empty())
                prefix.back() = '\n';
            expect_plain_rule(prefix + text);
            expect_plain_rule(prefix + text + filler);
        }
    }
}

// Random texts over the bytes that decide the rule.
TEST(CommandLines, RandomTextsFollowThePlainRule) {
    const std::string alphabet = "G1 ;\t\n\rX\n\n";
    zantic::test::Rng rng(20261220);
    for (int round = 0; round < 3000; ++round) {
        std::string text(rng.below<size_t>(120), ' ');
        for (char& c : text)
            c = alphabet[rng.below(alphabet.size())];
        expect_plain_rule(text);
    }
}

// The stream form, fed `text` split at random points (differently in its two
// passes), with beginnings held up to `limit` bytes.
std::string streamed(const std::string& text, size_t limit, zantic::test::Rng& rng) {
    std::string out;
    auto sink = zantic::binarize::CallSink([&](const char* piece, size_t size) {
        EXPECT_GT(size, 0u);
        out.append(piece, size);
        return true;
    });
    zc::CommandLineStream lines(sink, limit);
    auto pass = [&] {
        for (size_t at = 0; at < text.size();) {
            const size_t piece = std::min(text.size() - at, 1 + rng.below<size_t>(9));
            EXPECT_TRUE(lines.take(text.data() + at, piece));
            at += piece;
        }
        EXPECT_TRUE(lines.finish());
    };
    lines.record();
    pass();
    EXPECT_EQ(out, "") << "the recording pass writes nothing";
    lines.write();
    pass();
    return out;
}

// The stream form gives the bytes of the whole-text filter for every split,
// also for lines whose blank beginnings outgrow what it holds (limits of 1 to
// 4 bytes make most of them do).
TEST(CommandLines, StreamEqualsTheWholeTextFilter) {
    const std::string alphabet = "G1 ;\t\n\rX\n\n    ";
    zantic::test::Rng rng(20270103);
    std::vector<std::string> texts = TRICKY_TEXTS;
    for (int round = 0; round < 2000; ++round) {
        std::string text(rng.below<size_t>(160), ' ');
        for (char& c : text)
            c = alphabet[rng.below(alphabet.size())];
        texts.push_back(text);
    }
    texts.push_back(std::string(300, ' ') + "G1\n" + std::string(300, '\t') + ";" + std::string(300, ' ') + "\nM2");
    for (const std::string& text : texts) {
        std::string scratch;
        const std::string expected(zc::keep_command_lines(text, scratch));
        for (size_t limit : {size_t{1}, size_t{2}, size_t{4}, zc::CommandLineStream::HELD_LINE_LIMIT})
            EXPECT_EQ(streamed(text, limit, rng), expected)
                << "limit " << limit << ", input: " << testing::PrintToString(text);
    }
}

TEST(CommandLines, BlankLineDecidedByItsNormalisedText) {
    struct Case {
        std::string_view line;
        bool blank;
    };
    for (const Case& c : {Case{"", true}, Case{" \t ", true}, Case{";", true}, Case{" ; ", true}, Case{";;", false},
                          Case{"; x", false}, Case{"\r", false}, Case{"G1", false}, Case{" G1", false}}) {
        EXPECT_EQ(zc::is_blank_line(c.line.data(), c.line.data() + c.line.size()), c.blank)
            << testing::PrintToString(std::string(c.line));
    }
}

} // namespace

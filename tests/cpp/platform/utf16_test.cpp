// File-name conversion for the wide-character open: well-formed UTF-8, every
// kind of malformed input, the output size contract and the fixed-buffer rule.
#include "platform/utf16.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zantic::platform::utf8_to_utf16;
using zantic::platform::WideText;

// Converts with a buffer of exactly the size the first call reports.
std::u16string convert(const std::string& text) {
    const size_t needed = utf8_to_utf16(text.c_str(), nullptr, 0);
    // The non-zero filler makes a unit the converter fails to write show up. With the vector's
    // default zeros, the terminator check below would pass even if nothing had been written.
    std::vector<char16_t> out(needed, u'\x7777');
    EXPECT_EQ(utf8_to_utf16(text.c_str(), out.data(), out.size()), needed);
    EXPECT_EQ(out.back(), u'\0');
    // The explicit length keeps a stray zero unit in the middle of the result, so the comparison
    // fails on it instead of stopping there.
    return std::u16string(out.data(), needed - 1);
}

struct Case {
    // Becomes the suffix of the generated test name, so it must be unique within its instantiation
    // and hold only letters, digits and underscores.
    const char* name;
    // Reaches the converter through `c_str()`, so a zero byte inside would end the input early.
    std::string utf8;
    std::u16string utf16;
};

// googletest finds this by argument-dependent lookup and shows the case name in a failure instead
// of a dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Shared by the WellFormed and Malformed instantiations, so both tables run through the same test
// body.
class Utf8ToUtf16 : public ::testing::TestWithParam<Case> {};

TEST_P(Utf8ToUtf16, ConvertsAsExpected) {
    const Case& c = GetParam();
    EXPECT_EQ(convert(c.utf8), c.utf16);
}

// The surrogate pairs follow from the code point: U+1F600 less 0x10000 is 0xF600, whose top ten
// bits 0x3D give 0xD83D and low ten bits 0x200 give 0xDE00. The "mixed" literals are split before
// the "b" because a hex escape would otherwise take that letter as another digit.
INSTANTIATE_TEST_SUITE_P(WellFormed, Utf8ToUtf16,
                         ::testing::Values(Case{"empty", "", u""}, Case{"ascii", "part.gcode", u"part.gcode"},
                                           Case{"two_byte", "caf\xC3\xA9", u"caf\u00E9"},
                                           Case{"cyrillic", "\xD0\xB4\xD0\xB5\xD1\x82\xD0\xB0\xD0\xBB\xD1\x8C",
                                                u"\u0434\u0435\u0442\u0430\u043B\u044C"},
                                           Case{"three_byte", "\xE2\x82\xAC", u"\u20AC"},
                                           Case{"last_bmp_value", "\xEF\xBF\xBF", u"\uFFFF"},
                                           Case{"four_byte_to_surrogate_pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
                                           Case{"first_supplementary_value", "\xF0\x90\x80\x80", u"\xD800\xDC00"},
                                           Case{"highest_code_point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
                                           Case{"mixed",
                                                "a\xF0\x9F\x98\x80"
                                                "b\xC3\xA9",
                                                u"a\xD83D\xDE00"
                                                u"b\u00E9"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each malformed piece becomes exactly one U+FFFD and the text after it is
// still converted.
INSTANTIATE_TEST_SUITE_P(
    Malformed, Utf8ToUtf16,
    ::testing::Values(
        Case{"lone_continuation_byte", "a\x80z", u"a\uFFFDz"}, Case{"invalid_start_byte_ff", "\xFFz", u"\uFFFDz"},
        Case{"invalid_start_byte_f8", "\xF8z", u"\uFFFDz"}, Case{"two_bad_start_bytes", "\x80\xBF", u"\uFFFD\uFFFD"},
        Case{"cut_two_byte_at_end", "a\xC3", u"a\uFFFD"}, Case{"cut_three_byte_at_end", "\xE2\x82", u"\uFFFD"},
        Case{"cut_four_byte_before_ascii", "\xF0\x9F\x98z", u"\uFFFDz"}, Case{"overlong_nul", "\xC0\x80z", u"\uFFFDz"},
        Case{"overlong_two_byte", "\xC1\xBF", u"\uFFFD"}, Case{"overlong_three_byte", "\xE0\x80\xAF", u"\uFFFD"},
        Case{"overlong_four_byte", "\xF0\x8F\xBF\xBF", u"\uFFFD"}, Case{"surrogate_low_end", "\xED\xA0\x80", u"\uFFFD"},
        Case{"surrogate_high_end", "\xED\xBF\xBFz", u"\uFFFDz"},
        Case{"above_max_code_point", "\xF4\x90\x80\x80", u"\uFFFD"},
        Case{"lead_f5_above_max", "\xF5\x80\x80\x80z", u"\uFFFDz"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8ToUtf16Capacity, ReportsFullSizeAndTerminatesWhenBufferIsShort) {
    // "ab" + surrogate pair needs 4 units plus the terminator.
    const char* text = "ab\xF0\x9F\x98\x80";
    // Filled with 'x' so that the zero expected in the last slot must come from the converter.
    // Three slots leave room for two units and the terminator, so the surrogate pair is dropped.
    char16_t out[3] = {u'x', u'x', u'x'};
    EXPECT_EQ(utf8_to_utf16(text, out, 3), 5u);
    EXPECT_EQ(out[0], u'a');
    EXPECT_EQ(out[1], u'b');
    EXPECT_EQ(out[2], u'\0');
}

// With a valid pointer but no capacity, not even the terminator may be stored, while the return
// value still counts three letters and the terminator.
TEST(Utf8ToUtf16Capacity, ZeroCapacityWritesNothing) {
    char16_t guard = u'g';
    EXPECT_EQ(utf8_to_utf16("abc", &guard, 0), 4u);
    EXPECT_EQ(guard, u'g');
}

// Names of up to 255 bytes (modes of up to 15) stay in the fixed buffer; one
// byte more goes to the heap. The content is the same either way.
struct BufferCase {
    const char* name;
    size_t bytes;
    bool on_heap;
};

class NameBuffer : public ::testing::TestWithParam<BufferCase> {};

TEST_P(NameBuffer, FixedUpTo255BytesThenHeap) {
    const BufferCase& c = GetParam();
    const std::string name(c.bytes, 'n');
    // UTF-8 never yields more UTF-16 units than it has bytes, so 255 bytes and a terminator fit
    // 256 units whatever the text is.
    const WideText<256> wide(name.c_str());
    EXPECT_EQ(wide.on_heap(), c.on_heap);
    // Reading up to the first zero unit checks the terminator and the length along with the
    // content.
    EXPECT_EQ(std::u16string(wide.c_str()), std::u16string(c.bytes, u'n'));
}

INSTANTIATE_TEST_SUITE_P(Sizes, NameBuffer,
                         ::testing::Values(BufferCase{"empty", 0, false}, BufferCase{"bytes_255", 255, false},
                                           BufferCase{"bytes_256", 256, true}, BufferCase{"bytes_1000", 1000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModeBuffer, FixedUpTo15BytesThenHeap) {
    const WideText<16> short_mode("rb");
    EXPECT_FALSE(short_mode.on_heap());
    EXPECT_EQ(std::u16string(short_mode.c_str()), u"rb");
    const std::string fifteen(15, 'r');
    EXPECT_FALSE(WideText<16>(fifteen.c_str()).on_heap());
    const std::string sixteen(16, 'r');
    const WideText<16> long_mode(sixteen.c_str());
    EXPECT_TRUE(long_mode.on_heap());
    EXPECT_EQ(std::u16string(long_mode.c_str()), std::u16string(16, u'r'));
}

TEST(NameBufferContent, LongNonAsciiNameOnHeapConvertsFully) {
    // 150 Cyrillic letters: 300 bytes, 150 units.
    std::string name;
    for (int i = 0; i < 150; ++i)
        name += "\xD0\xB6";
    const WideText<256> wide(name.c_str());
    // The 150 units and terminator would fit in 256, yet the heap is expected: the choice goes by
    // the byte count, 300, not by the converted length.
    EXPECT_TRUE(wide.on_heap());
    EXPECT_EQ(std::u16string(wide.c_str()), std::u16string(150, u'\u0436'));
}

TEST(NameBufferContent, FourByteSequencesInFixedBuffer) {
    // 63 emoji: 252 bytes, 126 units; fits the fixed buffer.
    std::string name;
    std::u16string expected;
    // One more round would make 256 bytes and move the name to the heap.
    for (int i = 0; i < 63; ++i) {
        name += "\xF0\x9F\x98\x80";
        expected += u"\xD83D\xDE00";
    }
    const WideText<256> wide(name.c_str());
    EXPECT_FALSE(wide.on_heap());
    EXPECT_EQ(std::u16string(wide.c_str()), expected);
}

} // namespace

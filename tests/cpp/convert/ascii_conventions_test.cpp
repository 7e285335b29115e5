/*
 * Exercises the text rules that the converter relies on: trimming lines, matching "key = value"
 * text, the metadata key table, thumbnail parameters, Base64 and thumbnail section names. Most
 * tests walk a table of inputs and expected results and stream the input into the failure message,
 * so a failing row can be found. Where a function reports success separately from its outputs, the
 * outputs are compared only on success. The key table tests read the rows and the two order lists
 * together, since the lists hold indices into the rows.
 */
#include "convert/ascii_conventions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zc = zantic::convert;

namespace {

// Blanks go first, then a single leading ';', then the blanks behind it. "; ; x" therefore becomes
// "; x" with its second ';' kept, and a ';' after a command is left alone.
TEST(Normalize, TrimsBlanksAndOneComment) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t ", ""},
        {";", ""},
        {" ;  ", ""},
        {";;", ";"},
        {"; ; x", "; x"},
        {"\t; layer_height = 0.2 \t", "layer_height = 0.2"},
        {"G1 X1 ; move", "G1 X1 ; move"},
        {"  G28  ", "G28"},
        {"\r;x", "\r;x"}, // only space and tab are blanks
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(zc::normalize_line(in), out) << '"' << in << '"';
}

// When has is false, value is only a filler and is not compared.
struct KeyCase {
    std::string text;
    std::string key;
    bool has;
    std::string value;
};

// The key has to begin the text, and the value starts after the first '=', so "a = b" keeps its
// own '='.
TEST(ValueOfKey, KeyMustBeFollowedByBlanksAndEquals) {
    const std::vector<KeyCase> cases = {
        {"ironing = 1", "ironing", true, "1"},
        {"ironing=1", "ironing", true, "1"},
        {"ironing \t=\t 1 \t", "ironing", true, "1"},
        {"ironing = a = b", "ironing", true, "a = b"},
        {"ironing =", "ironing", true, ""},
        {"ironing", "ironing", false, ""},
        {"ironing 1", "ironing", false, ""},
        // A longer word is not the key: these lines must not be read as "ironing".
        {"ironing_angle = 45", "ironing", false, ""},
        {"ironingspeed=15", "ironing", false, ""},
        {"quorvane_config = begin", "quorvane_config", true, "begin"},
        {"quorvane_configuration = begin", "quorvane_config", false, ""},
        {"x ironing = 1", "ironing", false, ""},
    };
    for (const auto& c : cases) {
        // No row expects "unset", so a match that forgets to write the value fails, even for
        // "ironing =", which must give an empty one.
        std::string_view value = "unset";
        EXPECT_EQ(zc::value_of_key(c.text, c.key, value), c.has) << c.text;
        if (c.has) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(KeyTable, EveryKeyMatchesOnlyItself) {
    const auto& keys = zc::metadata_keys();
    for (size_t i = 0; i < keys.size(); ++i) {
        // The row number is part of the value: row 3 is looked up as "<name> = v3", so the index
        // and the value must agree.
        const std::string text = std::string(keys[i].name) + " = v" + std::to_string(i);
        std::string_view value;
        EXPECT_EQ(zc::find_metadata_key(text, value), static_cast<int>(i)) << text;
        EXPECT_EQ(value, "v" + std::to_string(i));
    }
    std::string_view value;
    // A miss is -1, which no row index can equal.
    EXPECT_EQ(zc::find_metadata_key("ironing_angle = 45", value), -1);
    EXPECT_EQ(zc::find_metadata_key("G1 X1 Y2", value), -1);
    EXPECT_EQ(zc::find_metadata_key("layer_height 0.2", value), -1);
}

TEST(KeyTable, OrdersCoverEachPositionOnce) {
    const auto& keys = zc::metadata_keys();
    std::set<std::string_view> names;
    size_t both = 0, options = 0;
    // A position of 0 means the key is absent from that order; real positions count from 1. The
    // set drops repeats, so its size counts distinct names, and a key added to the table means
    // updating the totals below.
    for (const auto& key : keys) {
        names.insert(key.name);
        both += key.printer_position != 0 && key.print_position != 0;
        options += key.config_option;
    }
    EXPECT_EQ(names.size(), 27u);
    EXPECT_EQ(both, 7u);
    EXPECT_EQ(options, 13u);

    const auto& printer = zc::printer_key_order();
    // Maps each slot back to its row: printer[0] must index the row whose printer_position is 1.
    // As a row holds one position per order, no row can fill two slots.
    for (size_t pos = 0; pos < printer.size(); ++pos)
        EXPECT_EQ(keys[printer[pos]].printer_position, pos + 1);
    const auto& print = zc::print_key_order();
    for (size_t pos = 0; pos < print.size(); ++pos)
        EXPECT_EQ(keys[print[pos]].print_position, pos + 1);

    EXPECT_EQ(keys[printer.front()].name, "printer_model");
    EXPECT_EQ(keys[printer.back()].name, "objects_info");
    EXPECT_EQ(keys[print.front()].name, "total toolchanges");
    // Index 8 is position 9.
    EXPECT_EQ(keys[print[8]].name, "estimated printing time (normal mode)");
    EXPECT_EQ(keys[print.back()].name, "estimated first layer printing time (silent mode)");
}

// A row is a configuration option exactly when it has no print position and is neither of the two
// names given here.
TEST(KeyTable, ConfigurationFlagOfStatisticsAndMaxLayerZ) {
    for (const auto& key : zc::metadata_keys()) {
        const bool statistics = key.print_position != 0 || key.name == "max_layer_z" || key.name == "objects_info";
        EXPECT_EQ(key.config_option, !statistics) << key.name;
    }
}

// Rows with ok false carry zeros as fillers.
struct ThumbCase {
    std::string text;
    bool ok;
    uint16_t width, height;
    uint64_t length;
};

// Width and height must lie in 1 to 65535 and the length in 1 to UINT64_MAX; one more is rejected,
// not wrapped. Text after the length is ignored, so "12abc" gives 12, but the width must be
// followed directly by a lowercase 'x'.
TEST(ThumbnailParams, ParsesWidthHeightAndLength) {
    const std::vector<ThumbCase> cases = {
        {"16x16 1024", true, 16, 16, 1024},
        {"  300x200 \t 9 ", true, 300, 200, 9},
        {"65535x1 1", true, 65535, 1, 1},
        {"16x16 12abc", true, 16, 16, 12},
        {"16px x 5", false, 0, 0, 0},
        {"16x16 18446744073709551615", true, 16, 16, UINT64_MAX},
        {"16x16 18446744073709551616", false, 0, 0, 0},
        {"65536x1 1", false, 0, 0, 0},
        {"16x0 100", false, 0, 0, 0},
        {"0x16 100", false, 0, 0, 0},
        {"16 100", false, 0, 0, 0},
        {"16x16", false, 0, 0, 0},
        {"16X16 100", false, 0, 0, 0},
        {"x16 100", false, 0, 0, 0},
        {"16x16 0", false, 0, 0, 0},
        {"16x16 abc", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // No accepted row expects 7, so an output left unwritten shows up.
        uint16_t w = 7, h = 7;
        uint64_t len = 7;
        EXPECT_EQ(zc::parse_thumbnail_params(c.text, w, h, len), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(w, c.width) << c.text;
            EXPECT_EQ(h, c.height) << c.text;
            EXPECT_EQ(len, c.length) << c.text;
        }
    }
}

// One leftover byte gives two characters and "==", two give three and "=". The last row passes its
// length explicitly to keep the NUL: bytes ff fe 00 split into the 6-bit values 63, 63, 56 and 0,
// hence "//4A".
TEST(Base64, EncodesWithPadding) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(zc::base64_encode(reinterpret_cast<const uint8_t*>(in.data()), in.size()), out);
        std::vector<uint8_t> back;
        zc::base64_decode(out, back);
        EXPECT_EQ(std::string(back.begin(), back.end()), in);
    }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
    // Steps of 7 run through all three remainders modulo 3, so each padding form occurs. Since 37
    // is odd, 256 consecutive bytes are all different, and the sizes from 259 on contain every
    // byte value.
    for (size_t n = 0; n < 300; n += 7) {
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i)
            data[i] = static_cast<uint8_t>(i * 37 + n);
        const std::string text = zc::base64_encode(data.data(), data.size());
        // Integer division rounds up to whole groups: 7 bytes give 9 / 3 * 4 = 12 characters.
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        std::vector<uint8_t> back{1, 2, 3}; // replaced, not appended to
        zc::base64_decode(text, back);
        EXPECT_EQ(back, data) << n;
    }
}

// What was decoded before the stop is kept. A character carries 6 bits, so a lone final one cannot
// fill a byte.
TEST(Base64, DecodingStopsAtPaddingOrForeignCharacter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Zm9v=Zm9v", "foo"}, // stops at "="
        {"Zm9v Zm9v", "foo"}, // stops at a space
        {"Zm9vY", "foo"},     // single final character gives nothing
        {"Zm9vYg", "foob"},   // two final characters give one byte
        {"Zm9vYmE", "fooba"}, // three give two
        {"*Zm9v", ""},
    };
    for (const auto& [in, out] : cases) {
        std::vector<uint8_t> back;
        zc::base64_decode(in, back);
        EXPECT_EQ(std::string(back.begin(), back.end()), out) << in;
    }
}

TEST(ThumbnailSectionName, PerFormat) {
    EXPECT_EQ(zc::thumbnail_section_name(zantic::core::EThumbnailFormat::PNG), "thumbnail");
    EXPECT_EQ(zc::thumbnail_section_name(zantic::core::EThumbnailFormat::JPG), "thumbnail_JPG");
    EXPECT_EQ(zc::thumbnail_section_name(zantic::core::EThumbnailFormat::QOI), "thumbnail_QOI");
    // The value 3 gives an empty name instead of falling back to PNG's plain "thumbnail".
    EXPECT_EQ(zc::thumbnail_section_name(static_cast<zantic::core::EThumbnailFormat>(3)), "");
}

} // namespace

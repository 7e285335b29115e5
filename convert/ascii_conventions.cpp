// The slicer's comment conventions shared by both conversions: normalising a
// line (blanks and one ";" trimmed), the metadata key table and the order of
// the printer and print metadata, thumbnail section parameters, and base64.
// The key table is part of the output (names and order are written as they
// stand), so it changes only together with the tests' own copy of it.
#include "convert/ascii_conventions.hpp"

namespace zantic::convert {

namespace {

// Turns slicer comment lines into metadata keys and values, and thumbnail bytes into base64 text
// and back. One table drives the metadata side: lookups scan it by name and return an index, while
// each block's writing order is derived from the position columns. A position of 0 keeps a key out
// of that block, so "total toolchanges" appears in the print order only. Compile-time checks tie
// the row order to the ids and keep the positions gapless, so adding or moving a row means
// adjusting the enum, the positions and the counts together.
constexpr std::array<MetadataKey, METADATA_KEY_COUNT> KEYS{{
    {MetadataKeyId::PrinterModel, "printer_model", 1, 0, true},
    {MetadataKeyId::FilamentType, "filament_type", 2, 0, true},
    {MetadataKeyId::FilamentAbrasive, "filament_abrasive", 3, 0, true},
    {MetadataKeyId::NozzleDiameter, "nozzle_diameter", 4, 0, true},
    {MetadataKeyId::NozzleHighFlow, "nozzle_high_flow", 5, 0, true},
    {MetadataKeyId::BedTemperature, "bed_temperature", 6, 0, true},
    {MetadataKeyId::BrimWidth, "brim_width", 7, 0, true},
    {MetadataKeyId::FillDensity, "fill_density", 8, 0, true},
    {MetadataKeyId::LayerHeight, "layer_height", 9, 0, true},
    {MetadataKeyId::Temperature, "temperature", 10, 0, true},
    {MetadataKeyId::Ironing, "ironing", 11, 0, true},
    {MetadataKeyId::SupportMaterial, "support_material", 12, 0, true},
    {MetadataKeyId::MaxLayerZ, "max_layer_z", 13, 0, false},
    {MetadataKeyId::ExtruderColour, "extruder_colour", 14, 0, true},
    {MetadataKeyId::FilamentUsedMm, "filament used [mm]", 15, 2, false},
    {MetadataKeyId::FilamentUsedCm3, "filament used [cm3]", 16, 3, false},
    {MetadataKeyId::FilamentUsedG, "filament used [g]", 17, 4, false},
    {MetadataKeyId::FilamentCost, "filament cost", 18, 5, false},
    {MetadataKeyId::PrintingTimeNormal, "estimated printing time (normal mode)", 19, 9, false},
    {MetadataKeyId::PrintingTimeSilent, "estimated printing time (silent mode)", 20, 10, false},
    {MetadataKeyId::WipeTowerFilamentG, "total filament used for wipe tower [g]", 21, 8, false},
    {MetadataKeyId::ObjectsInfo, "objects_info", 22, 0, false},
    {MetadataKeyId::TotalToolchanges, "total toolchanges", 0, 1, false},
    {MetadataKeyId::TotalFilamentUsedG, "total filament used [g]", 0, 6, false},
    {MetadataKeyId::TotalFilamentCost, "total filament cost", 0, 7, false},
    {MetadataKeyId::FirstLayerTimeNormal, "estimated first layer printing time (normal mode)", 0, 11, false},
    {MetadataKeyId::FirstLayerTimeSilent, "estimated first layer printing time (silent mode)", 0, 12, false},
}};

// Every entry sits at the index of its id.
constexpr bool ids_in_order() {
    // Because row and id agree, the index returned by find_metadata_key can be cast straight to a
    // MetadataKeyId, and an id can index the table.
    for (size_t i = 0; i < KEYS.size(); ++i) {
        if (static_cast<size_t>(KEYS[i].id) != i)
            return false;
    }
    return true;
}
static_assert(ids_in_order(), "the key table follows MetadataKeyId");

// The positions of one block are 1..count, each held by one key.
constexpr bool positions_cover(uint8_t MetadataKey::*position, size_t count) {
    // Exactly one holder per position rules out both gaps and duplicates; order_by relies on this,
    // since a gap would leave a slot at 0 and silently name the first key.
    for (size_t p = 1; p <= count; ++p) {
        size_t holders = 0;
        for (const MetadataKey& key : KEYS)
            holders += (key.*position) == p ? 1 : 0;
        if (holders != 1)
            return false;
    }
    // Catches positions beyond the count, which order_by would otherwise drop without notice.
    // Position 0 passes, as it marks a key absent from the block.
    for (const MetadataKey& key : KEYS) {
        if ((key.*position) > count)
            return false;
    }
    return true;
}
static_assert(positions_cover(&MetadataKey::printer_position, PRINTER_KEY_COUNT), "printer metadata positions");
static_assert(positions_cover(&MetadataKey::print_position, PRINT_KEY_COUNT), "print metadata positions");

// Indices of the keys sorted by one of the two positions.
template <size_t N> std::array<uint8_t, N> order_by(uint8_t MetadataKey::*position) {
    std::array<uint8_t, N> order{};
    for (size_t i = 0; i < KEYS.size(); ++i) {
        const uint8_t pos = KEYS[i].*position;
        if (pos >= 1 && pos <= N)
            order[pos - 1] = static_cast<uint8_t>(i);
    }
    return order;
}

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a base64 character, or -1 outside the alphabet.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The number in the leading decimal digits of `text`; 0 when there is no
// leading digit or the value exceeds `max`.
uint64_t leading_number(std::string_view text, uint64_t max) {
    uint64_t value = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying, so the value can't wrap even when max is UINT64_MAX. With max
        // 65535 and value 6553, digit 5 passes (65530 / 10 = 6553) but digit 6 fails (65529 / 10 =
        // 6552). The subtraction needs max to be at least 9.
        if (value > (max - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

const std::array<MetadataKey, METADATA_KEY_COUNT>& metadata_keys() { return KEYS; }

const std::array<uint8_t, PRINTER_KEY_COUNT>& printer_key_order() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::array<uint8_t, PRINTER_KEY_COUNT> order =
        order_by<PRINTER_KEY_COUNT>(&MetadataKey::printer_position);
    return order;
}

const std::array<uint8_t, PRINT_KEY_COUNT>& print_key_order() {
    static const std::array<uint8_t, PRINT_KEY_COUNT> order = order_by<PRINT_KEY_COUNT>(&MetadataKey::print_position);
    return order;
}

// Only one ";" is removed: ";; x" becomes "; x", which still starts with a semicolon.
std::string_view normalize_line(std::string_view text) {
    text = trim_blanks(text);
    if (!text.empty() && text.front() == ';')
        text = trim_blanks(text.substr(1));
    return text;
}

// Matches the key at the very start of the text, then optional blanks, then "=". Requiring the "="
// there stops a key from matching a longer name that begins with it. An empty value still counts
// as a match, and `value` is left alone on false.
bool value_of_key(std::string_view text, std::string_view key, std::string_view& value) {
    if (text.size() <= key.size() || text.compare(0, key.size(), key) != 0)
        return false;
    size_t i = key.size();
    while (i < text.size() && is_blank(text[i]))
        ++i;
    if (i == text.size() || text[i] != '=')
        return false;
    value = trim_blanks(text.substr(i + 1));
    return true;
}

int find_metadata_key(std::string_view text, std::string_view& value) {
    // Every match needs an "="; most G-code lines have none.
    if (text.find('=') == std::string_view::npos)
        return -1;
    for (size_t i = 0; i < KEYS.size(); ++i) {
        if (value_of_key(text, KEYS[i].name, value))
            return static_cast<int>(i);
    }
    return -1;
}

std::string_view thumbnail_section_name(core::EThumbnailFormat format) {
    switch (format) {
    case core::EThumbnailFormat::PNG:
        return "thumbnail";
    case core::EThumbnailFormat::JPG:
        return "thumbnail_JPG";
    case core::EThumbnailFormat::QOI:
        return "thumbnail_QOI";
    }
    // Reached only for a value outside the three listed formats; the caller then gets an empty
    // name.
    return {};
}

// Reads text shaped like "220x124 5000" as width, height and length. Anything after the leading
// digits of a number is ignored. The outputs stay untouched when the space or the "x" is missing,
// but may already be overwritten when a zero makes the result false.
bool parse_thumbnail_params(std::string_view text, uint16_t& width, uint16_t& height, uint64_t& length) {
    text = trim_blanks(text);
    const size_t space = text.find(' ');
    if (text.empty() || space == std::string_view::npos)
        return false;
    const std::string_view dimensions = trim_blanks(text.substr(0, space));
    const std::string_view length_text = trim_blanks(text.substr(space + 1));
    const size_t x = dimensions.find('x');
    if (x == std::string_view::npos)
        return false;
    // The UINT16_MAX limit makes the narrowing lossless: 65536 comes back as 0 and is rejected
    // below instead of wrapping.
    width = static_cast<uint16_t>(leading_number(dimensions.substr(0, x), UINT16_MAX));
    height = static_cast<uint16_t>(leading_number(dimensions.substr(x + 1), UINT16_MAX));
    length = leading_number(length_text, UINT64_MAX);
    return width != 0 && height != 0 && length != 0;
}

std::string base64_encode(const uint8_t* data, size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t group = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(BASE64_ALPHABET[(group >> 18) & 63]);
        out.push_back(BASE64_ALPHABET[(group >> 12) & 63]);
        out.push_back(BASE64_ALPHABET[(group >> 6) & 63]);
        out.push_back(BASE64_ALPHABET[group & 63]);
    }
    const size_t rest = size - i;
    // One or two leftover bytes are padded with zero bits and "=" to a full group of four: the
    // single byte 0x4D gives "TQ==", and 0x4D 0x61 gives "TWE=".
    if (rest > 0) {
        uint32_t group = uint32_t{data[i]} << 16;
        if (rest == 2)
            group |= uint32_t{data[i + 1]} << 8;
        out.push_back(BASE64_ALPHABET[(group >> 18) & 63]);
        out.push_back(BASE64_ALPHABET[(group >> 12) & 63]);
        out.push_back(rest == 2 ? BASE64_ALPHABET[(group >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Replaces `out` with the bytes decoded up to the first character outside the alphabet. There is
// no error result, so a line break or stray blank simply shortens the output.
void base64_decode(std::string_view text, std::vector<uint8_t>& out) {
    out.clear();
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int count = 0;
    for (const char c : text) {
        const int v = base64_value(c);
        if (v < 0)
            break; // "=" or a character outside the alphabet ends the text
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            // Four characters make 24 bits, and each cast keeps the low eight bits of its shift.
            // Resetting the group afterwards keeps old bits out of the next one.
            out.push_back(static_cast<uint8_t>(group >> 16));
            out.push_back(static_cast<uint8_t>(group >> 8));
            out.push_back(static_cast<uint8_t>(group));
            group = 0;
            count = 0;
        }
    }
    // Two characters hold 12 bits, so one byte remains after dropping 4 padding bits; three hold
    // 18, giving two bytes after dropping 2. A single leftover character has only 6 bits, too few
    // for a byte, and is discarded.
    if (count == 2) {
        out.push_back(static_cast<uint8_t>(group >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<uint8_t>(group >> 10));
        out.push_back(static_cast<uint8_t>(group >> 2));
    }
}

} // namespace zantic::convert

// The stated figures of each producer, by pattern.
//
// PATTERNS holds, for every figure a producer states, the exact text that
// introduces it (compared with case, after the ";" and the blanks that follow
// it), its unit, whether it is per extruder (a list on one line, one line per
// extruder, or an extruder number inside the pattern), which occurrence counts,
// and the values the producer writes when it does not know the figure
// (CuraEngine run from its command line writes ";TIME:6666", ";Filament used:
// 0m" and bounds of +-2^31 um). A pattern belongs to one family, and a family
// is recognised by its producer's own signature (families_of), never by a
// figure's name: "filament used" is a length in mm in Slic3r's
// "; filament used = 2.5mm (0.0cm3)" and metres in Cura's ";Filament used:
// 2.08m", and only the family tells which.
//
// Lines are matched as they come: the first character of the text selects the
// candidate patterns through a bit mask, so a comment costs a table look-up and
// a few prefix comparisons. Values are kept as text (bounded) and read at the
// end, when the families are known. Where several patterns state one figure,
// the first in table order with a usable value wins (Cura's last
// ";TIME_ELAPSED:", written as the engine goes, before its header's ";TIME:").
#include "analyse/producer_figures.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace zantic::analyse {

namespace {

// Per-extruder values beyond this many extruders are not kept.
constexpr size_t MAX_EXTRUDERS = 64;
// Longest value text kept; figures are short numbers.
constexpr size_t MAX_VALUE_TEXT = 256;

enum class Unit : uint8_t {
    Number,           // as written (s, mm, cm3, g, degrees, counts)
    Metres,           // "2.08m": to mm
    CubicMillimetres, // to cm3
    Duration,         // "1h 5m 3s", "1 hours 2 minutes": to s
};

enum class Occurrence : uint8_t {
    First,
    Last,
    EachLine, // one line per extruder, in order
    Indexed,  // the extruder number between prefix and suffix; none for the first ("MATERIAL:", "MATERIAL2:")
    Count,    // the number of lines that start with the pattern (the text is all of it when `whole`)
};

struct Pattern {
    Family family;
    Stated figure;
    std::string_view prefix;
    std::string_view suffix; // Indexed: after the extruder number
    Unit unit;
    Occurrence occurrence;
    char separator;                     // between per-extruder values on one line; 0 for one value
    int first_index;                    // Indexed: the number of the first extruder
    bool header_entry;                  // matched against "key: value" header entries, not lines
    std::array<double, 2> placeholders; // NaN for none
};

constexpr double NONE = std::numeric_limits<double>::quiet_NaN();
constexpr std::array<double, 2> NO_PLACEHOLDER{NONE, NONE};

// Cura's command line writes its bounds as +-2147483.648 mm, printed "%g".
constexpr std::array<double, 2> CURA_BOUNDS{-2147483.648, -2.14748e+06};
constexpr std::array<double, 2> CURA_UNKNOWN{6666, NONE};
constexpr std::array<double, 2> ZERO{0, NONE};

// clang-format off
constexpr std::array<Pattern, 32> PATTERNS{{
    {Family::Cura, Stated::PrintTime, "TIME_ELAPSED:", "", Unit::Number, Occurrence::Last, 0, 0, false, NO_PLACEHOLDER},
    {Family::Cura, Stated::PrintTime, "TIME:", "", Unit::Number, Occurrence::First, 0, 0, false, CURA_UNKNOWN},
    {Family::Cura, Stated::FilamentLength, "Filament used:", "", Unit::Metres, Occurrence::First, ',', 0, false, ZERO},
    {Family::Cura, Stated::LayerHeight, "Layer height:", "", Unit::Number, Occurrence::First, 0, 0, false, NO_PLACEHOLDER},
    {Family::Cura, Stated::MaxZ, "MAXZ:", "", Unit::Number, Occurrence::First, 0, 0, false, CURA_BOUNDS},
    {Family::Cura, Stated::LayerCount, "LAYER_COUNT:", "", Unit::Number, Occurrence::First, 0, 0, false, NO_PLACEHOLDER},
    {Family::UltiGCode, Stated::FilamentVolume, "MATERIAL", ":", Unit::CubicMillimetres, Occurrence::Indexed, 0, 1, false, CURA_UNKNOWN},
    {Family::Griffin, Stated::PrintTime, "PRINT.TIME:", "", Unit::Number, Occurrence::First, 0, 0, false, CURA_UNKNOWN},
    {Family::Griffin, Stated::FilamentVolume, "EXTRUDER_TRAIN.", ".MATERIAL.VOLUME_USED:", Unit::CubicMillimetres, Occurrence::Indexed, 0, 0, false, CURA_UNKNOWN},
    {Family::Griffin, Stated::FilamentDiameter, "EXTRUDER_TRAIN.", ".MATERIAL.DIAMETER:", Unit::Number, Occurrence::Indexed, 0, 0, false, NO_PLACEHOLDER},
    {Family::Griffin, Stated::NozzleTemperature, "EXTRUDER_TRAIN.", ".INITIAL_TEMPERATURE:", Unit::Number, Occurrence::Indexed, 0, 0, false, NO_PLACEHOLDER},
    {Family::Griffin, Stated::BedTemperature, "BUILD_PLATE.INITIAL_TEMPERATURE:", "", Unit::Number, Occurrence::First, 0, 0, false, NO_PLACEHOLDER},
    {Family::Griffin, Stated::MaxZ, "PRINT.SIZE.MAX.Z:", "", Unit::Number, Occurrence::First, 0, 0, false, CURA_BOUNDS},
    {Family::Slic3r, Stated::FilamentLength, "filament used =", "", Unit::Number, Occurrence::EachLine, 0, 0, false, NO_PLACEHOLDER},
    {Family::HeaderBlock, Stated::PrintTime, "total estimated time", "", Unit::Duration, Occurrence::First, 0, 0, true, NO_PLACEHOLDER},
    {Family::HeaderBlock, Stated::FilamentLength, "total filament length [mm]", "", Unit::Number, Occurrence::First, ',', 0, true, NO_PLACEHOLDER},
    {Family::HeaderBlock, Stated::FilamentVolume, "total filament volume [cm^3]", "", Unit::Number, Occurrence::First, ',', 0, true, NO_PLACEHOLDER},
    {Family::HeaderBlock, Stated::FilamentWeight, "total filament weight [g]", "", Unit::Number, Occurrence::First, ',', 0, true, NO_PLACEHOLDER},
    {Family::HeaderBlock, Stated::LayerCount, "total layer number", "", Unit::Number, Occurrence::First, 0, 0, true, NO_PLACEHOLDER},
    {Family::HeaderBlock, Stated::MaxZ, "max_z_height", "", Unit::Number, Occurrence::First, 0, 0, true, NO_PLACEHOLDER},
    {Family::Simplify3D, Stated::PrintTime, "Build time:", "", Unit::Duration, Occurrence::First, 0, 0, false, NO_PLACEHOLDER},
    {Family::Simplify3D, Stated::FilamentLength, "Filament length:", "", Unit::Number, Occurrence::First, 0, 0, false, NO_PLACEHOLDER},
    {Family::Simplify3D, Stated::FilamentWeight, "Plastic weight:", "", Unit::Number, Occurrence::First, 0, 0, false, NO_PLACEHOLDER},
    {Family::Simplify3D, Stated::FilamentDiameter, "filamentDiameters,", "", Unit::Number, Occurrence::First, '|', 0, false, NO_PLACEHOLDER},
    {Family::IdeaMaker, Stated::PrintTime, "Print Time:", "", Unit::Number, Occurrence::First, 0, 0, false, NO_PLACEHOLDER},
    {Family::IdeaMaker, Stated::FilamentLength, "Material#", " Used:", Unit::Number, Occurrence::Indexed, 0, 1, false, NO_PLACEHOLDER},
    {Family::IdeaMaker, Stated::FilamentDiameter, "Filament Diameter#", ":", Unit::Number, Occurrence::Indexed, 0, 1, false, NO_PLACEHOLDER},
    {Family::IdeaMaker, Stated::LayerCount, "Layer Count:", "", Unit::Number, Occurrence::First, 0, 0, false, NO_PLACEHOLDER},
    {Family::Cura, Stated::LayerMarkers, "LAYER:", "", Unit::Number, Occurrence::Count, 0, 0, false, NO_PLACEHOLDER},
    {Family::IdeaMaker, Stated::LayerMarkers, "LAYER:", "", Unit::Number, Occurrence::Count, 0, 0, false, NO_PLACEHOLDER},
    {Family::Slic3r, Stated::LayerMarkers, "LAYER_CHANGE", "", Unit::Number, Occurrence::Count, 0, 0, false, NO_PLACEHOLDER},
    {Family::HeaderBlock, Stated::LayerMarkers, "LAYER_CHANGE", "", Unit::Number, Occurrence::Count, 0, 0, false, NO_PLACEHOLDER},
}};
// clang-format on

static_assert(PATTERNS.size() <= 64, "one bit per pattern in the first-character masks");

constexpr std::string_view FLAVOR = "FLAVOR:";

using core::is_blank;

// The leading number of `text` (blanks before it allowed); false when none.
bool leading_number(std::string_view text, double& out) {
    const std::string copy(trim_blanks(text));
    char* end = nullptr;
    out = std::strtod(copy.c_str(), &end);
    return end != copy.c_str();
}

// "1d 2h 3m 4s", "1 hours 2 minutes", "29m 42s": numbers each followed by a
// unit whose first letter is d, h, m or s.
bool duration(std::string_view text, double& out) {
    out = 0;
    bool any = false;
    std::string_view rest = trim_blanks(text);
    while (!rest.empty()) {
        double n;
        const std::string copy(rest);
        char* end = nullptr;
        n = std::strtod(copy.c_str(), &end);
        if (end == copy.c_str())
            return false;
        rest = trim_blanks(rest.substr(static_cast<size_t>(end - copy.c_str())));
        if (rest.empty())
            return false;
        const char unit = rest.front();
        const double scale = unit == 'd' ? 86400 : unit == 'h' ? 3600 : unit == 'm' ? 60 : unit == 's' ? 1 : 0;
        if (scale == 0)
            return false;
        out += n * scale;
        any = true;
        while (!rest.empty() && !is_blank(rest.front()) && !(rest.front() >= '0' && rest.front() <= '9'))
            rest.remove_prefix(1);
        rest = trim_blanks(rest);
    }
    return any;
}

bool is_placeholder(double raw, const std::array<double, 2>& placeholders) {
    for (const double p : placeholders) {
        if (raw == p)
            return true;
    }
    return false;
}

// The values of one captured text, in the units of the figures, appended to
// `out`; false when a value is unreadable. `raw` receives them as written.
bool read_values(const Pattern& p, std::string_view text, std::vector<double>& out, std::vector<double>& raw) {
    size_t start = 0;
    for (;;) {
        const size_t end = p.separator != 0 ? text.find(p.separator, start) : std::string_view::npos;
        const std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
        double v;
        if (!(p.unit == Unit::Duration ? duration(piece, v) : leading_number(piece, v)))
            return false;
        raw.push_back(v);
        out.push_back(p.unit == Unit::Metres ? v * 1000 : p.unit == Unit::CubicMillimetres ? v / 1000 : v);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return true;
}

// A placeholder for any extruder makes the statement one; 0 only for all of
// them (an extruder the print does not use states 0).
bool placeholder_in(const std::vector<double>& raw, const std::array<double, 2>& placeholders) {
    bool all_zero = !raw.empty();
    for (const double v : raw) {
        if (v != 0 && is_placeholder(v, placeholders))
            return true;
        all_zero = all_zero && v == 0;
    }
    return all_zero && is_placeholder(0, placeholders);
}

} // namespace

double Statement::total() const {
    double sum = 0;
    for (const double v : values)
        sum += v;
    return sum;
}

FigureReader::FigureReader() : captures_(PATTERNS.size()) {
    for (size_t i = 0; i < PATTERNS.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(PATTERNS[i].prefix.front());
        if (!PATTERNS[i].header_entry && c < by_first_char_.size())
            by_first_char_[c] |= uint64_t{1} << i;
    }
}

void FigureReader::comment(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    if (text.empty())
        return;
    const unsigned char c = static_cast<unsigned char>(text.front());
    if (c >= by_first_char_.size())
        return;
    if (c == 'F' && flavour_.empty() && starts_with(text, FLAVOR))
        flavour_ = std::string(trim_blanks(text.substr(FLAVOR.size())).substr(0, MAX_VALUE_TEXT));
    size_t i = 0;
    for (uint64_t mask = by_first_char_[c]; mask != 0; mask >>= 1, ++i) {
        if ((mask & 1) != 0 && starts_with(text, PATTERNS[i].prefix))
            match(i, text.substr(PATTERNS[i].prefix.size()));
    }
}

// `rest` follows the pattern's prefix.
void FigureReader::match(size_t index, std::string_view rest) {
    const Pattern& p = PATTERNS[index];
    Capture& capture = captures_[index];
    auto keep = [](std::string_view value) { return std::string(trim_blanks(value).substr(0, MAX_VALUE_TEXT)); };
    switch (p.occurrence) {
    case Occurrence::First:
        if (capture.texts.empty())
            capture.texts.push_back(keep(rest));
        break;
    case Occurrence::Last:
        capture.texts.assign(1, keep(rest));
        break;
    case Occurrence::EachLine:
        if (capture.texts.size() < MAX_EXTRUDERS)
            capture.texts.push_back(keep(rest));
        break;
    case Occurrence::Indexed: {
        size_t digits = 0;
        unsigned long number = 0;
        while (digits < rest.size() && digits < 4 && rest[digits] >= '0' && rest[digits] <= '9')
            number = number * 10 + static_cast<unsigned long>(rest[digits++] - '0');
        if (digits == 0)
            number = static_cast<unsigned long>(p.first_index);
        if (number < static_cast<unsigned long>(p.first_index) || !starts_with(rest.substr(digits), p.suffix))
            break;
        const size_t slot = number - static_cast<unsigned long>(p.first_index);
        if (slot >= MAX_EXTRUDERS)
            break;
        if (capture.texts.size() <= slot)
            capture.texts.resize(slot + 1);
        if (capture.texts[slot].empty())
            capture.texts[slot] = keep(rest.substr(digits + p.suffix.size()));
        break;
    }
    case Occurrence::Count:
        ++capture.count;
        break;
    }
}

Statements FigureReader::finish(const std::vector<Family>& families,
                                const std::vector<std::pair<std::string, std::string>>& header) {
    auto recognised = [&](Family f) {
        for (const Family g : families) {
            if (g == f)
                return true;
        }
        return false;
    };
    // Header entries of sections that hold several per line.
    for (size_t i = 0; i < PATTERNS.size(); ++i) {
        if (!PATTERNS[i].header_entry || !recognised(PATTERNS[i].family))
            continue;
        for (const auto& [key, value] : header) {
            if (key == PATTERNS[i].prefix) {
                match(i, value);
                break;
            }
        }
    }

    Statements out;
    for (size_t i = 0; i < PATTERNS.size(); ++i) {
        const Pattern& p = PATTERNS[i];
        Statement& s = out[static_cast<size_t>(p.figure)];
        const Capture& capture = captures_[i];
        if (s.stated() || !recognised(p.family))
            continue;
        if (p.occurrence == Occurrence::Count) {
            if (capture.count > 0) {
                s.values.assign(1, static_cast<double>(capture.count));
                s.pattern = p.prefix;
            }
            continue;
        }
        if (capture.texts.empty())
            continue;
        std::vector<double> values, raw;
        bool readable = true;
        for (const std::string& text : capture.texts) {
            if (text.empty() && p.occurrence == Occurrence::Indexed)
                values.push_back(0); // an extruder the producer left out
            else
                readable = readable && read_values(p, text, values, raw);
        }
        if (!readable)
            continue;
        s.pattern = p.prefix;
        s.placeholder = placeholder_in(raw, p.placeholders);
        if (!s.placeholder)
            s.values = std::move(values);
    }
    return out;
}

bool extrudes_by_volume(std::string_view flavour) { return flavour == "UltiGCode"; }

// Griffin and UltiGCode are the flavours of Ultimaker's own firmware, whose
// machines all take 2.85 mm filament.
double flavour_diameter(std::string_view flavour) {
    return flavour == "Griffin" || flavour == "UltiGCode" ? 2.85 : 0.0;
}

std::vector<Family> families_of(std::string_view producer_convention, std::string_view producer_name,
                                std::string_view flavour, bool header_block) {
    std::vector<Family> out;
    if (producer_convention == "Generated with") {
        out.push_back(Family::Cura);
        if (flavour == "Griffin")
            out.push_back(Family::Griffin);
        else if (flavour == "UltiGCode")
            out.push_back(Family::UltiGCode);
    } else if (producer_convention == "generated by" && starts_with(producer_name, "Slic3r")) {
        out.push_back(Family::Slic3r);
    } else if (producer_convention == "Simplify3D") {
        out.push_back(Family::Simplify3D);
    } else if (producer_convention == "Sliced by" && starts_with(producer_name, "ideaMaker")) {
        out.push_back(Family::IdeaMaker);
    }
    if (header_block)
        out.push_back(Family::HeaderBlock);
    return out;
}

} // namespace zantic::analyse

// The analyser and the producer recognition side by side: the filament
// diameter and density come from the recognised settings (first value of a
// per-extruder list), the volume from the diameter.
#include "analyse/analysis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zantic::analyse {

namespace {

// Setting names slicers give the filament diameter and density.
constexpr std::array<std::string_view, 2> DIAMETER_KEYS{"filament_diameter", "material_diameter"};
constexpr std::array<std::string_view, 2> DENSITY_KEYS{"filament_density", "material_density"};

// The leading number of a setting value ("1.75,1.75" gives 1.75); 0 when none.
double leading_number(const std::string& text) {
    const double v = std::strtod(text.c_str(), nullptr);
    return std::isfinite(v) && v > 0 ? v : 0.0;
}

template <size_t N> double setting_number(const Recognition& r, const std::array<std::string_view, N>& keys) {
    for (const std::string_view key : keys) {
        if (const std::string* value = r.find(key)) {
            const double v = leading_number(*value);
            if (v > 0)
                return v;
        }
    }
    return 0.0;
}

} // namespace

void complete_analysis(Analysis& a) {
    const double d = setting_number(a.recognition, DIAMETER_KEYS);
    a.filament_diameter = d > 0 ? d : DEFAULT_FILAMENT_DIAMETER;
    a.filament_density = setting_number(a.recognition, DENSITY_KEYS);
    a.filament_cm3 = filament_volume_cm3(a.figures.filament_mm, a.filament_diameter);
}

Analysis ProgramAnalyser::finish() {
    Analysis out;
    out.figures = gcode_.finish();
    out.recognition = producer_.finish();
    complete_analysis(out);
    return out;
}

std::string format_duration(double seconds) {
    // A time read from absurd moves can exceed any integer count; it shows as
    // this many seconds (about 31.7 billion years), well inside 64 bits.
    constexpr double LONGEST_SHOWN = 1e18;
    const double rounded =
        std::isfinite(seconds) && seconds > 0 ? std::min(std::floor(seconds + 0.5), LONGEST_SHOWN) : 0.0;
    const auto total = static_cast<unsigned long long>(rounded);
    const unsigned long long days = total / 86400, hours = total / 3600 % 24, minutes = total / 60 % 60,
                             secs = total % 60;
    char buffer[96];
    if (days > 0)
        std::snprintf(buffer, sizeof(buffer), "%llud %lluh %llum %llus", days, hours, minutes, secs);
    else if (hours > 0)
        std::snprintf(buffer, sizeof(buffer), "%lluh %llum %llus", hours, minutes, secs);
    else if (minutes > 0)
        std::snprintf(buffer, sizeof(buffer), "%llum %llus", minutes, secs);
    else
        std::snprintf(buffer, sizeof(buffer), "%llus", secs);
    return buffer;
}

std::string format_length(double value) {
    char buffer[400]; // the longest double in %.2f has 309 integer digits
    std::snprintf(buffer, sizeof(buffer), "%.2f", std::isfinite(value) ? value : 0.0);
    return buffer;
}

} // namespace zantic::analyse

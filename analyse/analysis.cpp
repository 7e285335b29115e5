// The analyser and the producer recognition side by side, and the choice of
// each figure between them.
//
// The filament diameter is the producer's (its stated figure, else the first
// value of its diameter setting), else the G-code's M200 D, else the one all
// machines of the file's flavour take (2.85 mm for Ultimaker's), else 1.75 mm.
// Filament length and volume always come from one source: the producer's
// length, else its volume, else the analyser's filament fed; the other follows
// from the diameter. Every other figure is the producer's where it states a
// plausible one (see ChosenFigures), else the analyser's. Under a flavour
// whose E counts mm3 the analyser turned E into mm with the diameter known
// during its pass; when the producer names another one later (settings at the
// end of the file), its lengths are scaled to that diameter.
#include "analyse/analysis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zantic::analyse {

namespace {

// Diameters outside this range are no filament, mm.
constexpr double MIN_DIAMETER = 0.5;
constexpr double MAX_DIAMETER = 5.0;
// Temperatures at or above this are no setting of a printer, degrees Celsius.
constexpr double MAX_TEMPERATURE = 1000;
// Computed filament is listed per tool for tools below this number.
constexpr unsigned MAX_LISTED_TOOL = 64;
// A max z this far below the first layer is still that layer, mm.
constexpr double Z_TOLERANCE = 1e-3;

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

bool plausible_diameter(double d) { return std::isfinite(d) && d >= MIN_DIAMETER && d <= MAX_DIAMETER; }

const Statement& stated(const Recognition& r, Stated figure) { return r.stated[static_cast<size_t>(figure)]; }

// The producer's diameter; 0 when it names none that is plausible.
double producer_diameter(const Recognition& r) {
    const Statement& s = stated(r, Stated::FilamentDiameter);
    if (s.stated() && plausible_diameter(s.values.front()))
        return s.values.front();
    const double d = setting_number(r, DIAMETER_KEYS);
    return plausible_diameter(d) ? d : 0.0;
}

// The diameter of a flavour's machines, else the default.
double assumed_diameter(std::string_view flavour) {
    const double d = flavour_diameter(flavour);
    return d > 0 ? d : DEFAULT_FILAMENT_DIAMETER;
}

Figure from_producer(double value) { return {value, Source::Producer, true}; }

Figure computed(double value, bool present = true) {
    return present && std::isfinite(value) ? Figure{value, Source::Computed, true} : Figure{};
}

bool all_finite_non_negative(const std::vector<double>& values) {
    for (const double v : values) {
        if (!std::isfinite(v) || v < 0)
            return false;
    }
    return true;
}

// A stated amount (time, filament): finite, not negative, and not 0 where the
// moves say otherwise.
bool plausible_amount(const Statement& s, bool zero_impossible) {
    return s.stated() && all_finite_non_negative(s.values) && std::isfinite(s.total()) &&
           !(s.total() == 0 && zero_impossible);
}

bool plausible_temperature(const Statement& s) {
    return s.stated() && std::isfinite(s.values.front()) && s.values.front() > 0 && s.values.front() < MAX_TEMPERATURE;
}

void choose_filament(Analysis& a) {
    ChosenFigures& c = a.chosen;
    const PrintFigures& f = a.figures;
    const double area = filament_area_mm2(a.filament_diameter);
    const bool extrudes = f.filament_mm > 0;
    const Statement& length = stated(a.recognition, Stated::FilamentLength);
    const Statement& volume = stated(a.recognition, Stated::FilamentVolume);
    if (plausible_amount(length, extrudes)) {
        c.filament_mm = from_producer(length.total());
        c.filament_mm_per_extruder = length.values;
        c.filament_per_extruder_source = Source::Producer;
    } else if (plausible_amount(volume, extrudes)) {
        c.filament_mm = from_producer(volume.total() * 1000 / area);
        for (const double cm3 : volume.values)
            c.filament_mm_per_extruder.push_back(cm3 * 1000 / area);
        c.filament_per_extruder_source = Source::Producer;
    } else {
        c.filament_mm = computed(f.filament_mm);
        for (const ToolFilament& t : f.filament_per_tool) {
            if (t.tool >= MAX_LISTED_TOOL)
                continue;
            if (c.filament_mm_per_extruder.size() <= t.tool)
                c.filament_mm_per_extruder.resize(t.tool + 1, 0.0);
            c.filament_mm_per_extruder[t.tool] = t.filament_mm;
        }
    }
    if (c.filament_mm.present)
        c.filament_cm3 = {c.filament_mm.value * area / 1000, c.filament_mm.source, true};
    const Statement& weight = stated(a.recognition, Stated::FilamentWeight);
    if (c.filament_cm3.present && a.filament_density > 0)
        c.filament_g = {c.filament_cm3.value * a.filament_density, c.filament_cm3.source, true};
    else if (plausible_amount(weight, extrudes))
        c.filament_g = from_producer(weight.total());
}

void choose_layers(Analysis& a) {
    ChosenFigures& c = a.chosen;
    const PrintFigures& f = a.figures;
    const Recognition& r = a.recognition;
    const bool layers = f.layer_count > 0;

    const Statement& max_z = stated(r, Stated::MaxZ);
    if (max_z.stated() && std::isfinite(max_z.values.front()) && max_z.values.front() > 0 &&
        !(layers && max_z.values.front() < f.first_layer_z - Z_TOLERANCE))
        c.max_layer_z = from_producer(max_z.values.front());
    else
        c.max_layer_z = computed(f.max_layer_z, layers);

    for (const Stated kind : {Stated::LayerCount, Stated::LayerMarkers}) {
        const Statement& count = stated(r, kind);
        if (!c.layer_count.present && count.stated() && std::isfinite(count.values.front()) &&
            count.values.front() >= 1)
            c.layer_count = from_producer(std::floor(count.values.front()));
    }
    if (!c.layer_count.present)
        c.layer_count = computed(static_cast<double>(f.layer_count), layers);

    const Statement& height = stated(r, Stated::LayerHeight);
    if (height.stated() && std::isfinite(height.values.front()) && height.values.front() > 0) {
        c.layer_height = from_producer(height.values.front());
    } else if (layers && c.layer_count.present) {
        // The mean height of the layers above the first.
        const double n = c.layer_count.value;
        const double h = n > 1 ? (f.max_layer_z - f.first_layer_z) / (n - 1) : f.first_layer_z;
        c.layer_height = computed(h, h > 0);
    }
}

void choose(Analysis& a) {
    ChosenFigures& c = a.chosen;
    const PrintFigures& f = a.figures;
    const Recognition& r = a.recognition;
    const Statement& time = stated(r, Stated::PrintTime);
    c.print_time_s = plausible_amount(time, f.move_count > 0) ? from_producer(time.total()) : computed(f.print_time_s);
    c.first_layer_time_s = computed(f.first_layer_time_s, f.layer_count > 0);
    choose_filament(a);
    choose_layers(a);
    const Statement& nozzle = stated(r, Stated::NozzleTemperature);
    c.nozzle_temperature = plausible_temperature(nozzle)
                               ? from_producer(nozzle.values.front())
                               : computed(f.first_nozzle_temperature, f.first_nozzle_temperature > 0);
    const Statement& bed = stated(r, Stated::BedTemperature);
    c.bed_temperature = plausible_temperature(bed) ? from_producer(bed.values.front())
                                                   : computed(f.first_bed_temperature, f.first_bed_temperature > 0);
}

} // namespace

const char* source_name(Source source) { return source == Source::Producer ? "producer" : "computed"; }

const char* source_name(DiameterSource source) {
    switch (source) {
    case DiameterSource::Producer:
        return "producer";
    case DiameterSource::M200:
        return "M200";
    case DiameterSource::Flavour:
        return "flavour";
    default:
        return "default";
    }
}

void prepare_analyser(GCodeAnalyser& analyser, const Recognition& recognition) {
    if (!extrudes_by_volume(recognition.flavour))
        return;
    const double d = producer_diameter(recognition);
    analyser.set_volumetric(d > 0 ? d : assumed_diameter(recognition.flavour));
}

void complete_analysis(Analysis& a) {
    const Recognition& r = a.recognition;
    PrintFigures& f = a.figures;
    a.chosen = ChosenFigures{};
    const double d = producer_diameter(r);
    if (d > 0) {
        a.filament_diameter = d;
        a.diameter_source = DiameterSource::Producer;
    } else if (f.m200_diameter > 0) {
        a.filament_diameter = f.m200_diameter;
        a.diameter_source = DiameterSource::M200;
    } else if (flavour_diameter(r.flavour) > 0) {
        a.filament_diameter = flavour_diameter(r.flavour);
        a.diameter_source = DiameterSource::Flavour;
    } else {
        a.filament_diameter = DEFAULT_FILAMENT_DIAMETER;
        a.diameter_source = DiameterSource::Default;
    }
    if (extrudes_by_volume(r.flavour) && f.m200_diameter == 0 && f.volumetric_diameter > 0 &&
        f.volumetric_diameter != a.filament_diameter) {
        const double scale = filament_area_mm2(f.volumetric_diameter) / filament_area_mm2(a.filament_diameter);
        f.filament_mm *= scale;
        for (ToolFilament& t : f.filament_per_tool)
            t.filament_mm *= scale;
        f.volumetric_diameter = a.filament_diameter;
    }
    a.filament_density = setting_number(r, DENSITY_KEYS);
    a.filament_cm3 = filament_volume_cm3(f.filament_mm, a.filament_diameter);
    choose(a);
}

void ProgramAnalyser::take_flavour() {
    flavour_seen_ = true;
    if (extrudes_by_volume(producer_.flavour()))
        gcode_.set_volumetric(assumed_diameter(producer_.flavour()));
}

Analysis ProgramAnalyser::finish() {
    Analysis out;
    out.figures = gcode_.finish();
    out.machine = gcode_.machine();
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

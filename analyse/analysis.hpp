// The analysis of one G-code program: the analyser's figures beside what the
// producer recognition found, and the text forms the metadata carries.
#pragma once

#include "analyse/gcode_analyser.hpp"
#include "analyse/producer.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zantic::analyse {

// Where a figure of the analysis came from.
enum class Source : uint8_t {
    Producer, // stated by the producer (or counted from its layer markers) and plausible
    Computed, // the analyser's
};

// Where the filament diameter came from.
enum class DiameterSource : uint8_t {
    Producer, // a producer's figure or its settings
    M200,     // the G-code's M200 D
    Flavour,  // the diameter all machines of the file's flavour take
    Default,  // DEFAULT_FILAMENT_DIAMETER
};

struct Figure {
    double value{0.0};
    Source source{Source::Computed};
    bool present{false}; // false: neither source has a plausible, finite value
};

// The best figure of each kind: the producer's where it states one that is
// plausible (not its placeholder, finite, not negative, possible for the
// moves: no time 0 for a file that moves, no filament 0 for one that
// extrudes, no max z below the first layer), else the analyser's where finite.
struct ChosenFigures {
    Figure print_time_s;
    Figure first_layer_time_s; // the analyser's only
    Figure filament_mm;        // mm and cm3 from one source, through the diameter
    Figure filament_cm3;
    Figure filament_g; // from cm3 and a density the settings name
    Figure max_layer_z;
    Figure layer_count;
    Figure layer_height;
    Figure nozzle_temperature;
    Figure bed_temperature;
    std::vector<double> filament_mm_per_extruder; // by extruder number (the producer's) or tool number (computed)
    Source filament_per_extruder_source{Source::Computed};
};

struct Analysis {
    PrintFigures figures;
    Recognition recognition;
    double filament_diameter{DEFAULT_FILAMENT_DIAMETER}; // mm
    DiameterSource diameter_source{DiameterSource::Default};
    double filament_cm3{0.0};     // of the analyser's filament_mm
    double filament_density{0.0}; // g/cm3 from the settings; 0 when they name none
    ChosenFigures chosen;
    MachineSetup machine; // the limits the time was computed with, at the end of the program
};

// "producer", "computed"; "producer", "M200", "flavour", "default".
const char* source_name(Source source);
const char* source_name(DiameterSource source);

// Runs the analyser and the producer recognition over the same lines. A
// flavour whose E counts mm3 (named before the moves, as producers do) turns
// the analyser volumetric with the diameter assumed then.
class ProgramAnalyser {
public:
    explicit ProgramAnalyser(const MachineSetup& machine = {}) : gcode_(machine) {}

    void feed_line(std::string_view line) {
        producer_.feed_line(line);
        // Only a comment line names the flavour (";FLAVOR:", never indented).
        if (!flavour_seen_ && !line.empty() && line.front() == ';' && !producer_.flavour().empty())
            take_flavour();
        gcode_.feed_line(line);
    }

    Analysis finish();

private:
    void take_flavour();

    GCodeAnalyser gcode_;
    ProducerRecognizer producer_;
    bool flavour_seen_{false};
};

// Before the analyser sees the moves of a text whose recognition is known:
// makes `analyser` volumetric when the flavour says E counts mm3, with the
// diameter the recognition names (else the default).
void prepare_analyser(GCodeAnalyser& analyser, const Recognition& recognition);

// Fills the filament diameter (and its source), density and volume of
// `analysis` and its chosen figures from its figures and recognition.
void complete_analysis(Analysis& analysis);

// Seconds as "1d 2h 3m 4s", leaving out leading zero units ("3m 4s", "4s"),
// rounded to whole seconds. Beyond 10^18 s it shows 10^18 s; negative, NaN
// and infinite values show as "0s".
std::string format_duration(double seconds);

// Two decimals ("12.35").
std::string format_length(double value);

} // namespace zantic::analyse

// The analysis of one G-code program: the analyser's figures beside what the
// producer recognition found, and the text forms the metadata carries.
#pragma once

#include "analyse/gcode_analyser.hpp"
#include "analyse/producer.hpp"

#include <string>
#include <string_view>

namespace zantic::analyse {

struct Analysis {
    PrintFigures figures;
    Recognition recognition;
    double filament_diameter{DEFAULT_FILAMENT_DIAMETER}; // mm, from the settings when they name it
    double filament_cm3{0.0};
    double filament_density{0.0}; // g/cm3 from the settings; 0 when they name none
};

// Runs the analyser and the producer recognition over the same lines.
class ProgramAnalyser {
public:
    void feed_line(std::string_view line) {
        gcode_.feed_line(line);
        producer_.feed_line(line);
    }

    Analysis finish();

private:
    GCodeAnalyser gcode_;
    ProducerRecognizer producer_;
};

// Fills the filament diameter, density and volume of `analysis` from its
// figures and recognised settings.
void complete_analysis(Analysis& analysis);

// Seconds as "1d 2h 3m 4s", leaving out leading zero units ("3m 4s", "4s"),
// rounded to whole seconds. Beyond 10^18 s it shows 10^18 s; negative, NaN
// and infinite values show as "0s".
std::string format_duration(double seconds);

// Two decimals ("12.35").
std::string format_length(double value);

} // namespace zantic::analyse

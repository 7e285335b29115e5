// Analyser figures on small hand-made programs whose values can be worked out
// by hand: filament sums, layers, temperatures, tool changes, and print times
// of single moves, corners and short moves under the planner model.
#include "analyse/gcode_analyser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

namespace zantic::analyse {
namespace {

PrintFigures analyse(std::string_view program) {
    GCodeAnalyser analyser;
    analyser.feed_text(program);
    return analyser.finish();
}

// Limits that make hand calculation easy: one acceleration, generous axis
// limits, jerk 10 mm/s on X and Y.
constexpr std::string_view SIMPLE_LIMITS = "M201 X1000 Y1000 Z1000 E1000\n"
                                           "M203 X1000 Y1000 Z1000 E1000\n"
                                           "M204 P1000 R1000 T1000\n"
                                           "M205 X10 Y10 Z10 E10\n";

double time_of(std::string_view moves) { return analyse(std::string(SIMPLE_LIMITS) + std::string(moves)).print_time_s; }

TEST(Filament, CountsTheFilamentFedAcrossModesAndResets) {
    struct Case {
        const char* name;
        const char* program;
        double filament;
    };
    const Case cases[] = {
        {"absolute", "G1 X10 E1\nG1 X20 E3.5\n", 3.5},
        {"relative M83", "M83\nG1 X10 E1\nG1 X20 E2.5\n", 3.5},
        {"retraction cancels", "M83\nG1 X10 E2\nG1 E-0.8\nG1 E0.8\nG1 X20 E1\n", 3.0},
        {"G92 E reset in absolute", "G1 X10 E5\nG92 E0\nG1 X20 E2\n", 7.0},
        {"G92 to another origin", "G1 X10 E5\nG92 E10\nG1 X20 E12\n", 7.0},
        {"G91 makes E relative", "G91\nG1 X1 E1\nG1 X1 E1\n", 2.0},
        {"G90 keeps M83", "M83\nG90\nG1 X1 E1\nG1 X2 E1\n", 2.0},
        {"M82 back to absolute", "M83\nG1 X1 E1\nM82\nG92 E0\nG1 X2 E2\n", 3.0},
        {"inches", "G20\nG1 X1 E0.1\n", 2.54},
        {"arc extrudes", "G1 X10 Y0\nG2 X0 Y-10 I-10 J0 E4\n", 4.0},
        {"comments and line numbers", "N10 G1 X1 E1 ; E99\nG1 X2 E2 (E50) *12\n", 2.0},
        {"words without blanks", "G1X10E1.5\n", 1.5},
        {"a retraction never reduces it", "G1 X100 E100\nG1 E-2\n", 100.0},
        {"relative retraction left at the end", "M83\nG1 X10 E5\nG1 E-1\n", 5.0},
        {"retraction undone by a reset", "G1 X10 E10\nG1 E8\nG92 E0\nT1\nG1 X20 E5\n", 15.0},
        {"G92 alone resets E too", "G1 X10 E4\nG92\nG1 X5 E1\n", 5.0},
        {"recovery after a reset", "G1 X10 E10\nG1 E8\nG92 E0\nG1 E2\nG1 X20 E5\n", 13.0},
        {"relative recovery after a reset", "M83\nG1 X10 E10\nG1 E-2\nG92 E0\nG1 E2\nG1 X20 E3\n", 13.0},
        {"each tool its own retraction", "G1 X10 E10\nG1 E8\nT1\nG92 E0\nG1 X20 E5\nT0\nG92 E0\nG1 E2\n", 15.0},
        {"recovery past the retraction", "G1 X10 E4\nG1 E2\nG1 E4.5\nG1 X20 E5\n", 5.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(analyse(c.program).filament_mm, c.filament, 1e-9) << c.name;
}

TEST(Filament, ThePurgeLineBeforeTheFirstLayerIsNoFilamentOfThePrint) {
    struct Case {
        const char* name;
        const char* program;
        double filament;
        double start;
    };
    const Case cases[] = {
        {"Cura", "G1 X10 E15\nG92 E0\n;LAYER_COUNT:2\n;LAYER:0\nG1 X20 E5\n;LAYER:1\nG1 X30 E7\n", 7, 15},
        {"raft layers first", "G1 X10 E15\nG92 E0\n;LAYER:-1\nG1 X20 E5\n;LAYER:0\nG1 X30 E7\n", 7, 15},
        {"Slic3r style", "M83\nG1 X10 E9\n;LAYER_CHANGE\nG1 X20 E5\n;LAYER_CHANGE\nG1 X30 E1\n", 6, 9},
        {"no markers", "G1 X10 E15\nG92 E0\nG1 X20 E5\n", 20, 0},
        {"a first marker of another layer", "G1 X10 E15\n;LAYER:1\nG1 X20 E20\n", 20, 0},
    };
    for (const Case& c : cases) {
        const PrintFigures f = analyse(c.program);
        EXPECT_DOUBLE_EQ(f.filament_mm, c.filament) << c.name;
        EXPECT_DOUBLE_EQ(f.start_filament_mm, c.start) << c.name;
        EXPECT_DOUBLE_EQ(f.filament_per_tool.at(0).filament_mm, c.filament) << c.name;
    }
}

TEST(Filament, PerToolInOrderOfFirstExtrusion) {
    const PrintFigures f = analyse("T1\nG1 X10 E3\nG92 E0\nT0\nG1 X20 E2\nT1\nG92 E0\nG1 X30 E1\nT2\nG1 X40\n");
    ASSERT_EQ(f.filament_per_tool.size(), 2u);
    EXPECT_EQ(f.filament_per_tool[0].tool, 1u);
    EXPECT_DOUBLE_EQ(f.filament_per_tool[0].filament_mm, 4.0);
    EXPECT_EQ(f.filament_per_tool[1].tool, 0u);
    EXPECT_DOUBLE_EQ(f.filament_per_tool[1].filament_mm, 2.0);
    EXPECT_DOUBLE_EQ(f.filament_mm, 6.0);
    // Before any T, tool 0.
    EXPECT_EQ(analyse("G1 X1 E1\n").filament_per_tool.at(0).tool, 0u);
}

TEST(Filament, VolumetricECountsCubicMillimetres) {
    const double area175 = filament_area_mm2(1.75), area285 = filament_area_mm2(2.85);
    struct Case {
        const char* name;
        const char* program;
        double filament;
    };
    const Case cases[] = {
        {"M200 D", "M200 D1.75\nG1 X50 Y20 E240\n", 240 / area175},
        {"M200 D0 ends it", "M200 D1.75\nG1 X10 E24\nM200 D0\nG92 E0\nG1 X20 E3\n", 24 / area175 + 3},
        {"S0 ends, S1 resumes", "M200 D2.85 S0\nG1 X10 E5\nM200 S1\nG92 E0\nG1 X20 E10\n", 5 + 10 / area285},
        {"S1 without a diameter", "M200 S1\nG1 X10 E5\n", 5},
        {"G92 E in mm3 too", "M200 D1.75\nG1 X10 E100\nG92 E50\nG1 X20 E150\n", 200 / area175},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(analyse(c.program).filament_mm, c.filament, 1e-9) << c.name;
    EXPECT_DOUBLE_EQ(analyse("M200 D1.75\nG1 X1 E1\n").m200_diameter, 1.75);
    EXPECT_EQ(analyse("G1 X1 E1\n").m200_diameter, 0.0);

    GCodeAnalyser flavour;
    flavour.set_volumetric(2.85);
    flavour.feed_text("G1 X50 Y20 E240\n");
    EXPECT_NEAR(flavour.finish().filament_mm, 240 / area285, 1e-9);
}

TEST(PrintTime, VolumetricRetractionIsTimedInMillimetresOfFilament) {
    // A 41 mm3 retraction of 1.75 mm filament moves the extruder 17.05 mm, not 41.
    const double mm = 41 / filament_area_mm2(1.75);
    EXPECT_NEAR(time_of("M200 D1.75\nG1 E-41 F1800\n"), time_of("G1 E-" + std::to_string(mm) + " F1800\n"), 1e-6);
}

TEST(Filament, VolumeForDiameter) {
    // 1000 mm of 1.75 mm filament: pi * 0.875^2 * 1000 mm3 = 2.405 cm3.
    EXPECT_NEAR(filament_volume_cm3(1000, 1.75), 2.40528, 1e-5);
    EXPECT_NEAR(filament_volume_cm3(100, 2.85), 0.63794, 1e-5);
}

TEST(Layers, CountsHeightsOfPrintingMovesOnly) {
    const PrintFigures f = analyse("M83\nG1 Z0.3\nG1 X10 E1\n"                 // layer 1 at 0.3
                                   "G1 Z0.8\nG1 X20\n"                         // z-hop travel: no layer
                                   "G1 Z0.5\nG1 X30 E1\n"                      // layer 2
                                   "G1 X40 E1\n"                               // same layer
                                   "G1 Z0.7 E-1\nG1 Z0.7 E1\nG1 X50 Z0.7 E1\n" // layer 3
                                   "G1 Z5\n");                                 // lift at the end
    EXPECT_EQ(f.layer_count, 3u);
    EXPECT_DOUBLE_EQ(f.first_layer_z, 0.3);
    EXPECT_DOUBLE_EQ(f.max_layer_z, 0.7);
}

TEST(Temperatures, FirstNonZeroNozzleAndBed) {
    const PrintFigures f = analyse("M104 S0\nM140 S0\nM104 S215\nM140 S60\nM109 S220\nM190 R70\n");
    EXPECT_DOUBLE_EQ(f.first_nozzle_temperature, 215);
    EXPECT_DOUBLE_EQ(f.first_bed_temperature, 60);
    const PrintFigures waits = analyse("M109 R205\nM190 S55\n");
    EXPECT_DOUBLE_EQ(waits.first_nozzle_temperature, 205);
    EXPECT_DOUBLE_EQ(waits.first_bed_temperature, 55);
    const PrintFigures none = analyse("G1 X1\n");
    EXPECT_EQ(none.first_nozzle_temperature, 0);
}

TEST(Temperatures, RepRapFirmwareToolTemperatures) {
    const struct {
        const char* program;
        double nozzle;
    } cases[] = {
        {"G10 P0 S215 R170\n", 215},       {"M568 P0 S205 R160\n", 205},
        {"G10 P0 R170\nG10 P0 S0\n", 0},   // standby only, or off
        {"G10 L2 P1 X0 S5\n", 0},          // work offsets
        {"G10\nM104 S200\n", 200},         // a firmware retraction
        {"G10 P1 S230\nM104 S200\n", 230}, // the first one wins
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(analyse(c.program).first_nozzle_temperature, c.nozzle) << c.program;
}

// Bottom layers in steps of 0.2, then a spiral that climbs 0.2 per turn of
// `segments` moves, for `turns` turns.
std::string spiral_print(int turns, int segments) {
    std::string t = "M83\n";
    for (int layer = 1; layer <= 3; ++layer)
        t += "G1 Z" + std::to_string(0.2 * layer) + "\nG1 X10 Y0 E1\nG1 X0 Y0 E1\n";
    double z = 0.6;
    for (int i = 0; i < turns * segments; ++i) {
        z += 0.2 / segments;
        const double angle = 2 * 3.14159265358979 * (i % segments) / segments;
        t += "G1 X" + std::to_string(10 * std::cos(angle)) + " Y" + std::to_string(10 * std::sin(angle)) + " Z" +
             std::to_string(z) + " E0.1\n";
        if (i % 3 == 0) // a move that keeps the height the climb reached
            t += "G1 X" + std::to_string(10 * std::cos(angle) + 0.1) + " E0.01\n";
    }
    return t;
}

TEST(Layers, SpiralCountsItsTurns) {
    for (const int segments : {4, 37, 200}) {
        const PrintFigures f = analyse(spiral_print(100, segments));
        EXPECT_NEAR(static_cast<double>(f.layer_count), 103.0, 1.0) << segments;
        EXPECT_NEAR(f.max_layer_z, 20.6, 1e-3) << segments;
    }
    // A climb to an absurd height in one move counts once.
    EXPECT_EQ(analyse("M83\nG1 Z0.2\nG1 X1 E1\nG1 X2 Z" + std::string(300, '9') + " E1\n").layer_count, 2u);
}

TEST(ToolChanges, CountsOnlyChangesOfTheSelectedTool) {
    EXPECT_EQ(analyse("T0\nT1\nT1\nT0\n").tool_changes, 2u);
    EXPECT_EQ(analyse("T0\n").tool_changes, 0u);
    EXPECT_EQ(analyse("; T1 in a comment\nM104 T1 S200\n").tool_changes, 0u);
}

TEST(PrintTime, SingleAcceleratedMove) {
    // 100 mm at 100 mm/s, a = 1000, starting and ending at the jerk speed 10:
    // ramps 10 -> 100 take 0.09 s over 4.95 mm each; 90.1 mm cruise take 0.901 s.
    EXPECT_NEAR(time_of("G1 X100 F6000\n"), 0.09 + 0.901 + 0.09, 1e-9);
}

TEST(PrintTime, MoveTooShortToReachItsFeedRate) {
    // 2 mm at a requested 100 mm/s from and to 10 mm/s: the peak is
    // sqrt((2 * 1000 * 2 + 100 + 100) / 2) = sqrt(2100); time 2 (peak - 10) / 1000.
    const double peak = std::sqrt(2100.0);
    EXPECT_NEAR(time_of("G1 X2 F6000\n"), 2 * (peak - 10) / 1000, 1e-9);
}

TEST(PrintTime, RightAngleCornerAtJerkSpeed) {
    // X then Y, 100 mm each at 100 mm/s: at the corner each axis may change
    // its speed by 10 mm/s, so the corner is passed at 10 mm/s: twice the
    // single move's time.
    EXPECT_NEAR(time_of("G1 X100 F6000\nG1 Y100\n"), 2 * 1.081, 1e-9);
}

TEST(PrintTime, CollinearMovesKeepTheirSpeed) {
    // Two collinear halves take the time of one move of the whole length.
    EXPECT_NEAR(time_of("G1 X50 F6000\nG1 X100\n"), time_of("G1 X100 F6000\n"), 1e-9);
    // Many collinear segments past the planning queue's length as well.
    std::string segments = "G1 F6000\n";
    for (int i = 1; i <= 2000; ++i)
        segments += "G1 X" + std::to_string(i * 0.5) + "\n";
    EXPECT_NEAR(time_of(segments), time_of("G1 X1000 F6000\n"), 1e-6);
}

TEST(PrintTime, ReversalStopsAtHalfTheJerkSpeed) {
    // X+ then X-: the X speed changes by 2v at the junction, so v = 5 mm/s.
    // Each 100 mm move: ramps 10->100 (0.09 s, 4.95 mm) and 100->5 (0.095 s,
    // 4.9875 mm), cruise 90.0625 mm (0.900625 s).
    const double one = 0.09 + 0.095 + 0.900625;
    EXPECT_NEAR(time_of("G1 X100 F6000\nG1 X0\n"), 2 * one, 1e-9);
}

TEST(PrintTime, FeedRateCappedByAxisLimit) {
    // M203 X50 caps the 100 mm/s request: 100 mm at 50 mm/s from 10 mm/s:
    // ramps 0.04 s over 1.2 mm each, 97.6 mm cruise take 1.952 s.
    EXPECT_NEAR(time_of("M203 X50\nG1 X100 F6000\n"), 0.04 + 1.952 + 0.04, 1e-9);
}

TEST(PrintTime, JunctionDeviationCorner) {
    // M205 J0.05 at a = 1000: a right angle gives sin(45 deg) = 0.7071 and
    // v^2 = 1000 * 0.05 * 0.7071 / 0.2929 = 120.71; a move from rest starts at 0.
    const double vj = std::sqrt(1000 * 0.05 * std::sqrt(0.5) / (1 - std::sqrt(0.5)));
    auto leg = [](double vin, double vout) {
        const double a = 1000, v = 100, len = 100;
        const double da = (v * v - vin * vin) / (2 * a), dd = (v * v - vout * vout) / (2 * a);
        return (v - vin) / a + (v - vout) / a + (len - da - dd) / v;
    };
    EXPECT_NEAR(time_of("M205 J0.05\nG1 X100 F6000\nG1 Y100\n"), leg(0, vj) + leg(vj, 0), 1e-9);
}

TEST(PrintTime, DwellAddsItsTime) { EXPECT_NEAR(time_of("G4 P500\nG4 S2\n"), 2.5, 1e-12); }

TEST(PrintTime, ArcLengthAndCentripetalLimit) {
    // A half circle of radius 50 (length 50 pi) at 10 mm/s stays under the
    // centripetal limit sqrt(1000 * 50); from and to rest at jerk 10: no ramps.
    EXPECT_NEAR(time_of("G1 X0 Y0 F600\nG2 X100 Y0 I50 J0\n"), 50 * 3.14159265358979 / 10, 1e-9);
    // The same by radius form, counter-clockwise.
    EXPECT_NEAR(time_of("G1 F600\nG3 X100 Y0 R50\n"), 50 * 3.14159265358979 / 10, 1e-9);
    // A full circle (end equals start).
    EXPECT_NEAR(time_of("G1 X10 F600\nG2 X10 Y0 I-10 J0\n") - time_of("G1 X10 F600\n"), 2 * 3.14159265358979, 1e-9);
}

TEST(PrintTime, FirstLayerTimeEndsWithTheSecondLayer) {
    const PrintFigures f = analyse(std::string(SIMPLE_LIMITS) + "M83\nG1 Z0.2 F6000\nG1 X100 E1\nG4 S1\n"
                                                                "G1 Z0.4\nG1 X0 E1\nG4 S3\n");
    EXPECT_GT(f.first_layer_time_s, 1.0);
    EXPECT_LT(f.first_layer_time_s, 3.0);
    EXPECT_GT(f.print_time_s, f.first_layer_time_s + 3.0);
}

TEST(FeedText, LinesCutAcrossCallsAndLineEnds) {
    GCodeAnalyser whole, pieces;
    const std::string text = "G1 X10 E1\r\nG1 X20 E2\rG1 X30 E3.25";
    whole.feed_text(text);
    for (char c : text)
        pieces.feed_text(std::string_view(&c, 1));
    const PrintFigures a = whole.finish(), b = pieces.finish();
    EXPECT_DOUBLE_EQ(a.filament_mm, 3.25);
    EXPECT_DOUBLE_EQ(b.filament_mm, 3.25);
    EXPECT_EQ(a.line_count, 3u);
    EXPECT_EQ(b.line_count, 3u);
    EXPECT_DOUBLE_EQ(a.print_time_s, b.print_time_s);
}

TEST(Robustness, MalformedWordsAndHugeNumbersStayFinite) {
    const PrintFigures f = analyse("G1 X\nG1 X-\nG1 F0 X5\nG1 X1e5000\nG1 X99999999999999999999999 F1\nG2 X1 R0\n"
                                   "G2 X5 Y5 R1\nM204 S0\nG1 X.5 E.25\nSET_VELOCITY_LIMIT ACCEL=0 VELOCITY=\n");
    EXPECT_TRUE(std::isfinite(f.print_time_s));
    // "X1e5000" reads as X1 E5000 (words carry no exponents): 5000 mm fed, the
    // later E.25 a retraction.
    EXPECT_DOUBLE_EQ(f.filament_mm, 5000);
}

TEST(Robustness, NumbersBeyondDoublesAreAbsentWords) {
    const std::string nines(400, '9');
    const PrintFigures f = analyse("G1 X10 F600\nG1 X" + nines + "\nG1 E" + nines + "\nG1 X20 Y" + nines + "\n");
    EXPECT_TRUE(std::isfinite(f.print_time_s));
    EXPECT_DOUBLE_EQ(f.filament_mm, 0);
    // The moves run as if the words were not there: X10, then X20.
    EXPECT_NEAR(f.print_time_s, analyse("G1 X10 F600\nG1 X20\n").print_time_s, 1e-12);
    // Large but finite positions keep the time finite too.
    const std::string big(300, '9');
    EXPECT_TRUE(std::isfinite(analyse("G1 X" + big + " F600\nG1 X0\n").print_time_s));
}

} // namespace
} // namespace zantic::analyse

namespace zantic::analyse {
namespace {

// A generated print mixing absolute and relative extrusion, G92 resets,
// retractions and arcs; the generator sums the E motion from the printed
// digits (integers of 10^-5 mm), so the expected total is exact.
struct GeneratedPrint {
    std::string text;
    int64_t filament_units{0}; // 10^-5 mm
};

GeneratedPrint generated_print(int layers) {
    GeneratedPrint print;
    uint32_t state = 12345;
    auto next = [&state](uint32_t n) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % n;
    };
    auto fixed = [](int64_t units) {
        char buffer[32];
        std::snprintf(buffer, sizeof(buffer), "%s%lld.%05lld", units < 0 ? "-" : "",
                      static_cast<long long>(std::llabs(units) / 100000),
                      static_cast<long long>(std::llabs(units) % 100000));
        return std::string(buffer);
    };
    std::string& t = print.text;
    t += "G28\nG90\n";
    for (int layer = 0; layer < layers; ++layer) {
        t += "G1 Z" + std::to_string(0.2 * (layer + 1)).substr(0, 5) + " F720\n";
        const bool relative = layer % 2 == 0;
        t += relative ? "M83\n" : "M82\nG92 E0\n";
        int64_t e_abs = 0; // absolute E position since the last G92, units
        for (int move = 0; move < 60; ++move) {
            const int64_t e = 1000 + next(4000);
            if (move % 15 == 14) {
                // Retract, travel, recover.
                const int64_t r = 80000;
                if (relative) {
                    t += "G1 E" + fixed(-r) + " F2100\nG1 X" + std::to_string(next(100)) + " Y50 F7800\nG1 E" +
                         fixed(r) + "\n";
                } else {
                    t += "G1 E" + fixed(e_abs - r) + " F2100\nG1 X" + std::to_string(next(100)) + " F7800\nG1 E" +
                         fixed(e_abs) + "\n";
                }
                continue;
            }
            if (!relative && move == 30) {
                t += "G92 E0\n"; // origin moves, nothing is extruded
                e_abs = 0;
            }
            print.filament_units += e;
            e_abs += e;
            const std::string e_word = " E" + fixed(relative ? e : e_abs);
            if (move % 7 == 3)
                t += "G2 X" + std::to_string(next(100)) + " Y" + std::to_string(next(100)) + " I5 J5" + e_word +
                     " F1800\n";
            else
                t += "G1 X" + std::to_string(next(100)) + "." + std::to_string(next(1000)) + " Y" +
                     std::to_string(next(100)) + e_word + " F2400\n";
        }
    }
    return print;
}

TEST(Filament, GeneratedPrintMatchesTheExactSum) {
    const GeneratedPrint print = generated_print(30);
    const double exact = static_cast<double>(print.filament_units) * 1e-5;
    const PrintFigures f = analyse(print.text);
    EXPECT_NEAR(f.filament_mm, exact, exact * 0.005);
    // Far closer in fact: only the rounding of the binary sums is left.
    EXPECT_NEAR(f.filament_mm, exact, exact * 1e-9);
    EXPECT_EQ(f.layer_count, 30u);
}

} // namespace
} // namespace zantic::analyse

// The analysis with its parsing and its planning on worker threads against
// the analyser fed the text directly, its oracle: every figure and every
// limit equal (==, not near), for every thread count, piece size and way the
// text is handed in, with the cuts between pieces and between the parts
// handed in falling inside lines, at comments, right after layer markers,
// between the CR and the LF of a line end, and with and without a final line
// end.
#include "analyse/analysis.hpp"
#include "analyse/gcode_analyser.hpp"
#include "convert/parallel_analysis.hpp"

#include "support/random.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zantic::convert {
namespace {

using analyse::GCodeAnalyser;
using analyse::LIMIT_FIELD_COUNT;
using analyse::LimitField;
using analyse::MachineSetup;
using analyse::PrintFigures;

// A print that reaches every state the analyser keeps: modes, units,
// volumetric E, resets, tools, limits of every kind, arcs, dwells, homing,
// layer markers, comments, line numbers and checksums.
std::string varied_print(unsigned layers) {
    std::string t = ";FLAVOR:Marlin\nM201 X2500 Y2500 Z200 E5000\nM203 X300 Y300 Z12 E120\nM204 P1500 R1500 T2000\n"
                    "M205 X8 Y8 Z0.4 E4.5\nM566 X600 Y600\nM104 S0\nM104 S215\nM140 S60\nM190 S60\nG28\nG90\nM82\n"
                    "G1 X5 Y5 E12 F1200 ; purge\nG92 E0\n";
    // The seed is fixed, so that a run over this text can be repeated and a difference between two
    // analyses comes from the analyses and not from the text.
    test::Rng rng(5);
    // Every line formatted below must fit here with its line end: snprintf cuts a longer one
    // without a word, and it would then run into the next line.
    char line[160];
    // The last absolute E position meant for the text. It starts at 0 because the opening ends in
    // G92 E0 after a purge up to E12, and it must follow every reset written below.
    double e = 0;
    for (unsigned layer = 0; layer < layers; ++layer) {
        std::snprintf(line, sizeof(line), ";LAYER:%u\nG1 Z%.3f F720\n", layer, 0.2 * (layer + 1));
        t += line;
        // Over 40 layers the remainders 0 to 3 come up five times and 4 to 8 four times, so every
        // case runs more than once and plain layers lie between. Fewer than seven layers would
        // leave cases out.
        switch (layer % 9) {
        case 1:
            t += "T1\nG10 P1 S205 R170\nM568 P1 S207\n";
            break;
        case 2:
            t += "M83\nG91\nG1 X1 E0.2\nG90\nG1 E-0.5\nM82\nG92 E0\n";
            // Goes with the G92 E0 just written. Without it the next move would ask for the whole
            // total so far in one step.
            e = 0;
            break;
        case 3:
            t += "G20\nG1 X2 Y2 E0.01 F60\nG21\nT0\n";
            break;
        case 4:
            t += "M200 D1.75\nG1 X20 Y20 E2.4\nM200 S0\nM200 S1\nM200 D0\n";
            break;
        case 5:
            t += "SET_VELOCITY_LIMIT VELOCITY=250 ACCEL=2800 SQUARE_CORNER_VELOCITY=5\nM205 X9 J0.02\n";
            break;
        case 6:
            t += "G4 P120\nG4 S1\nG28 X\nM109 S210\nN12 G1 X3 Y4 E0.1*77\nG29.1\nM107\n";
            break;
        default:
            break;
        }
        for (unsigned i = 0; i < 40; ++i) {
            // Adds 0.02 to 0.02999 a move, so E always climbs and the 40 moves of a layer extrude
            // between 0.8 and 1.2.
            e += 0.02 + rng.below(1000u) / 100000.0;
            std::snprintf(line, sizeof(line), "G1 X%.3f Y%.3f E%.5f F%u ; move %u\n", rng.below(20000u) / 100.0,
                          rng.below(20000u) / 100.0, e, 1200 + 60 * rng.below(50u), i);
            t += line;
            // True for i = 0, 13, 26 and 39: four pairs of arcs a layer, one given by its centre
            // offsets and one by a radius.
            if (i % 13 == 0) {
                std::snprintf(line, sizeof(line), "G2 X%.3f Y%.3f I5 J-3 E%.5f\nG3 X10 Y10 R-4 E%.5f\n",
                              rng.below(20000u) / 100.0, rng.below(20000u) / 100.0, e + 0.1, e + 0.2);
                t += line;
                // Catches up with the second arc. From e = 1.0 the arcs end at 1.1 and 1.2, and
                // the next move must start from 1.2, or it would pull filament back.
                e += 0.2;
            }
        }
        // A retraction of 0.8 that `e` deliberately leaves out: the next layer's first absolute E
        // lies above `e` again and so undoes it, except where that layer resets E first.
        t += "G1 E" + std::to_string(e - 0.8) + " F2100\n;TYPE:Travel\nG0 X100 Y100 F7800\n";
    }
    // The text ends in exactly one LF, which the fixtures without a full final line end rely on
    // when they cut off the last byte.
    return t + "M104 S0\nM140 S0\nM84\n";
}

std::string with_line_ends(std::string text, std::string_view end) {
    std::string out;
    for (const char c : text) {
        // Only LF is replaced, so the text passed in should have plain LF line ends; a CR already
        // in it would stay and add to the new end.
        if (c == '\n')
            out += end;
        else
            out += c;
    }
    return out;
}

::testing::AssertionResult same_figures(const PrintFigures& a, const PrintFigures& b) {
    // Both arrays list the same members in the same order, and a failure names only the index:
    // figure 6 is print_time_s. A new figure has to go into both at the same place.
    const double doubles_a[] = {
        a.filament_mm,           a.start_filament_mm, a.max_layer_z,        a.first_layer_z, a.first_nozzle_temperature,
        a.first_bed_temperature, a.print_time_s,      a.first_layer_time_s, a.m200_diameter, a.volumetric_diameter};
    const double doubles_b[] = {
        b.filament_mm,           b.start_filament_mm, b.max_layer_z,        b.first_layer_z, b.first_nozzle_temperature,
        b.first_bed_temperature, b.print_time_s,      b.first_layer_time_s, b.m200_diameter, b.volumetric_diameter};
    for (size_t i = 0; i < std::size(doubles_a); ++i) {
        // Exact on purpose, with no tolerance. A NaN fails too, even when both sides have it,
        // since it equals nothing.
        if (!(doubles_a[i] == doubles_b[i]))
            return ::testing::AssertionFailure() << "figure " << i << ": " << doubles_a[i] << " != " << doubles_b[i];
    }
    if (a.layer_count != b.layer_count || a.tool_changes != b.tool_changes || a.move_count != b.move_count ||
        a.line_count != b.line_count)
        return ::testing::AssertionFailure() << "counts differ: lines " << a.line_count << " " << b.line_count
                                             << ", moves " << a.move_count << " " << b.move_count;
    // Must come before the loop, which indexes both lists by the length of the first. Entries are
    // compared by position, so the order of the tools counts as well.
    if (a.filament_per_tool.size() != b.filament_per_tool.size())
        return ::testing::AssertionFailure() << "tools differ";
    for (size_t i = 0; i < a.filament_per_tool.size(); ++i) {
        if (a.filament_per_tool[i].tool != b.filament_per_tool[i].tool ||
            !(a.filament_per_tool[i].filament_mm == b.filament_per_tool[i].filament_mm))
            return ::testing::AssertionFailure() << "tool entry " << i << " differs";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_limits(const MachineSetup& a, const MachineSetup& b) {
    // The index serves both as the LimitField and as the place in `sources`, so a limit with the
    // right value but a different source entry also fails.
    for (size_t i = 0; i < LIMIT_FIELD_COUNT; ++i) {
        const LimitField field = static_cast<LimitField>(i);
        if (!(analyse::limit_value(a.limits, field) == analyse::limit_value(b.limits, field)) ||
            a.sources[i] != b.sources[i])
            return ::testing::AssertionFailure() << analyse::limit_name(field) << " differs";
    }
    return ::testing::AssertionSuccess();
}

// The text handed in as parts ending at `cuts` (offsets, ascending).
void feed_in_parts(ParallelAnalysis& parallel, std::string_view text, const std::vector<size_t>& cuts) {
    size_t from = 0;
    // A cut below the one before it would make `cut - from` wrap round and hand in the whole rest,
    // hence the ascending order. With no cuts the loop does nothing and the text goes in as one
    // part.
    for (const size_t cut : cuts) {
        parallel.feed(text.substr(from, cut - from));
        from = cut;
    }
    parallel.feed(text.substr(from));
}

// Offsets of the awkward places in `text`: inside a line, at each ";", right
// after each layer marker's line end, between a CR and its LF.
std::vector<size_t> awkward_cuts(std::string_view text) {
    std::vector<size_t> cuts;
    size_t line_start = 0;
    // Starts at 1 and stops short of the size, so that no cut makes an empty first or last part.
    for (size_t i = 1; i < text.size(); ++i) {
        bool after_marker = false;
        if (text[i - 1] == '\n' || text[i - 1] == '\r') {
            // Looks at the line that has just ended, so it has to run before `line_start` moves
            // on. In ";LAYER:0\nG1 X5" the LF is at 8, and at i = 9 the compare finds the marker
            // and a cut falls before the G. The six characters also match ";LAYER_CHANGE".
            after_marker = text.compare(line_start, 6, ";LAYER") == 0;
            line_start = i;
        }
        // One test for all reasons, so an offset that meets several is added once and the list
        // stays strictly ascending. The step of 97 puts cuts inside lines wherever they happen to
        // lie.
        if (text[i] == ';' || after_marker || (text[i - 1] == '\r' && text[i] == '\n') || i % 97 == 0)
            cuts.push_back(i);
    }
    return cuts;
}

struct Fixture {
    const char* name;
    std::string text;
};

std::vector<Fixture> fixtures() {
    const std::string print = varied_print(40);
    // "final CR" is the CR LF text without its last byte, so it ends between the two. The
    // 5000-character comment spans many pieces of 1, 7 or 300 bytes, and "\r\n\r" in the marker
    // text is a CR LF followed by a blank line ended by a lone CR.
    return {
        {"LF print", print},
        {"CR LF print", with_line_ends(print, "\r\n")},
        {"CR print", with_line_ends(print, "\r")},
        {"no final line end", print.substr(0, print.size() - 1)},
        {"final CR", with_line_ends(print, "\r\n").substr(0, with_line_ends(print, "\r\n").size() - 1)},
        {"one line", "G1 X10 E2 F600"},
        {"blank lines and markers", "\n\n;LAYER:0\n\nG1 X5 E1\n;LAYER_CHANGE\r\n\rG1 X9 E3\n\n"},
        {"a line longer than any piece", "G1 X1 E1\n;" + std::string(5000, 'c') + "\nG1 X2 E2\n"},
        {"empty", ""},
    };
}

PrintFigures direct_figures(const std::string& text, MachineSetup& machine) {
    GCodeAnalyser analyser;
    analyser.feed_text(text);
    // The figures are taken before the machine setup, the same order in which the tests read the
    // analyser behind a ParallelAnalysis.
    const PrintFigures figures = analyser.finish();
    machine = analyser.machine();
    return figures;
}

// Each fixture is analysed directly once and then 24 times in parallel: 3 thread counts, 4 piece
// sizes and 2 ways of cutting the text.
TEST(ParallelAnalysis, EveryFigureIsTheDirectAnalysersWhereverThePiecesEnd) {
    for (const Fixture& f : fixtures()) {
        MachineSetup direct_machine;
        const PrintFigures direct = direct_figures(f.text, direct_machine);
        std::vector<size_t> cuts = awkward_cuts(f.text);
        std::vector<size_t> every_byte;
        // Texts of 400 bytes or more get no cuts here, which keeps the test short and makes this
        // second list the case of the whole text handed in at once. The 14 bytes of "one line" get
        // cuts 1 to 13, one byte a part.
        for (size_t i = 1; i < f.text.size() && f.text.size() < 400; ++i)
            every_byte.push_back(i);
        for (const unsigned threads : {1u, 2u, 8u}) {
            for (const size_t piece : {size_t{1}, size_t{7}, size_t{300}, ParallelAnalysis::PIECE_BYTES}) {
                for (const std::vector<size_t>* parts : {&cuts, &every_byte}) {
                    GCodeAnalyser analyser;
                    {
                        // The parallel run feeds the analyser declared outside this block. It is
                        // finished and destroyed before the figures are read from that analyser.
                        ParallelAnalysis parallel(analyser, threads, piece);
                        feed_in_parts(parallel, f.text, *parts);
                        parallel.finish();
                    }
                    const PrintFigures figures = analyser.finish();
                    // The last number counts the cuts, so 0 stands for the text handed in by a
                    // single call.
                    const std::string where = std::string(f.name) + ", " + std::to_string(threads) + " threads, " +
                                              "pieces of " + std::to_string(piece) + ", " +
                                              std::to_string(parts->size()) + " parts";
                    EXPECT_TRUE(same_figures(figures, direct)) << where;
                    EXPECT_TRUE(same_limits(analyser.machine(), direct_machine)) << where;
                }
            }
        }
    }
}

TEST(ParallelAnalysis, TheStoredFiguresAreTheDirectAnalysersText) {
    // What the conversion stores is made from the figures and limits; made
    // from either analysis, the texts are the same.
    const std::string text = varied_print(200);
    MachineSetup direct_machine;
    analyse::Analysis direct;
    direct.figures = direct_figures(text, direct_machine);
    direct.machine = direct_machine;
    // Works on the figures and the machine setup, so both are set first; the `chosen` values
    // compared below are read only after it.
    analyse::complete_analysis(direct);
    GCodeAnalyser analyser;
    {
        // At 41 bytes or more a move, 200 layers of 40 moves give over 300,000 bytes, far more
        // than one piece of 4096 for each of the 8 threads.
        ParallelAnalysis parallel(analyser, 8, 4096);
        parallel.feed(text);
        parallel.finish();
    }
    analyse::Analysis parallel;
    parallel.figures = analyser.finish();
    parallel.machine = analyser.machine();
    analyse::complete_analysis(parallel);
    EXPECT_EQ(analyse::format_duration(parallel.chosen.print_time_s.value),
              analyse::format_duration(direct.chosen.print_time_s.value));
    EXPECT_EQ(analyse::format_length(parallel.chosen.filament_mm.value),
              analyse::format_length(direct.chosen.filament_mm.value));
    EXPECT_EQ(analyse::format_length(parallel.chosen.filament_cm3.value),
              analyse::format_length(direct.chosen.filament_cm3.value));
    EXPECT_EQ(analyse::format_length(parallel.chosen.layer_height.value),
              analyse::format_length(direct.chosen.layer_height.value));
    EXPECT_EQ(parallel.chosen.layer_count.value, direct.chosen.layer_count.value);
    // Guards against equal but nearly empty results. Each layer writes 51 motion commands (the Z
    // move, 40 moves, 8 arcs, the retraction and the travel), so 200 layers hold at least 10,200.
    EXPECT_GT(direct.figures.move_count, 10000u);
}

} // namespace
} // namespace zantic::convert

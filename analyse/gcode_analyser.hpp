// G-code analyser: follows the commands of a G-code program line by line and
// computes the figures of the print (filament, layers, temperatures, tool
// changes, print time from the planner model).
#pragma once

#include "analyse/machine_limits.hpp"
#include "analyse/planner.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zantic::analyse {

// Printing moves closer than this in Z belong to the same layer, mm.
inline constexpr double LAYER_Z_TOLERANCE = 1e-5;

// Filament diameter assumed when the file does not name one, mm.
inline constexpr double DEFAULT_FILAMENT_DIAMETER = 1.75;

// Filament fed through one tool's extruder, mm.
struct ToolFilament {
    unsigned tool;
    double filament_mm;
};

struct PrintFigures {
    // Filament fed by the print (after the start G-code when the file marks
    // its layers): per stretch of E between resets (G92 E), the highest E
    // reached less the E at its start, so retractions and their recoveries
    // count once. In mm of filament, also where E counts mm3 (see
    // GCodeAnalyser::set_volumetric).
    double filament_mm{0.0};
    std::vector<ToolFilament> filament_per_tool; // in order of the tools' first extrusion
    double start_filament_mm{0.0};               // fed before the first layer marker, not in the above
    uint64_t layer_count{0};                     // heights of printing moves, in print order (see note_printing)
    double max_layer_z{0.0};                     // highest Z of a printing move
    double first_layer_z{0.0};                   // Z of the first printing move
    double first_nozzle_temperature{0.0};        // first M104/M109/M568/G10 P above 0; 0 when none
    double first_bed_temperature{0.0};           // first M140/M190 above 0; 0 when none
    uint64_t tool_changes{0};                    // T commands that select another tool than the current one
    double print_time_s{0.0};
    double first_layer_time_s{0.0};
    uint64_t move_count{0}; // G0-G3 with motion
    uint64_t line_count{0};
    double m200_diameter{0.0};       // the last M200 D above 0; 0 when none
    double volumetric_diameter{0.0}; // E last counted mm3 of filament of this diameter; 0 when never
};

// Volume of `filament_mm` of filament of `diameter_mm`, in cm3.
double filament_volume_cm3(double filament_mm, double diameter_mm);

// Cross-section of filament of `diameter_mm`, in mm2.
double filament_area_mm2(double diameter_mm);

class GCodeAnalyser;

// The lines of a piece of text as the analyser reads them, without any of its
// state: the commands it follows (G, M and T with their words, the
// SET_VELOCITY_LIMIT lines, the layer markers) in order, and the count of
// lines. Pieces of one text may be parsed on several threads at once and
// applied, in text order, to one analyser (GCodeAnalyser::apply); the figures
// are then those of feeding it the text, bit for bit, since it runs the same
// operations on the same values in the same order.
class ParsedLines {
public:
    // Empties it for the next piece, keeping its memory.
    void clear();

private:
    friend class GCodeAnalyser;
    enum class Kind : uint8_t { G, M, Tool, VelocityLimit, LayerMarker };
    struct Command {
        Kind kind;
        uint32_t code;    // G/M code, tool number, or index into texts
        uint32_t present; // letters with a value (A = bit 0); their values follow in `values`
    };
    std::vector<Command> commands;
    std::vector<double> values;
    std::vector<std::string> texts; // SET_VELOCITY_LIMIT lines
    uint64_t line_count{0};
};

// Cuts text into lines as the analyser does: at LF, CR or CR LF (a pair split
// between two calls is one line end); a line cut at the end of the text
// continues with the next call, and the rest after the last call is a line.
class LineSplitter {
public:
    template <typename OnLine> void feed(std::string_view text, OnLine&& on_line);
    template <typename OnLine> void finish(OnLine&& on_line);

    // The length of the longest start of `text` that ends on a line end after
    // which a new splitter goes on as this one would (after an LF, or after a
    // CR whose next byte is in `text`); 0 when there is none.
    static size_t whole_lines(std::string_view text);

private:
    std::string carry_;
    bool after_cr_{false};
};

// The planner's work that an analyser hands on instead of doing it (see
// GCodeAnalyser::plan_into), so that another thread can do it: the moves,
// stops, dwells and limit changes, in order.
class PlannerSteps {
public:
    // Empties it for the next steps, keeping its memory.
    void clear();

    // Does the steps on `planner`, in order, as the analyser would have.
    void run(Planner& planner) const;

private:
    friend class GCodeAnalyser;
    enum class Kind : uint8_t { Line, Move, Stop, Dwell, Limits };
    // A straight move (Line) in full; the others with an index into `moves`
    // or `limits`, or the seconds of a dwell in `length`.
    struct Step {
        Kind kind;
        bool extrudes;
        bool first_layer;
        uint32_t index;
        double length;
        double feedrate;
        AxisValues direction; // of a straight move, at both its ends
    };
    std::vector<Step> steps;
    std::vector<PlannedMove> moves; // arcs
    std::vector<MachineLimits> limits;
};

class GCodeAnalyser {
public:
    // Times the moves with the limits of `machine` until the file sets its own.
    explicit GCodeAnalyser(const MachineSetup& machine = {}) : planner_(machine.limits), machine_(machine) {}

    // One line, without its line end.
    void feed_line(std::string_view line);

    // Any amount of text; lines end at LF or CR, and a line cut at the end of
    // `text` continues with the next call.
    void feed_text(std::string_view text);

    // The lines of `text`, a piece that starts where a line starts, into
    // `out` (emptied first); when `last`, a rest without a line end is a
    // line. A piece ends on a line end of LineSplitter::whole_lines, except
    // the text's last piece. Touches no analyser.
    static void parse(std::string_view text, bool last, ParsedLines& out);

    // Follows the lines `parsed` holds, as feed_line would one by one.
    void apply(const ParsedLines& parsed);

    // From now on (until called with null) the planner's work goes into
    // `steps` instead of the analyser's planner, which is left to whoever
    // runs the steps on it (planner()). finish() must come after the last
    // steps have run, without steps.
    void plan_into(PlannerSteps* steps) { steps_ = steps; }
    Planner& planner() { return planner_; }

    // From now on E counts mm3 of filament of `diameter_mm` (as in flavours
    // whose firmware extrudes by volume), until M200 says otherwise; E
    // distances reach the planner and the figures as mm of filament.
    // `diameter_mm` must be above 0.
    void set_volumetric(double diameter_mm);

    // Ends the program (the machine comes to rest) and returns the figures.
    // Feeding more lines afterwards continues the same program.
    PrintFigures finish();

    // The limits in effect after the lines fed so far, and their sources.
    const MachineSetup& machine() const { return machine_; }

private:
    struct Words;
    struct Direct;
    struct Recorder;
    template <typename Sink> static void parse_line(std::string_view line, Sink& sink);
    static bool is_layer_marker(std::string_view comment);
    void start_print();
    void command_g(unsigned code, const Words& words);
    void command_m(unsigned code, const Words& words);
    void set_temperature(double& first, const Words& words, bool waits);
    void volumetric_extrusion(const Words& words);
    void set_tool_temperature(const Words& words);
    void tool_change(unsigned tool);
    // After a move of E: the rise above the stretch's highest E is filament
    // fed, to the current tool.
    void count_fed_filament() {
        const double e = position_[AXIS_E];
        if (!(e > e_high_))
            return;
        if (tool_slot_ == SIZE_MAX)
            find_tool_slot(true);
        figures_.filament_per_tool[tool_slot_].filament_mm += e - e_high_;
        e_high_ = e;
    }
    void find_tool_slot(bool create);
    void velocity_limit(std::string_view line);
    void set_limit(LimitField field, double value);
    AxisValues take_motion(const Words& words);
    void linear_move(const Words& words);
    void arc_move(const Words& words, bool clockwise);
    void set_position(const Words& words);
    void home(const Words& words);
    void queue_move(const AxisValues& delta, const AxisValues& entry_direction, const AxisValues& exit_direction,
                    double length, double radius);
    // A printing move at height z; `ramp` when the move itself rose to z.
    void note_printing(double z, bool ramp) {
        if (has_layer_ && !ramp && z - print_z_ <= LAYER_Z_TOLERANCE && print_z_ - z <= LAYER_Z_TOLERANCE)
            return; // the height of the printing move before, which max_layer_z has seen
        change_layer(z, ramp);
    }
    void change_layer(double z, bool ramp);
    void record_move(const AxisValues& delta, const AxisValues& entry_direction, const AxisValues& exit_direction,
                     double length, double radius);
    void plan_stop();
    void plan_limits();

    Planner planner_;
    PlannerSteps* steps_{nullptr};
    MachineSetup machine_;
    AxisValues position_{};  // mm, machine coordinates as the program sets them
    double feedrate_{25.0};  // mm/s, until the file sets one
    double unit_scale_{1.0}; // 25.4 after G20
    bool relative_axes_{false};
    bool relative_extruder_{false};
    bool volumetric_{false};                   // E counts mm3
    double e_scale_{1.0};                      // mm of filament per E unit: 1, or 1 / area when E counts mm3
    double m200_diameter_{0.0};                // the diameter M200 D last set, mm
    double e_high_{0.0};                       // highest E since the last reset, mm
    size_t tool_slot_{SIZE_MAX};               // index of the current tool in figures_.filament_per_tool
    std::vector<double> retracted_;            // per entry of filament_per_tool: its retraction when last left, mm
    bool print_started_{false};                // a layer marker was met
    std::vector<ToolFilament> start_filament_; // filament_per_tool at the first layer marker
    PrintFigures figures_;
    double layer_z_{0.0};
    double print_z_{0.0};    // height of the last printing move, mm
    double layer_step_{0.0}; // the last rise between two layers, mm
    bool has_layer_{false};
    int current_tool_{-1};
    LineSplitter lines_;
};

template <typename OnLine> void LineSplitter::feed(std::string_view text, OnLine&& on_line) {
    const char* p = text.data();
    const char* const end = p + text.size();
    // The LF of a CR LF pair split between two calls.
    if (after_cr_ && p < end && *p == '\n')
        ++p;
    after_cr_ = false;
    // The next CR at or after p (or end): searched once per CR rather than
    // once per line, since most text has none.
    const char* next_cr = p;
    bool search_cr = true;
    while (p < end) {
        if (search_cr || next_cr < p) {
            search_cr = false;
            next_cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
            if (next_cr == nullptr)
                next_cr = end;
        }
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = lf != nullptr && lf < next_cr ? lf : next_cr;
        if (stop == end) {
            carry_.append(p, static_cast<size_t>(end - p));
            return;
        }
        if (carry_.empty()) {
            on_line(std::string_view(p, static_cast<size_t>(stop - p)));
        } else {
            carry_.append(p, static_cast<size_t>(stop - p));
            on_line(std::string_view(carry_));
            carry_.clear();
        }
        p = stop + 1;
        if (*stop == '\r') {
            if (p == end)
                after_cr_ = true;
            else if (*p == '\n')
                ++p;
        }
    }
}

template <typename OnLine> void LineSplitter::finish(OnLine&& on_line) {
    if (!carry_.empty()) {
        std::string last;
        last.swap(carry_);
        on_line(std::string_view(last));
    }
}

} // namespace zantic::analyse

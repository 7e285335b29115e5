// G-code analyser: a small interpreter of the commands that move the machine or
// set what the figures of a print depend on. It reads lines only (never a file
// format), so it serves ASCII files and the decoded G-code of binary files.
//
// State followed per line:
// - Position (X, Y, Z, E) in mm; G90/G91 switch all axes between absolute and
//   relative, M82/M83 the extruder alone (E is relative under G91 or M83);
//   G92 sets positions without motion (G92 alone sets all to 0); G28 homes the
//   named axes (all of X, Y, Z when none is named) to 0; G20/G21 switch units
//   between inches and mm (coordinates, arc parameters and feed rates).
// - Feed rate F (mm/min in the file, mm/s inside), shared by G0 and G1, modal.
// - Moves: G0/G1 straight, G2/G3 arcs (centre by I/J offsets or radius R, the
//   length of the helix over the swept angle; equal start and end is a full
//   circle). Every move goes to the planner (planner.cpp documents the model).
// - Filament: what slicers report, the filament fed by the print: from the
//   producer's first layer marker (";LAYER:0", ";LAYER_CHANGE") where it
//   writes them, so that the start G-code's purge line is left out as slicers
//   leave it out; from the first line otherwise. Between two resets
//   (G92 naming E, or G92 alone) E rises and falls; only rises above the
//   highest E of the stretch feed filament, so a retraction and its recovery
//   count once and the retraction never lowers the total. A reset keeps the
//   retraction pending (the new stretch's highest E is the new E plus it), so
//   a recovery after "retract, G92 E0" feeds nothing either. Counted per tool
//   (the one T last selected; tool 0 before any T), each tool with its own
//   pending retraction.
// - Volumetric E: after M200 D<d> (d > 0; D0 or S0 ends it, S1 resumes it with
//   the last diameter), or when set_volumetric says so for the whole file, E
//   words count mm3 of filament of diameter d. They are turned into mm of
//   filament as they are read, so the planner times E distances in mm and the
//   figures are lengths.
// - Layers: a printing move extrudes (dE > 0) while moving X or Y. A printing
//   move at another Z than the current layer, reached by a move of its own (a
//   step), begins a layer. A printing move that rises while it prints (a ramp:
//   spiral or vase mode climbs a little with every move) begins one only once
//   the climb since the current layer reaches the last step between layers
//   (the first layer's height before any step), so a spiral counts its turns;
//   a printing move without Z inside the climb stays in its layer.
// - Temperatures: the first M104/M109 (nozzle) and M140/M190 (bed) with a value
//   above 0, from S (or R for the waiting forms); the tool temperatures of
//   G10 P<tool> S<active> R<standby> and M568 P<tool> S R (RepRapFirmware) set
//   the nozzle from S.
// - Tool changes: T<n> selecting a tool other than the current one; the first
//   T only sets the starting tool.
// - Limits: the machine setup given at construction (machine_limits.cpp: the
//   producer's settings over the firmware's defaults), then as the file sets
//   them: M201 maximum accelerations, M203 maximum feed rates (mm/s; mm/min
//   on RepRapFirmware), M204 accelerations (S: print and travel, P: print,
//   R: retract, T: travel), M205 jerk X/Y/Z/E and junction deviation J, M566
//   jerk in mm/min, and the SET_VELOCITY_LIMIT command (VELOCITY, ACCEL,
//   SQUARE_CORNER_VELOCITY, the last turned into the equivalent junction
//   deviation).
// - Rest: G4 dwells (P ms, S s), G28 and the heating waits M109/M190 stop the
//   machine.
//
// Speed: a line is scanned once; only lines that start with G, M, T or S (after
// blanks and an optional N line number) are parsed further, with a number
// reader of its own (decimal mantissa times a power of ten). Comments end the
// parsing of a line. A number too large for a double (hundreds of digits) is
// no value: its word counts as absent, so every figure stays finite.
#include "analyse/gcode_analyser.hpp"

#include "core/bits.hpp"
#include "core/gcode_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zantic::analyse {

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double MM_PER_INCH = 25.4;
// Digits of a mantissa that still fit in 64 bits exactly.
constexpr ptrdiff_t MAX_MANTISSA_DIGITS = 19;

constexpr double INVERSE_POW10[] = {1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,  1e-8,  1e-9, 1e-10,
                                    1e-11, 1e-12, 1e-13, 1e-14, 1e-15, 1e-16, 1e-17, 1e-18, 1e-19, 1e-20};

using core::is_blank;
using core::is_digit;
inline char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// A decimal number at p: optional sign, digits, optional fraction. Leaves p
// after it; false (p unchanged) when no digit follows. Up to
// MAX_MANTISSA_DIGITS digits the value is the integer of all digits times a
// negative power of ten, within one unit in the last place of the decimal (a
// division would round correctly but costs a fifth of the whole analysis);
// longer numbers take the library's strtod. A number whose value is not
// finite is none: false.
inline bool parse_number(const char*& p, const char* end, double& out) {
    const char* q = p;
    bool negative = false;
    if (q < end && (*q == '-' || *q == '+')) {
        negative = *q == '-';
        ++q;
    }
    const char* const first = q;
    uint64_t mantissa = 0;
    while (q < end && is_digit(*q))
        mantissa = mantissa * 10 + static_cast<uint64_t>(*q++ - '0');
    ptrdiff_t digits = q - first;
    ptrdiff_t fraction = 0;
    if (q < end && *q == '.') {
        const char* const point = ++q;
        while (q < end && is_digit(*q))
            mantissa = mantissa * 10 + static_cast<uint64_t>(*q++ - '0');
        fraction = q - point;
        digits += fraction;
    }
    if (digits == 0)
        return false;
    double v;
    if (digits <= MAX_MANTISSA_DIGITS && fraction <= 20) {
        v = static_cast<double>(mantissa);
        if (fraction > 0)
            v *= INVERSE_POW10[fraction];
    } else {
        const std::string text(first, q);
        v = std::strtod(text.c_str(), nullptr);
        if (!std::isfinite(v))
            return false;
    }
    out = negative ? -v : v;
    p = q;
    return true;
}

unsigned parse_code(const char*& p, const char* end) {
    unsigned code = 0;
    for (int n = 0; p < end && is_digit(*p) && n < 6; ++p, ++n)
        code = code * 10 + static_cast<unsigned>(*p - '0');
    return code;
}

// A line (from its first letter on) of the SET_VELOCITY_LIMIT command.
bool is_velocity_limit(std::string_view line) {
    constexpr std::string_view COMMAND = "SET_VELOCITY_LIMIT";
    return line.size() >= COMMAND.size() && line.compare(0, COMMAND.size(), COMMAND) == 0;
}

double length_of(const AxisValues& d) {
    return std::sqrt(d[AXIS_X] * d[AXIS_X] + d[AXIS_Y] * d[AXIS_Y] + d[AXIS_Z] * d[AXIS_Z]);
}

} // namespace

// The letter words of one command: value and presence per letter.
struct GCodeAnalyser::Words {
    double value[26];
    uint32_t present{0};

    bool has(char letter) const { return (present >> (letter - 'A') & 1) != 0; }
    double get(char letter) const { return value[letter - 'A']; }

    void parse(const char* p, const char* end) {
        while (p < end) {
            const char c = upper(*p);
            if (c == ';' || c == '*' || c == '\0') // a NUL ends the line, as the line reader cuts it
                return;
            if (c == '(') {
                const void* close = std::memchr(p, ')', static_cast<size_t>(end - p));
                if (close == nullptr)
                    return;
                p = static_cast<const char*>(close) + 1;
                continue;
            }
            ++p;
            if (c < 'A' || c > 'Z')
                continue;
            while (p < end && is_blank(*p))
                ++p;
            double v;
            if (parse_number(p, end, v)) {
                value[c - 'A'] = v;
                present |= uint32_t{1} << (c - 'A');
            }
        }
    }
};

double filament_volume_cm3(double filament_mm, double diameter_mm) {
    return filament_mm * filament_area_mm2(diameter_mm) / 1000.0;
}

double filament_area_mm2(double diameter_mm) {
    const double radius = diameter_mm / 2.0;
    return PI * radius * radius;
}

void GCodeAnalyser::set_volumetric(double diameter_mm) {
    m200_diameter_ = diameter_mm;
    volumetric_ = true;
    e_scale_ = 1.0 / filament_area_mm2(diameter_mm);
    figures_.volumetric_diameter = diameter_mm;
}

// The commands of one line, to `sink`: g(code, words) and m(code, words) for
// G and M codes without a subcode, tool(n) for T<n>, velocity(text) for a
// line that starts with S (from the S on) and comment(text) for a comment
// line (after the ";").
template <typename Sink> void GCodeAnalyser::parse_line(std::string_view line, Sink& sink) {
    const char* p = line.data();
    const char* const end = p + line.size();
    while (p < end && is_blank(*p))
        ++p;
    if (p == end)
        return;
    if (upper(*p) == 'N') {
        ++p;
        while (p < end && (is_digit(*p) || *p == '-'))
            ++p;
        while (p < end && is_blank(*p))
            ++p;
        if (p == end)
            return;
    }
    const char letter = upper(*p);
    if (letter == 'G' || letter == 'M') {
        ++p;
        if (p == end || !is_digit(*p))
            return;
        const unsigned code = parse_code(p, end);
        if (p < end && *p == '.') // subcodes such as G29.1 are not followed
            return;
        Words words;
        words.parse(p, end);
        if (letter == 'G')
            sink.g(code, words);
        else
            sink.m(code, words);
    } else if (letter == 'T') {
        ++p;
        if (p < end && is_digit(*p))
            sink.tool(parse_code(p, end));
    } else if (letter == 'S') {
        sink.velocity(std::string_view(p, static_cast<size_t>(end - p)));
    } else if (letter == ';') {
        sink.comment(std::string_view(p + 1, static_cast<size_t>(end - p - 1)));
    }
}

// The analyser following each command as it is parsed.
struct GCodeAnalyser::Direct {
    GCodeAnalyser& analyser;
    void g(unsigned code, const Words& words) { analyser.command_g(code, words); }
    void m(unsigned code, const Words& words) { analyser.command_m(code, words); }
    void tool(unsigned tool) { analyser.tool_change(tool); }
    void velocity(std::string_view text) { analyser.velocity_limit(text); }
    void comment(std::string_view text) {
        if (!analyser.print_started_ && is_layer_marker(text))
            analyser.start_print();
    }
};

// Each command as it is parsed into ParsedLines, for apply.
struct GCodeAnalyser::Recorder {
    ParsedLines& out;
    void words(ParsedLines::Kind kind, unsigned code, const Words& words) {
        out.commands.push_back({kind, code, words.present});
        for (uint32_t bits = words.present; bits != 0; bits &= bits - 1)
            out.values.push_back(words.value[core::lowest_set_bit(bits)]);
    }
    void g(unsigned code, const Words& w) { words(ParsedLines::Kind::G, code, w); }
    void m(unsigned code, const Words& w) { words(ParsedLines::Kind::M, code, w); }
    void tool(unsigned tool) { out.commands.push_back({ParsedLines::Kind::Tool, tool, 0}); }
    void velocity(std::string_view text) {
        if (!is_velocity_limit(text))
            return;
        out.commands.push_back({ParsedLines::Kind::VelocityLimit, static_cast<uint32_t>(out.texts.size()), 0});
        out.texts.emplace_back(text);
    }
    void comment(std::string_view text) {
        if (is_layer_marker(text))
            out.commands.push_back({ParsedLines::Kind::LayerMarker, 0, 0});
    }
};

void ParsedLines::clear() {
    commands.clear();
    values.clear();
    texts.clear();
    line_count = 0;
}

// The latest line end is the cut, but not a CR in the last byte: an LF may
// follow it in the next piece.
size_t LineSplitter::whole_lines(std::string_view text) {
    for (size_t i = text.size(); i > 0; --i) {
        const char c = text[i - 1];
        if (c == '\n' || (c == '\r' && i < text.size()))
            return i;
    }
    return 0;
}

void GCodeAnalyser::feed_line(std::string_view line) {
    ++figures_.line_count;
    Direct direct{*this};
    parse_line(line, direct);
}

void GCodeAnalyser::parse(std::string_view text, bool last, ParsedLines& out) {
    out.clear();
    Recorder recorder{out};
    LineSplitter lines;
    auto on_line = [&](std::string_view line) {
        ++out.line_count;
        parse_line(line, recorder);
    };
    lines.feed(text, on_line);
    if (last)
        lines.finish(on_line);
}

void GCodeAnalyser::apply(const ParsedLines& parsed) {
    figures_.line_count += parsed.line_count;
    const double* value = parsed.values.data();
    for (const ParsedLines::Command& c : parsed.commands) {
        switch (c.kind) {
        case ParsedLines::Kind::G:
        case ParsedLines::Kind::M: {
            Words words;
            words.present = c.present;
            for (uint32_t bits = c.present; bits != 0; bits &= bits - 1)
                words.value[core::lowest_set_bit(bits)] = *value++;
            if (c.kind == ParsedLines::Kind::G)
                command_g(c.code, words);
            else
                command_m(c.code, words);
            break;
        }
        case ParsedLines::Kind::Tool:
            tool_change(c.code);
            break;
        case ParsedLines::Kind::VelocityLimit:
            velocity_limit(parsed.texts[c.code]);
            break;
        case ParsedLines::Kind::LayerMarker:
            if (!print_started_)
                start_print();
            break;
        }
    }
}

// The marker of the first layer, ";LAYER:0" (";LAYER:-<n>" for a raft below
// it) or the first ";LAYER_CHANGE", ends the start G-code: the filament fed
// before it (a purge line) is no filament of the print.
bool GCodeAnalyser::is_layer_marker(std::string_view comment) {
    constexpr std::string_view NUMBERED = "LAYER:";
    constexpr std::string_view CHANGE = "LAYER_CHANGE";
    const bool numbered = comment.size() > NUMBERED.size() && comment.compare(0, NUMBERED.size(), NUMBERED) == 0 &&
                          (comment[NUMBERED.size()] == '0' || comment[NUMBERED.size()] == '-');
    return numbered || (comment.size() >= CHANGE.size() && comment.compare(0, CHANGE.size(), CHANGE) == 0);
}

void GCodeAnalyser::start_print() {
    print_started_ = true;
    start_filament_ = figures_.filament_per_tool;
}

void GCodeAnalyser::feed_text(std::string_view text) {
    lines_.feed(text, [this](std::string_view line) { feed_line(line); });
}

PrintFigures GCodeAnalyser::finish() {
    lines_.finish([this](std::string_view line) { feed_line(line); });
    planner_.stop();
    figures_.print_time_s = planner_.total_time();
    figures_.first_layer_time_s = planner_.first_layer_time();
    PrintFigures out = figures_;
    out.filament_mm = out.start_filament_mm = 0;
    for (ToolFilament& t : out.filament_per_tool) {
        for (const ToolFilament& start : start_filament_) {
            if (start.tool == t.tool) {
                t.filament_mm -= start.filament_mm;
                out.start_filament_mm += start.filament_mm;
            }
        }
        out.filament_mm += t.filament_mm;
    }
    return out;
}

void GCodeAnalyser::command_g(unsigned code, const Words& words) {
    switch (code) {
    case 0:
    case 1:
        linear_move(words);
        break;
    case 2:
    case 3:
        arc_move(words, code == 2);
        break;
    case 10:
        // RepRapFirmware's tool temperatures; without P it is a retraction,
        // with L it sets offsets.
        if (words.has('P') && !words.has('L'))
            set_tool_temperature(words);
        break;
    case 4: {
        double seconds = 0;
        if (words.has('P'))
            seconds = words.get('P') / 1000.0;
        else if (words.has('S'))
            seconds = words.get('S');
        if (steps_ != nullptr)
            steps_->steps.push_back(
                {PlannerSteps::Kind::Dwell, false, figures_.layer_count <= 1, 0, seconds, 0.0, AxisValues{}});
        else
            planner_.dwell(seconds, figures_.layer_count <= 1);
        break;
    }
    case 20:
        unit_scale_ = MM_PER_INCH;
        break;
    case 21:
        unit_scale_ = 1.0;
        break;
    case 28:
        home(words);
        break;
    case 90:
        relative_axes_ = false;
        break;
    case 91:
        relative_axes_ = true;
        break;
    case 92:
        set_position(words);
        break;
    default:
        break;
    }
}

void GCodeAnalyser::command_m(unsigned code, const Words& words) {
    constexpr char AXIS_LETTERS[AXIS_COUNT] = {'X', 'Y', 'Z', 'E'};
    switch (code) {
    case 82:
        relative_extruder_ = false;
        break;
    case 83:
        relative_extruder_ = true;
        break;
    case 104:
    case 109:
        set_temperature(figures_.first_nozzle_temperature, words, code == 109);
        break;
    case 140:
    case 190:
        set_temperature(figures_.first_bed_temperature, words, code == 190);
        break;
    case 200:
        volumetric_extrusion(words);
        break;
    case 568:
        set_tool_temperature(words);
        break;
    case 201:
    case 203:
    case 566: {
        const double feedrate_scale = feedrate_command_scale(machine_.firmware);
        for (size_t i = 0; i < AXIS_COUNT; ++i) {
            if (!words.has(AXIS_LETTERS[i]) || words.get(AXIS_LETTERS[i]) <= 0)
                continue;
            const double v = words.get(AXIS_LETTERS[i]);
            if (code == 201)
                set_limit(max_acceleration_field(i), v);
            else if (code == 203)
                set_limit(max_feedrate_field(i), v * feedrate_scale);
            else
                set_limit(jerk_field(i), v / 60.0);
        }
        break;
    }
    case 204:
        if (words.has('S') && words.get('S') > 0) {
            set_limit(LimitField::PrintAcceleration, words.get('S'));
            set_limit(LimitField::TravelAcceleration, words.get('S'));
        }
        if (words.has('P') && words.get('P') > 0)
            set_limit(LimitField::PrintAcceleration, words.get('P'));
        if (words.has('R') && words.get('R') > 0)
            set_limit(LimitField::RetractAcceleration, words.get('R'));
        if (words.has('T') && words.get('T') > 0)
            set_limit(LimitField::TravelAcceleration, words.get('T'));
        break;
    case 205:
        for (size_t i = 0; i < AXIS_COUNT; ++i) {
            if (words.has(AXIS_LETTERS[i]) && words.get(AXIS_LETTERS[i]) >= 0)
                set_limit(jerk_field(i), words.get(AXIS_LETTERS[i]));
        }
        if (words.has('J') && words.get('J') >= 0)
            set_limit(LimitField::JunctionDeviation, words.get('J'));
        break;
    default:
        break;
    }
}

// A limit the file sets: it holds for the moves that follow.
void GCodeAnalyser::set_limit(LimitField field, double value) {
    machine_.set(field, value, LimitSource::GCode);
    plan_limits();
}

void GCodeAnalyser::plan_limits() {
    if (steps_ == nullptr) {
        planner_.limits() = machine_.limits;
        return;
    }
    steps_->steps.push_back({PlannerSteps::Kind::Limits, false, false, static_cast<uint32_t>(steps_->limits.size()),
                             0.0, 0.0, AxisValues{}});
    steps_->limits.push_back(machine_.limits);
}

void GCodeAnalyser::plan_stop() {
    if (steps_ != nullptr)
        steps_->steps.push_back({PlannerSteps::Kind::Stop, false, false, 0, 0.0, 0.0, AxisValues{}});
    else
        planner_.stop();
}

// M104/M109 (nozzle) and M140/M190 (bed): the first target above 0, from S or
// else R, is the first temperature; the waiting forms stop the machine there.
void GCodeAnalyser::set_temperature(double& first, const Words& words, bool waits) {
    const char letter = words.has('S') ? 'S' : 'R';
    if (first <= 0 && words.has(letter) && words.get(letter) > 0)
        first = words.get(letter);
    if (waits)
        plan_stop();
}

// M200 D<diameter> [S0|S1]: D above 0 sets the diameter and turns volumetric
// E on, D0 turns it off; S0 turns it off, S1 on with the diameter set before.
void GCodeAnalyser::volumetric_extrusion(const Words& words) {
    bool on = volumetric_;
    if (words.has('D')) {
        const double d = words.get('D');
        on = d > 0;
        if (on)
            m200_diameter_ = d;
    }
    if (words.has('S'))
        on = words.get('S') != 0 && m200_diameter_ > 0;
    if (on) {
        set_volumetric(m200_diameter_);
        figures_.m200_diameter = m200_diameter_;
    } else {
        volumetric_ = false;
        e_scale_ = 1.0;
    }
}

// G10 P<tool> S<active> R<standby>, M568 likewise: the active temperature.
void GCodeAnalyser::set_tool_temperature(const Words& words) {
    if (figures_.first_nozzle_temperature <= 0 && words.has('S') && words.get('S') > 0)
        figures_.first_nozzle_temperature = words.get('S');
}

// A tool change keeps the retraction the old tool is left with and takes up
// the one the new tool was left with (its recovery feeds nothing).
void GCodeAnalyser::tool_change(unsigned tool) {
    const int selected = static_cast<int>(tool);
    if (current_tool_ >= 0 && selected != current_tool_)
        ++figures_.tool_changes;
    if (selected != current_tool_) {
        if (tool_slot_ != SIZE_MAX)
            retracted_[tool_slot_] = e_high_ - position_[AXIS_E];
        tool_slot_ = SIZE_MAX;
        current_tool_ = selected;
        find_tool_slot(false);
        e_high_ = position_[AXIS_E] + (tool_slot_ != SIZE_MAX ? retracted_[tool_slot_] : 0.0);
    }
    current_tool_ = selected;
}

// The entry of the current tool in the filament per tool, made (when
// `create`) on its first extrusion; looked up once per tool change. SIZE_MAX
// when there is none.
void GCodeAnalyser::find_tool_slot(bool create) {
    std::vector<ToolFilament>& tools = figures_.filament_per_tool;
    const unsigned tool = current_tool_ < 0 ? 0u : static_cast<unsigned>(current_tool_);
    tool_slot_ = SIZE_MAX;
    for (size_t i = 0; i < tools.size(); ++i) {
        if (tools[i].tool == tool)
            tool_slot_ = i;
    }
    if (tool_slot_ == SIZE_MAX && create) {
        tool_slot_ = tools.size();
        tools.push_back({tool, 0.0});
        retracted_.push_back(0.0);
    }
}

// SET_VELOCITY_LIMIT [VELOCITY=v] [ACCEL=a] [SQUARE_CORNER_VELOCITY=s]
void GCodeAnalyser::velocity_limit(std::string_view line) {
    if (!is_velocity_limit(line))
        return;
    double square_corner = -1;
    auto value_of = [&](std::string_view name, double& out) {
        const size_t at = line.find(name);
        if (at == std::string_view::npos || at + name.size() >= line.size() || line[at + name.size()] != '=')
            return false;
        const char* p = line.data() + at + name.size() + 1;
        return parse_number(p, line.data() + line.size(), out) && out >= 0;
    };
    double v;
    if (value_of(" VELOCITY", v) && v > 0) {
        set_limit(LimitField::MaxFeedrateX, v);
        set_limit(LimitField::MaxFeedrateY, v);
    }
    if (value_of(" ACCEL", v) && v > 0) {
        for (const LimitField field :
             {LimitField::PrintAcceleration, LimitField::TravelAcceleration, LimitField::RetractAcceleration,
              LimitField::MaxAccelerationX, LimitField::MaxAccelerationY})
            set_limit(field, v);
    }
    if (value_of(" SQUARE_CORNER_VELOCITY", v))
        square_corner = v;
    if (square_corner >= 0)
        set_limit(LimitField::JunctionDeviation,
                  square_corner * square_corner * (std::sqrt(2.0) - 1.0) / machine_.limits.print_acceleration);
}

// A printing move at height z that is not at the height printed last, or rose
// to it (`ramp`).
void GCodeAnalyser::change_layer(double z, bool ramp) {
    if (!has_layer_) {
        has_layer_ = true;
        layer_z_ = figures_.first_layer_z = z;
        figures_.layer_count = 1;
    } else if (ramp) {
        // Whole steps climbed since the layer began; one move begins one
        // layer at most (a climb of several steps at once is no spiral), and
        // the layer starts at the last whole step, so turns do not drift.
        const double step = layer_step_ > 0 ? layer_step_ : figures_.first_layer_z;
        const double steps = step > 0 ? std::floor((z - layer_z_ + LAYER_Z_TOLERANCE) / step) : 0.0;
        if (steps >= 1) {
            ++figures_.layer_count;
            layer_z_ = std::isfinite(steps) ? layer_z_ + steps * step : z;
        }
    } else {
        // A step away from the height printed last (in a spiral, a move
        // without Z keeps the height the climb reached).
        if (z > layer_z_)
            layer_step_ = z - layer_z_;
        layer_z_ = z;
        ++figures_.layer_count;
    }
    print_z_ = z;
    figures_.max_layer_z = std::max(figures_.max_layer_z, z);
}

// G92: positions without motion; a new E starts a new stretch of E, which
// carries the retraction pending at the reset (slicers retract, reset E and
// recover: the recovery feeds nothing).
void GCodeAnalyser::set_position(const Words& words) {
    const double retracted = e_high_ - position_[AXIS_E];
    constexpr char AXIS_LETTERS[AXIS_COUNT] = {'X', 'Y', 'Z', 'E'};
    bool any = false;
    for (size_t i = 0; i < AXIS_COUNT; ++i) {
        if (words.has(AXIS_LETTERS[i])) {
            position_[i] = words.get(AXIS_LETTERS[i]) * unit_scale_ * (i == AXIS_E ? e_scale_ : 1.0);
            any = true;
        }
    }
    if (!any)
        position_ = AxisValues{};
    if (!any || words.has('E'))
        e_high_ = position_[AXIS_E] + retracted;
}

void GCodeAnalyser::home(const Words& words) {
    plan_stop();
    const bool any = words.has('X') || words.has('Y') || words.has('Z');
    if (!any || words.has('X'))
        position_[AXIS_X] = 0;
    if (!any || words.has('Y'))
        position_[AXIS_Y] = 0;
    if (!any || words.has('Z'))
        position_[AXIS_Z] = 0;
}

// The motion a G0-G3 asks for: F sets the feed rate (mm/min, or in/min after
// G20); each named axis moves to its word, or by it when relative (G91, and
// M83 for E). Updates the position and returns the change in millimetres.
AxisValues GCodeAnalyser::take_motion(const Words& words) {
    constexpr char AXIS_LETTERS[AXIS_COUNT] = {'X', 'Y', 'Z', 'E'};
    if (words.has('F') && words.get('F') > 0)
        feedrate_ = words.get('F') * unit_scale_ / 60.0;
    AxisValues delta{};
    for (size_t i = 0; i < AXIS_E; ++i) {
        if (!words.has(AXIS_LETTERS[i]))
            continue;
        const double v = words.get(AXIS_LETTERS[i]) * unit_scale_;
        delta[i] = relative_axes_ ? v : v - position_[i];
        position_[i] = relative_axes_ ? position_[i] + v : v;
    }
    if (words.has('E')) {
        const double v = words.get('E') * unit_scale_ * e_scale_;
        const bool relative = relative_axes_ || relative_extruder_;
        delta[AXIS_E] = relative ? v : v - position_[AXIS_E];
        position_[AXIS_E] = relative ? position_[AXIS_E] + v : v;
    }
    return delta;
}

void GCodeAnalyser::linear_move(const Words& words) {
    const AxisValues delta = take_motion(words);
    bool moved = false;
    for (size_t i = 0; i < AXIS_COUNT; ++i)
        moved |= delta[i] != 0;
    if (!moved)
        return;
    if (delta[AXIS_E] > 0)
        count_fed_filament();
    ++figures_.move_count;
    if (delta[AXIS_E] > 0 && (delta[AXIS_X] != 0 || delta[AXIS_Y] != 0))
        note_printing(position_[AXIS_Z], delta[AXIS_Z] > 0);

    const double xyz = length_of(delta);
    const double length = xyz > 0 ? xyz : std::fabs(delta[AXIS_E]);
    const double inverse = 1.0 / length;
    AxisValues direction;
    for (size_t i = 0; i < AXIS_COUNT; ++i)
        direction[i] = delta[i] * inverse;
    queue_move(delta, direction, direction, length, 0.0);
}

void GCodeAnalyser::arc_move(const Words& words, bool clockwise) {
    const AxisValues start = position_;
    const AxisValues delta = take_motion(words);
    const double dx = delta[AXIS_X], dy = delta[AXIS_Y];

    // Centre relative to the start point.
    double cx = 0, cy = 0;
    if (words.has('I') || words.has('J')) {
        cx = words.has('I') ? words.get('I') * unit_scale_ : 0.0;
        cy = words.has('J') ? words.get('J') * unit_scale_ : 0.0;
    } else if (words.has('R')) {
        // On the chord's perpendicular bisector; left of the chord for a
        // counter-clockwise arc below half a turn, right for clockwise, and
        // the other side for a negative radius (more than half a turn).
        const double r = words.get('R') * unit_scale_;
        const double chord = std::sqrt(dx * dx + dy * dy);
        if (chord > 0 && std::fabs(r) >= chord / 2) {
            const double h = std::sqrt(r * r - chord * chord / 4);
            const double side = (!clockwise) != (r < 0) ? 1.0 : -1.0;
            cx = dx / 2 - side * h * dy / chord;
            cy = dy / 2 + side * h * dx / chord;
        }
    }
    const double radius = std::sqrt(cx * cx + cy * cy);
    if (!(radius > 0)) {
        // No usable centre: the move runs as a straight line.
        position_ = start;
        linear_move(words);
        return;
    }
    const double a0 = std::atan2(-cy, -cx);
    const double a1 = std::atan2(dy - cy, dx - cx);
    double sweep = a1 - a0;
    if (clockwise) {
        if (sweep >= 0)
            sweep -= 2 * PI;
    } else if (sweep <= 0) {
        sweep += 2 * PI;
    }
    const double planar = std::fabs(sweep) * radius;
    const double length = std::sqrt(planar * planar + delta[AXIS_Z] * delta[AXIS_Z]);
    if (delta[AXIS_E] > 0)
        count_fed_filament();
    ++figures_.move_count;
    if (delta[AXIS_E] > 0)
        note_printing(position_[AXIS_Z], delta[AXIS_Z] > 0);

    // Unit tangents at both ends, scaled to the share of the planar motion.
    const double turn = clockwise ? -1.0 : 1.0;
    const double planar_share = planar / length;
    auto tangent = [&](double angle) {
        AxisValues t;
        t[AXIS_X] = -std::sin(angle) * turn * planar_share;
        t[AXIS_Y] = std::cos(angle) * turn * planar_share;
        t[AXIS_Z] = delta[AXIS_Z] / length;
        t[AXIS_E] = delta[AXIS_E] / length;
        return t;
    };
    queue_move(delta, tangent(a0), tangent(a0 + sweep), length, radius);
}

namespace {

// The planned move of a move of the analyser (see queue_move).
PlannedMove planned_move(const AxisValues& delta, const AxisValues& entry_direction, const AxisValues& exit_direction,
                         double length, double radius, double feedrate, bool first_layer) {
    PlannedMove move;
    move.length = length;
    move.feedrate = feedrate;
    move.entry_direction = entry_direction;
    move.exit_direction = exit_direction;
    move.arc_radius = radius;
    move.extrudes = delta[AXIS_E] != 0;
    move.first_layer = first_layer;
    for (size_t i = 0; i < AXIS_COUNT; ++i)
        move.axis_share[i] = std::max(std::fabs(entry_direction[i]), std::fabs(exit_direction[i]));
    // An arc over a quarter turn or more passes a point where X or Y alone
    // carries the whole planar speed.
    if (radius > 0 && length > 0) {
        const double planar = std::sqrt(std::max(0.0, 1.0 - move.axis_share[AXIS_Z] * move.axis_share[AXIS_Z]));
        const double chord = std::sqrt(delta[AXIS_X] * delta[AXIS_X] + delta[AXIS_Y] * delta[AXIS_Y]);
        if (length * planar > radius * PI / 2 || chord == 0)
            move.axis_share[AXIS_X] = move.axis_share[AXIS_Y] = planar;
    }
    return move;
}

} // namespace

void GCodeAnalyser::queue_move(const AxisValues& delta, const AxisValues& entry_direction,
                               const AxisValues& exit_direction, double length, double radius) {
    // Moves over absurd distances (positions near the largest doubles) have
    // no time that means anything.
    if (!std::isfinite(length))
        return;
    if (steps_ != nullptr) {
        record_move(delta, entry_direction, exit_direction, length, radius);
        return;
    }
    planner_.add_move(
        planned_move(delta, entry_direction, exit_direction, length, radius, feedrate_, figures_.layer_count <= 1));
}

// A move into the planner steps: a straight move (its entry and exit
// directions are one) by what its planned move follows from
// (PlannerSteps::run), an arc as its planned move.
void GCodeAnalyser::record_move(const AxisValues& delta, const AxisValues& entry_direction,
                                const AxisValues& exit_direction, double length, double radius) {
    const bool first_layer = figures_.layer_count <= 1;
    if (radius == 0) {
        steps_->steps.push_back(
            {PlannerSteps::Kind::Line, delta[AXIS_E] != 0, first_layer, 0, length, feedrate_, entry_direction});
        return;
    }
    steps_->steps.push_back(
        {PlannerSteps::Kind::Move, false, false, static_cast<uint32_t>(steps_->moves.size()), 0.0, 0.0, AxisValues{}});
    steps_->moves.push_back(
        planned_move(delta, entry_direction, exit_direction, length, radius, feedrate_, first_layer));
}

void PlannerSteps::clear() {
    steps.clear();
    moves.clear();
    limits.clear();
}

void PlannerSteps::run(Planner& planner) const {
    for (const Step& s : steps) {
        switch (s.kind) {
        case Kind::Line: {
            // As GCodeAnalyser::queue_move makes it, with both directions s.direction.
            PlannedMove move;
            move.length = s.length;
            move.feedrate = s.feedrate;
            move.entry_direction = s.direction;
            move.exit_direction = s.direction;
            move.arc_radius = 0.0;
            move.extrudes = s.extrudes;
            move.first_layer = s.first_layer;
            for (size_t i = 0; i < AXIS_COUNT; ++i)
                move.axis_share[i] = std::max(std::fabs(s.direction[i]), std::fabs(s.direction[i]));
            planner.add_move(move);
            break;
        }
        case Kind::Move:
            planner.add_move(moves[s.index]);
            break;
        case Kind::Stop:
            planner.stop();
            break;
        case Kind::Dwell:
            planner.dwell(s.length, s.first_layer);
            break;
        case Kind::Limits:
            planner.limits() = limits[s.index];
            break;
        }
    }
}

} // namespace zantic::analyse

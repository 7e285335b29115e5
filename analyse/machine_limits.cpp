// Machine limits from the best source there is for each number.
//
// 1. The G-code's own limit commands (M201/M203/M204/M205/M566,
//    SET_VELOCITY_LIMIT): the analyser applies them where they stand and marks
//    what they set through MachineSetup::set.
// 2. The producer's settings, read here before the first move (LIMIT_SETTINGS):
//    PrusaSlicer-style "machine_max_*" keys (per-axis feed rates,
//    accelerations and jerk, the extruding/retracting/travel accelerations; a
//    list such as "4000,4000" gives its first value, the normal mode), Cura's
//    machine settings (machine_max_*, machine_acceleration for every move,
//    machine_max_jerk_xy for X and Y) and, where Cura's acceleration or jerk
//    control is on, its print and travel values; Orca's
//    machine_max_junction_deviation. Slic3r's max_print_speed is
//    not a machine limit (it caps the speeds the slicer writes itself, and
//    the file's feed rates already obey it), so it is not read.
// 3. The documented defaults of the firmware the file is for (FIRMWARE_DEFAULTS),
//    told by the producer's flavour (firmware_of).
//
// Only positive finite numbers replace a value.
#include "analyse/machine_limits.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

namespace zantic::analyse {

namespace {

constexpr std::array<std::string_view, LIMIT_FIELD_COUNT> FIELD_NAMES{
    "max_feedrate_x",
    "max_feedrate_y",
    "max_feedrate_z",
    "max_feedrate_e",
    "max_acceleration_x",
    "max_acceleration_y",
    "max_acceleration_z",
    "max_acceleration_e",
    "print_acceleration",
    "retract_acceleration",
    "travel_acceleration",
    "jerk_x",
    "jerk_y",
    "jerk_z",
    "jerk_e",
    "junction_deviation",
};

constexpr size_t FIRMWARE_COUNT = static_cast<size_t>(Firmware::Klipper) + 1;
constexpr std::array<std::string_view, FIRMWARE_COUNT> FIRMWARE_NAMES{"Marlin 2", "legacy Marlin", "RepRapFirmware",
                                                                      "Klipper"};

// Square-corner velocity as the junction deviation of the same corner speed
// (Klipper's own conversion): d = v^2 (sqrt 2 - 1) / a.
constexpr double SQRT2_MINUS_1 = 0.41421356237309515;
constexpr double square_corner_deviation(double velocity, double acceleration) {
    return velocity * velocity * SQRT2_MINUS_1 / acceleration;
}

// Defaults per firmware, in mm/s, mm/s^2 and mm:
// - Marlin 2 (Configuration.h of Marlin 2.1): DEFAULT_MAX_FEEDRATE
//   {300, 300, 5, 25}, DEFAULT_MAX_ACCELERATION {3000, 3000, 100, 10000},
//   DEFAULT_ACCELERATION, _RETRACT_ and _TRAVEL_ 3000; CLASSIC_JERK off, so
//   JUNCTION_DEVIATION_MM 0.013 corners, with DEFAULT_EJERK 5 and the
//   classic DEFAULT_XJERK/YJERK 10, ZJERK 0.3 for a file that asks for jerk.
// - Legacy Marlin (Configuration.h of Marlin 1.0, which Ultimaker's
//   UltiGCode and Griffin firmwares and Cura's machine model follow):
//   DEFAULT_MAX_FEEDRATE {500, 500, 5, 25}, DEFAULT_MAX_ACCELERATION
//   {9000, 9000, 100, 10000}, DEFAULT_ACCELERATION and
//   DEFAULT_RETRACT_ACCELERATION 3000 (travel moves use the former),
//   DEFAULT_XYJERK 20, DEFAULT_ZJERK 0.4, DEFAULT_EJERK 5.
// - RepRapFirmware 3 (its Configuration.h): DefaultXYMaxFeedrate 100,
//   DefaultZMaxFeedrate 5, DefaultEMaxFeedrate 20; DefaultXYAcceleration 500,
//   DefaultZAcceleration 20, DefaultEAcceleration 250; M204 P and T 10000
//   (no limit below the axes'); DefaultXYInstantDv 15, DefaultZInstantDv 0.2,
//   DefaultEInstantDv 2 as per-axis jerk.
// - Klipper: max_velocity and max_accel have no default (printer.cfg must set
//   them); the values of its config/example-cartesian.cfg (300 mm/s,
//   3000 mm/s^2, max_z_velocity 5, max_z_accel 100) stand in, with the
//   documented square_corner_velocity default 5 mm/s as junction deviation.
//   The extruder takes Marlin 2's values, Klipper documenting none.
// One firmware's defaults; all four use one acceleration for print, retract
// and travel moves.
constexpr MachineLimits defaults(AxisValues feedrate, AxisValues acceleration, double move_acceleration,
                                 AxisValues jerk, double deviation) {
    return {feedrate, acceleration, move_acceleration, move_acceleration, move_acceleration, jerk, deviation};
}

constexpr std::array<MachineLimits, FIRMWARE_COUNT> FIRMWARE_DEFAULTS{
    defaults({300, 300, 5, 25}, {3000, 3000, 100, 10000}, 3000, {10, 10, 0.3, 5}, 0.013),
    defaults({500, 500, 5, 25}, {9000, 9000, 100, 10000}, 3000, {20, 20, 0.4, 5}, 0.0),
    defaults({100, 100, 5, 20}, {500, 500, 20, 250}, 10000, {15, 15, 0.2, 2}, 0.0),
    defaults({300, 300, 5, 25}, {3000, 3000, 100, 10000}, 3000, {10, 10, 0.3, 5}, square_corner_deviation(5, 3000)),
};

// Settings that count only while one of Cura's controls is on.
enum class Gate : uint8_t { None, AccelerationControl, JerkControl };

// A producer setting that states limits: it sets `count` consecutive fields
// from `first`.
struct LimitSetting {
    std::string_view key; // compared without case
    LimitField first;
    uint8_t count;
    Gate gate;
};

constexpr LimitSetting axis_setting(std::string_view key, LimitField first) { return {key, first, 1, Gate::None}; }

// In order: a later setting refines what an earlier one set.
constexpr std::array<LimitSetting, 22> LIMIT_SETTINGS{{
    axis_setting("machine_max_feedrate_x", LimitField::MaxFeedrateX),
    axis_setting("machine_max_feedrate_y", LimitField::MaxFeedrateY),
    axis_setting("machine_max_feedrate_z", LimitField::MaxFeedrateZ),
    axis_setting("machine_max_feedrate_e", LimitField::MaxFeedrateE),
    axis_setting("machine_max_acceleration_x", LimitField::MaxAccelerationX),
    axis_setting("machine_max_acceleration_y", LimitField::MaxAccelerationY),
    axis_setting("machine_max_acceleration_z", LimitField::MaxAccelerationZ),
    axis_setting("machine_max_acceleration_e", LimitField::MaxAccelerationE),
    // Cura: the acceleration of every move.
    {"machine_acceleration", LimitField::PrintAcceleration, 3, Gate::None},
    // PrusaSlicer: travel moves take the extruding value unless the travel
    // one is set (it is 0 for legacy Marlin, which has none).
    axis_setting("machine_max_acceleration_extruding", LimitField::PrintAcceleration),
    axis_setting("machine_max_acceleration_extruding", LimitField::TravelAcceleration),
    axis_setting("machine_max_acceleration_retracting", LimitField::RetractAcceleration),
    axis_setting("machine_max_acceleration_travel", LimitField::TravelAcceleration),
    {"acceleration_print", LimitField::PrintAcceleration, 1, Gate::AccelerationControl},
    {"acceleration_travel", LimitField::TravelAcceleration, 1, Gate::AccelerationControl},
    axis_setting("machine_max_jerk_x", LimitField::JerkX),
    axis_setting("machine_max_jerk_y", LimitField::JerkY),
    {"machine_max_jerk_xy", LimitField::JerkX, 2, Gate::None},
    axis_setting("machine_max_jerk_z", LimitField::JerkZ),
    axis_setting("machine_max_jerk_e", LimitField::JerkE),
    {"jerk_print", LimitField::JerkX, 2, Gate::JerkControl},
    axis_setting("machine_max_junction_deviation", LimitField::JunctionDeviation),
}};

// `text` in lower case: settings and flavours are compared without case.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    return out;
}

// The leading number of a setting ("4000,4000" gives 4000); 0 when there is
// none, or it is not positive and finite.
double leading_number(const std::string& text) {
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t')
        ++begin;
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    return end != begin && std::isfinite(v) && v > 0 ? v : 0.0;
}

bool setting_on(const Recognition& r, std::string_view key) {
    const std::string* value = r.find(key);
    return value != nullptr && (lowered(*value) == "true" || *value == "1");
}

struct Flavour {
    std::string_view value; // in lower case
    Firmware firmware;
};

// Slic3r's "reprap" is "RepRap (Marlin/Sprinter)", PrusaSlicer's "marlin" its
// "Marlin (legacy)".
constexpr std::array<Flavour, 9> SETTING_FLAVOURS{{
    {"marlin2", Firmware::Marlin2},
    {"marlin", Firmware::MarlinLegacy},
    {"reprap", Firmware::Marlin2},
    {"reprapfirmware", Firmware::RepRapFirmware},
    {"klipper", Firmware::Klipper},
    {"repetier", Firmware::Marlin2},
    {"smoothie", Firmware::Marlin2},
    {"sprinter", Firmware::Marlin2},
    {"teacup", Firmware::Marlin2},
}};

// Cura's ";FLAVOR:" header; UltiGCode and Griffin run on Ultimaker's
// descendants of Marlin 1.0.
constexpr std::array<Flavour, 5> CURA_FLAVOURS{{
    {"marlin", Firmware::Marlin2},
    {"marlin(volumetric)", Firmware::Marlin2},
    {"reprap", Firmware::RepRapFirmware},
    {"ultigcode", Firmware::MarlinLegacy},
    {"griffin", Firmware::MarlinLegacy},
}};

// The firmware that the value of `key` names in `table`; false when the key
// is absent or its value not in the table.
template <size_t N>
bool flavour_firmware(const Recognition& r, std::string_view key, const std::array<Flavour, N>& table, Firmware& out) {
    const std::string* value = r.find(key);
    if (value == nullptr)
        return false;
    const std::string name = lowered(*value);
    for (const Flavour& f : table) {
        if (name == f.value) {
            out = f.firmware;
            return true;
        }
    }
    return false;
}

} // namespace

double& limit_value(MachineLimits& l, LimitField field) {
    const size_t i = static_cast<size_t>(field);
    switch (field) {
    case LimitField::PrintAcceleration:
        return l.print_acceleration;
    case LimitField::RetractAcceleration:
        return l.retract_acceleration;
    case LimitField::TravelAcceleration:
        return l.travel_acceleration;
    case LimitField::JunctionDeviation:
        return l.junction_deviation;
    default:
        break;
    }
    if (i < static_cast<size_t>(LimitField::MaxAccelerationX))
        return l.max_feedrate[i];
    if (i < static_cast<size_t>(LimitField::PrintAcceleration))
        return l.max_acceleration[i - static_cast<size_t>(LimitField::MaxAccelerationX)];
    return l.max_jerk[i - static_cast<size_t>(LimitField::JerkX)];
}

double limit_value(const MachineLimits& limits, LimitField field) {
    return limit_value(const_cast<MachineLimits&>(limits), field);
}

std::string_view limit_name(LimitField field) { return FIELD_NAMES[static_cast<size_t>(field)]; }

std::string_view source_name(LimitSource source) {
    switch (source) {
    case LimitSource::GCode:
        return "gcode";
    case LimitSource::Settings:
        return "settings";
    default:
        return "firmware";
    }
}

std::string_view firmware_name(Firmware firmware) { return FIRMWARE_NAMES[static_cast<size_t>(firmware)]; }

void MachineSetup::set(LimitField field, double value, LimitSource source) {
    limit_value(limits, field) = value;
    sources[static_cast<size_t>(field)] = source;
    const bool jerk = field >= LimitField::JerkX && field <= LimitField::JerkY;
    const size_t deviation = static_cast<size_t>(LimitField::JunctionDeviation);
    if (jerk && sources[deviation] == LimitSource::Firmware && limits.junction_deviation > 0) {
        limits.junction_deviation = 0.0;
        sources[deviation] = source;
    }
}

Firmware firmware_of(const Recognition& recognition) {
    // A binary file keeps Cura's header among its slicer settings, which
    // Recognition::find searches too.
    Firmware firmware = Firmware::Marlin2;
    if (!flavour_firmware(recognition, "gcode_flavor", SETTING_FLAVOURS, firmware))
        flavour_firmware(recognition, "FLAVOR", CURA_FLAVOURS, firmware);
    return firmware;
}

MachineLimits firmware_limits(Firmware firmware) { return FIRMWARE_DEFAULTS[static_cast<size_t>(firmware)]; }

MachineSetup machine_setup(const Recognition& recognition) {
    MachineSetup setup;
    setup.firmware = firmware_of(recognition);
    setup.limits = firmware_limits(setup.firmware);
    const bool acceleration_control = setting_on(recognition, "acceleration_enabled");
    const bool jerk_control = setting_on(recognition, "jerk_enabled");
    for (const LimitSetting& s : LIMIT_SETTINGS) {
        if ((s.gate == Gate::AccelerationControl && !acceleration_control) ||
            (s.gate == Gate::JerkControl && !jerk_control))
            continue;
        const std::string* text = recognition.find(s.key);
        const double v = text != nullptr ? leading_number(*text) : 0.0;
        if (v <= 0)
            continue;
        for (size_t k = 0; k < s.count; ++k)
            setup.set(static_cast<LimitField>(static_cast<size_t>(s.first) + k), v, LimitSource::Settings);
    }
    return setup;
}

double feedrate_command_scale(Firmware firmware) { return firmware == Firmware::RepRapFirmware ? 1.0 / 60.0 : 1.0; }

} // namespace zantic::analyse

// The machine limits a print is timed with, and where each one came from: the
// G-code's own limit commands, else the producer's settings, else the
// documented defaults of the firmware the file is for.
#pragma once

#include "analyse/planner.hpp"
#include "analyse/producer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zantic::analyse {

// Firmware families whose defaults and limit commands differ.
enum class Firmware : uint8_t { Marlin2, MarlinLegacy, RepRapFirmware, Klipper };

// Each number of MachineLimits, in its declaration order.
enum class LimitField : uint8_t {
    MaxFeedrateX,
    MaxFeedrateY,
    MaxFeedrateZ,
    MaxFeedrateE,
    MaxAccelerationX,
    MaxAccelerationY,
    MaxAccelerationZ,
    MaxAccelerationE,
    PrintAcceleration,
    RetractAcceleration,
    TravelAcceleration,
    JerkX,
    JerkY,
    JerkZ,
    JerkE,
    JunctionDeviation,
};
inline constexpr size_t LIMIT_FIELD_COUNT = static_cast<size_t>(LimitField::JunctionDeviation) + 1;

// The weakest source first: a stronger one replaces a value, never a weaker.
enum class LimitSource : uint8_t { Firmware, Settings, GCode };

// Per-axis fields of an axis (AXIS_X..AXIS_E).
constexpr LimitField max_feedrate_field(size_t axis) {
    return static_cast<LimitField>(static_cast<size_t>(LimitField::MaxFeedrateX) + axis);
}
constexpr LimitField max_acceleration_field(size_t axis) {
    return static_cast<LimitField>(static_cast<size_t>(LimitField::MaxAccelerationX) + axis);
}
constexpr LimitField jerk_field(size_t axis) {
    return static_cast<LimitField>(static_cast<size_t>(LimitField::JerkX) + axis);
}

double& limit_value(MachineLimits& limits, LimitField field);
double limit_value(const MachineLimits& limits, LimitField field);

// Names as analyse --json reports them: "max_feedrate_x", "settings", "Marlin 2".
std::string_view limit_name(LimitField field);
std::string_view source_name(LimitSource source);
std::string_view firmware_name(Firmware firmware);

// The documented defaults of `firmware` (machine_limits.cpp names them).
MachineLimits firmware_limits(Firmware firmware);

// The limits, their sources, and the firmware they assume.
struct MachineSetup {
    Firmware firmware{Firmware::Marlin2};
    MachineLimits limits{firmware_limits(Firmware::Marlin2)};
    std::array<LimitSource, LIMIT_FIELD_COUNT> sources{};

    // Sets `field` to `value` from `source`. A jerk set by the file switches
    // junction deviation off when only the firmware defaults had it on: the
    // file is for a firmware that corners by jerk.
    void set(LimitField field, double value, LimitSource source);
};

// The firmware a file is for, from the producer's flavour setting or header.
Firmware firmware_of(const Recognition& recognition);

// The firmware defaults with the limits the producer's settings state over them.
MachineSetup machine_setup(const Recognition& recognition);

// Feed rates of M203 (and jerk of M566) count per minute on RepRapFirmware,
// per second elsewhere (M566 is per minute everywhere it exists).
double feedrate_command_scale(Firmware firmware);

} // namespace zantic::analyse

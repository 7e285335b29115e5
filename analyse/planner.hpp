// Motion planner model: turns a stream of moves into the time a printer's
// firmware takes for them (trapezoidal velocity profiles with look-ahead).
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace zantic::analyse {

// Axis order of every per-axis array.
enum Axis : size_t { AXIS_X, AXIS_Y, AXIS_Z, AXIS_E, AXIS_COUNT };

using AxisValues = std::array<double, AXIS_COUNT>;

// The machine limits the planner obeys; the analyser updates them from
// M201/M203/M204/M205 (and their variants) as the file sets them. Defaults are
// those of a common desktop printer firmware.
struct MachineLimits {
    AxisValues max_feedrate{500.0, 500.0, 12.0, 120.0};          // mm/s
    AxisValues max_acceleration{3000.0, 3000.0, 100.0, 10000.0}; // mm/s^2
    double print_acceleration{1250.0};                           // moves that extrude, mm/s^2
    double retract_acceleration{1250.0};                         // extruder-only moves, mm/s^2
    double travel_acceleration{1250.0};                          // moves without extrusion, mm/s^2
    AxisValues max_jerk{10.0, 10.0, 0.4, 5.0};                   // instantaneous speed change, mm/s
    double junction_deviation{0.0};                              // mm; above 0 it replaces jerk
};

// One move as the planner sees it. `axis_share[i]` is |d_i| / length and
// `entry_direction` / `exit_direction` hold the signed d_i / length at the
// move's two ends (they differ only for arcs). `length` is the XYZ path length,
// or |dE| for a move of the extruder alone.
struct PlannedMove {
    double length{0.0};
    double feedrate{0.0}; // requested, mm/s
    AxisValues axis_share{};
    AxisValues entry_direction{};
    AxisValues exit_direction{};
    double arc_radius{0.0}; // 0 for straight moves
    bool extrudes{false};   // dE != 0
    bool first_layer{false};
};

class Planner {
public:
    explicit Planner(const MachineLimits& limits = {}) : limits_(limits) {}

    // Limits for moves added from now on.
    MachineLimits& limits() { return limits_; }
    const MachineLimits& limits() const { return limits_; }

    // Queues a move; moves of zero length are ignored.
    void add_move(const PlannedMove& move);

    // The machine comes to rest: every queued move is timed with the last one
    // ending at its rest speed, and the next move starts from rest.
    void stop();

    // Waits `seconds` at rest (after a stop).
    void dwell(double seconds, bool first_layer);

    // Seconds of all moves timed so far; call stop() first for the total.
    double total_time() const { return total_time_; }
    double first_layer_time() const { return first_layer_time_; }

private:
    // Speeds are kept squared: both look-ahead passes then need no root.
    struct Block {
        double length;
        double nominal_speed;
        double inverse_acceleration;
        double reach_squared;     // 2 a L: v_out^2 - v_in^2 at most
        double max_entry_squared; // junction limit with the previous block
        double entry_squared;     // planned
        bool first_layer;
    };

    // The highest speed to enter `move` with from the previous one, squared
    // (the planner works on squared speeds, so no root is taken for it).
    double junction_speed_squared(const PlannedMove& move, double nominal, double acceleration) const;
    double rest_speed(const AxisValues& direction, double nominal) const;
    void plan(double tail_exit_squared);
    void finalize_until(size_t end, double exit_squared_of_last);
    void time_block(const Block& block, double entry_speed, double exit_speed);

    MachineLimits limits_;
    std::vector<Block> queue_;
    // Cap on the squared entry speed of queue_.front() from the block timed
    // before it.
    double head_entry_limit_{0.0};
    bool moving_{false};
    AxisValues last_direction_{};
    double last_nominal_{0.0};
    double total_time_{0.0};
    double first_layer_time_{0.0};
};

} // namespace zantic::analyse

// The planner model behind the analyser's print time.
//
// Each move becomes a block with three speeds: its nominal (cruise) speed, the
// highest speed it may enter with, and the speed it is planned to enter with.
//
// - Nominal speed: the requested feed rate, lowered until no axis exceeds its
//   maximum feed rate (v * |d_i| / length <= max_feedrate_i), and for arcs
//   until the centripetal acceleration v^2 / r stays within the acceleration.
// - Acceleration: the print, retract or travel acceleration (by whether the
//   move extrudes and whether it moves X, Y or Z), lowered until no axis
//   exceeds its maximum acceleration (a * |d_i| / length <= max_acceleration_i).
// - Junction speed, the highest entry speed, from the previous block's exit
//   direction p and this block's entry direction c (unit vectors over XYZ, E
//   as the ratio dE / length):
//     jerk:  v = min over axes of jerk_i / |p_i - c_i|, so that no axis changes
//            its speed by more than its jerk at the corner;
//     junction deviation (where the limits have one): with cos(theta) = -p.c over
//            the XYZ directions, v^2 = a * delta * sin(theta/2) / (1 - sin(theta/2)).
//   Either way capped by both blocks' nominal speeds. A block that starts from
//   rest may start at its rest speed: with jerk, the speed whose per-axis
//   components are each within the jerk (min of jerk_i / |c_i|); with junction
//   deviation, 0. The last block before a stop ends at its rest speed.
// - Look-ahead: a backward pass lowers each entry speed to what the block can
//   still brake from to the next block's entry (v_i^2 <= v_next^2 + 2 a L), a
//   forward pass to what the previous block can reach (v_next^2 <= v_i^2 + 2 a L).
//   Both work on squared speeds, so neither takes a root; timing takes one
//   per block.
// - Time of a block: the trapezoid from entry speed up to nominal speed, cruise,
//   and down to the next entry speed; when the block is too short to reach the
//   nominal speed, the triangle with peak v^2 = (2 a L + v_in^2 + v_out^2) / 2.
//
// Streaming with bounded memory: blocks are queued; when the queue holds
// PLAN_QUEUE_CAPACITY blocks it is planned as if the machine stopped dead (exit
// speed 0, the most constraining future there is) after the last block. A
// block whose backward-pass entry speed reached its junction limit does not
// depend on anything after it: later blocks can only raise the backward speeds,
// and that one is at its maximum already. All blocks before the latest such
// block are final; they are timed and dropped. When no block of a full queue is
// at its limit (a long run of accelerating collinear moves), the older half is
// timed with its provisional speeds, which can only make the estimate longer.
#include "analyse/planner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zantic::analyse {

namespace {

// Queue length that triggers planning: long enough that the braking distance
// from any realistic speed spans far fewer blocks, short enough to stay in cache.
constexpr size_t PLAN_QUEUE_CAPACITY = 512;
// Floors that keep divisions finite for a feed rate or limit of 0 in the file.
constexpr double MIN_SPEED = 1e-3;        // mm/s
constexpr double MIN_ACCELERATION = 1e-3; // mm/s^2
// Cosines this close to +-1 are treated as a straight line or a reversal.
constexpr double COLLINEAR_COSINE = 0.999999;
constexpr double INFINITE_SPEED = std::numeric_limits<double>::infinity();

bool moves_xyz(const AxisValues& share) { return share[AXIS_X] > 0 || share[AXIS_Y] > 0 || share[AXIS_Z] > 0; }

// The direction junction deviation looks at: XYZ only, or E for an
// extruder-only move (at right angles to every XYZ direction).
AxisValues deviation_direction(const AxisValues& d) {
    AxisValues out = d;
    if (d[AXIS_X] != 0 || d[AXIS_Y] != 0 || d[AXIS_Z] != 0)
        out[AXIS_E] = 0;
    return out;
}

} // namespace

double Planner::rest_speed(const AxisValues& direction, double nominal) const {
    if (limits_.junction_deviation > 0)
        return 0.0;
    double v = nominal;
    for (size_t i = 0; i < AXIS_COUNT; ++i) {
        // Divides only where the limit binds: most moves stay within it.
        const double share = std::fabs(direction[i]);
        if (v * share > limits_.max_jerk[i])
            v = limits_.max_jerk[i] / share;
    }
    return v;
}

double Planner::junction_speed_squared(const PlannedMove& move, double nominal, double acceleration) const {
    if (!moving_) {
        const double rest = rest_speed(move.entry_direction, nominal);
        return rest * rest;
    }
    const double cap = std::min(nominal, last_nominal_);
    if (limits_.junction_deviation > 0) {
        const AxisValues p = deviation_direction(last_direction_);
        const AxisValues c = deviation_direction(move.entry_direction);
        // Both are unit vectors: the XYZ part of a move's direction, or the
        // E of a move of the extruder alone.
        double dot = 0;
        for (size_t i = 0; i < AXIS_COUNT; ++i)
            dot += p[i] * c[i];
        const double cos_theta = -dot;
        if (cos_theta > COLLINEAR_COSINE)
            return 0.0;
        if (cos_theta < -COLLINEAR_COSINE)
            return cap * cap;
        const double sin_half = std::sqrt(0.5 * (1.0 - cos_theta));
        return std::min(cap * cap, acceleration * limits_.junction_deviation * sin_half / (1.0 - sin_half));
    }
    double v = cap;
    for (size_t i = 0; i < AXIS_COUNT; ++i) {
        const double change = std::fabs(last_direction_[i] - move.entry_direction[i]);
        if (v * change > limits_.max_jerk[i])
            v = limits_.max_jerk[i] / change;
    }
    return v * v;
}

void Planner::add_move(const PlannedMove& move) {
    if (!(move.length > 0))
        return;
    double nominal = move.feedrate;
    const bool xyz = moves_xyz(move.axis_share);
    double acceleration = !move.extrudes ? limits_.travel_acceleration
                          : xyz          ? limits_.print_acceleration
                                         : limits_.retract_acceleration;
    for (size_t i = 0; i < AXIS_COUNT; ++i) {
        const double share = move.axis_share[i];
        if (nominal * share > limits_.max_feedrate[i])
            nominal = limits_.max_feedrate[i] / share;
        if (acceleration * share > limits_.max_acceleration[i])
            acceleration = limits_.max_acceleration[i] / share;
    }
    acceleration = std::max(acceleration, MIN_ACCELERATION);
    if (move.arc_radius > 0)
        nominal = std::min(nominal, std::sqrt(acceleration * move.arc_radius));
    nominal = std::max(nominal, MIN_SPEED);

    const double max_entry_squared = std::min(junction_speed_squared(move, nominal, acceleration), nominal * nominal);
    Block block{};
    block.length = move.length;
    block.nominal_speed = nominal;
    block.inverse_acceleration = 1.0 / acceleration;
    block.reach_squared = 2.0 * acceleration * move.length;
    block.max_entry_squared = max_entry_squared;
    block.entry_squared = block.max_entry_squared;
    block.first_layer = move.first_layer;
    if (queue_.empty() && !moving_)
        head_entry_limit_ = INFINITE_SPEED;
    queue_.push_back(block);
    moving_ = true;
    last_direction_ = move.exit_direction;
    last_nominal_ = nominal;

    if (queue_.size() >= PLAN_QUEUE_CAPACITY) {
        size_t final_end = 0;
        plan(0.0);
        // The latest block whose entry speed sits at its junction limit.
        for (size_t i = queue_.size() - 1; i > 0; --i) {
            if (queue_[i].entry_squared >= queue_[i].max_entry_squared) {
                final_end = i;
                break;
            }
        }
        if (final_end == 0)
            final_end = queue_.size() / 2;
        const double next_entry = queue_[final_end].entry_squared;
        finalize_until(final_end, next_entry);
        head_entry_limit_ = next_entry;
    }
}

void Planner::plan(double tail_exit_squared) {
    double next = tail_exit_squared;
    for (size_t i = queue_.size(); i-- > 0;) {
        Block& b = queue_[i];
        b.entry_squared = std::min(b.max_entry_squared, next + b.reach_squared);
        next = b.entry_squared;
    }
    double limit = head_entry_limit_;
    for (Block& b : queue_) {
        if (b.entry_squared > limit)
            b.entry_squared = limit;
        limit = b.entry_squared + b.reach_squared;
    }
}

void Planner::finalize_until(size_t end, double exit_squared_of_last) {
    double entry = std::sqrt(queue_.empty() ? 0.0 : queue_[0].entry_squared);
    for (size_t i = 0; i < end; ++i) {
        const double exit = std::sqrt(i + 1 < queue_.size() ? queue_[i + 1].entry_squared : exit_squared_of_last);
        time_block(queue_[i], entry, exit);
        entry = exit;
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(end));
}

void Planner::time_block(const Block& b, double entry_speed, double exit_speed) {
    const double inverse_a = b.inverse_acceleration;
    const double vi = entry_speed;
    const double vo = std::min(exit_speed, b.nominal_speed);
    const double vc = b.nominal_speed;
    // Distances of the ramps up to and down from the nominal speed.
    const double ramps = (2.0 * vc * vc - vi * vi - vo * vo) * 0.5 * inverse_a;
    double t;
    if (ramps <= b.length) {
        t = (2.0 * vc - vi - vo) * inverse_a + (b.length - ramps) / vc;
    } else {
        const double peak_squared = (b.reach_squared + vi * vi + vo * vo) / 2.0;
        const double peak = std::sqrt(std::max(peak_squared, std::max(vi * vi, vo * vo)));
        t = (2.0 * peak - vi - vo) * inverse_a;
    }
    total_time_ += t;
    if (b.first_layer)
        first_layer_time_ += t;
}

void Planner::stop() {
    if (!queue_.empty()) {
        // The last block's exit direction and nominal speed are the last ones added.
        const double rest = rest_speed(last_direction_, last_nominal_);
        plan(rest * rest);
        finalize_until(queue_.size(), rest * rest);
    }
    moving_ = false;
    head_entry_limit_ = INFINITE_SPEED;
}

void Planner::dwell(double seconds, bool first_layer) {
    stop();
    if (seconds > 0) {
        total_time_ += seconds;
        if (first_layer)
            first_layer_time_ += seconds;
    }
}

} // namespace zantic::analyse

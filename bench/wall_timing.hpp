// Best and worst wall time of repeated runs, shared by the C++ benchmarks that
// time whole jobs (the A/B codec benchmarks keep their own richer timers, since
// their scripts compile each of them alone against an older tree).
#pragma once

#include <algorithm>
#include <chrono>

namespace zantic::bench {

struct Timing {
    double best = 1e30;
    double worst = 0;
    // (slowest - fastest) / fastest.
    double spread() const { return worst / best - 1; }
};

// Runs `run` `repetitions` times and keeps the fastest and slowest wall time.
template <typename Run> Timing time_runs(int repetitions, Run run) {
    Timing t;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        t.best = std::min(t.best, took.count());
        t.worst = std::max(t.worst, took.count());
    }
    return t;
}

} // namespace zantic::bench

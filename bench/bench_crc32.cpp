// CRC-32 benchmark: each kernel of core/crc32.hpp against zlib's crc32 on the
// same bytes, over one large buffer and in 64 KiB pieces (a G-code block).
//
// Usage: bench_crc32 [megabytes, default 64] [repetitions, default 5]
// Prints the best time of the repetitions as GB/s (10^9 bytes per second),
// the spread (worst / best - 1) and the ratio to zlib.

#include "bench/wall_timing.hpp"
#include "core/crc32.hpp"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using zantic::core::Crc32Kernel;

constexpr size_t PIECE = 65536; // the largest G-code block the binarizer writes

using zantic::bench::time_runs;
using zantic::bench::Timing;

volatile uint32_t sink; // keeps the results alive

} // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<uint8_t> data(megabytes * 1000 * 1000);
    uint32_t state = 1;
    for (auto& b : data) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }

    struct Candidate {
        const char* name;
        uint32_t (*update)(uint32_t, const uint8_t*, size_t);
    };
    static const Candidate candidates[] = {
        {"zlib crc32", [](uint32_t c, const uint8_t* p,
                          size_t n) { return static_cast<uint32_t>(crc32(c, p, static_cast<uInt>(n))); }},
        {"portable (slicing-by-8)",
         [](uint32_t c, const uint8_t* p, size_t n) {
             return zantic::core::crc32_update_with(Crc32Kernel::Portable, c, p, n);
         }},
        {"carry-less multiply",
         [](uint32_t c, const uint8_t* p, size_t n) {
             return zantic::core::crc32_update_with(Crc32Kernel::CarrylessMultiply, c, p, n);
         }},
    };

    std::printf("%zu bytes, best of %d, %u hardware threads; carry-less multiply %s\n", data.size(), repetitions,
                std::thread::hardware_concurrency(),
                zantic::core::crc32_kernel_available(Crc32Kernel::CarrylessMultiply) ? "available" : "NOT available");
    double zlib_best[2] = {0, 0};
    for (const auto& c : candidates) {
        for (int pieces = 0; pieces < 2; ++pieces) {
            uint32_t value = 0;
            const Timing t = time_runs(repetitions, [&] {
                value = 0;
                if (pieces == 0) {
                    value = c.update(0, data.data(), data.size());
                } else {
                    for (size_t at = 0; at < data.size(); at += PIECE)
                        value = c.update(value, data.data() + at, std::min(PIECE, data.size() - at));
                }
            });
            sink = value;
            if (&c == &candidates[0])
                zlib_best[pieces] = t.best;
            std::printf("  %-26s %-14s %7.2f GB/s  spread %4.1f %%  %5.2f x zlib  (crc %08x)\n", c.name,
                        pieces ? "64 KiB pieces" : "one call", static_cast<double>(data.size()) / t.best / 1e9,
                        100.0 * (t.worst / t.best - 1), zlib_best[pieces] / t.best, value);
        }
    }
    return 0;
}

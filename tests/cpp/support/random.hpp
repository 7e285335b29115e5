// The one pseudo-random generator of the tests and benchmarks: splitmix64,
// small, fast and the same sequence on every platform and standard library
// (std::mt19937's distributions are not), so a seed names one input forever.
#pragma once

#include <cstdint>
#include <limits>

namespace zantic::test {

class Rng {
public:
    using result_type = uint32_t;

    explicit Rng(uint64_t seed) : state(seed) {}

    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // A value in [0, bound), of the bound's own type; `bound` > 0.
    template <typename T> T below(T bound) { return static_cast<T>(next() % static_cast<uint64_t>(bound)); }

    // The standard generator interface, so the library's distributions work too.
    result_type operator()() { return static_cast<result_type>(next() >> 32); }
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }

private:
    uint64_t state;
};

} // namespace zantic::test

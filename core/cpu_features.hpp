// The x86 instruction-set extensions that the fast paths use (the CRC-32
// kernel of core/crc32_carryless.cpp, the MeatPack encoder's wide paths in
// meatpack/x86/), asked of the CPU once for the whole program.
//
// A fast path is compiled for its extensions with per-function targets and
// runs only when cpu_has() says the CPU has every one of them, so one build
// runs on every x86-64 CPU. On other CPUs, and with compilers that lack
// cpuid.h, ZANTIC_X86_CPU_FEATURES is 0 and cpu_features() is 0.
#pragma once

#include <cstdint>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ZANTIC_X86_CPU_FEATURES 1
#else
#define ZANTIC_X86_CPU_FEATURES 0
#endif

namespace zantic::core {

// One bit per extension; cpu_has() takes any combination.
enum CpuFeature : uint32_t {
    X86_SSE2 = 1u << 0,
    X86_SSSE3 = 1u << 1,
    X86_POPCNT = 1u << 2,
    X86_PCLMUL = 1u << 3,
};

// The extensions of the CPU this runs on, as CpuFeature bits. cpuid is
// slow (a virtual machine may trap it), so it is asked on the first call
// only; safe to call from any thread.
uint32_t cpu_features();

// Whether the CPU has every extension in `features`.
inline bool cpu_has(uint32_t features) { return (cpu_features() & features) == features; }

} // namespace zantic::core

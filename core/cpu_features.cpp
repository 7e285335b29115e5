// The CPU's x86 extensions from cpuid leaf 1, asked once (see
// core/cpu_features.hpp).
#include "core/cpu_features.hpp"

#if ZANTIC_X86_CPU_FEATURES
#include <cpuid.h>
#endif

namespace zantic::core {

namespace {

uint32_t ask_cpu() {
#if ZANTIC_X86_CPU_FEATURES
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid returns 0 when the CPU does not offer leaf 1. No bit is set then, so cpu_has()
    // refuses every fast path.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return 0;
    uint32_t features = 0;
    if ((edx & bit_SSE2) != 0)
        features |= X86_SSE2;
    if ((ecx & bit_SSSE3) != 0)
        features |= X86_SSSE3;
    if ((ecx & bit_POPCNT) != 0)
        features |= X86_POPCNT;
    if ((ecx & bit_PCLMUL) != 0)
        features |= X86_PCLMUL;
    return features;
#else
    return 0;
#endif
}

} // namespace

uint32_t cpu_features() {
    // The language runs a local static's initialiser once, even when several threads arrive
    // together, so later calls only read the stored bits.
    static const uint32_t features = ask_cpu();
    return features;
}

} // namespace zantic::core

// The CRC-32 kernels behind core/crc32.hpp (private to core). Each advances
// the CRC register, which is the complement of the CRC value, over bytes.
#pragma once

#include "core/cpu_features.hpp"

#include <cstddef>
#include <cstdint>

#define ZANTIC_CRC32_CARRYLESS ZANTIC_X86_CPU_FEATURES

namespace zantic::core::detail {

// The register after the eight shift-and-conditional-XOR steps of one byte:
// shift right, and XOR the polynomial when a 1 fell out.
constexpr uint32_t CRC32_POLYNOMIAL = 0xEDB88320u;

// Slicing-by-8 tables; any host, any length and alignment.
uint32_t crc32_register_portable(uint32_t reg, const uint8_t* data, size_t size);

#if ZANTIC_CRC32_CARRYLESS
// Folding with carry-less multiplication; needs PCLMULQDQ (see
// cpu_has_carryless_multiply). Short inputs go to the portable kernel.
uint32_t crc32_register_carryless(uint32_t reg, const uint8_t* data, size_t size);
inline bool cpu_has_carryless_multiply() { return cpu_has(X86_SSE2 | X86_PCLMUL); }
#endif

} // namespace zantic::core::detail

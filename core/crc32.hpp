// CRC-32 as zlib, PNG and ISO-HDLC define it (reflected polynomial 0xEDB88320,
// register preset to all ones, final complement), computed by the fastest
// kernel the CPU offers, chosen once at run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zantic::core {

// Continues the CRC-32 `crc` over `size` bytes at `data` and returns the new
// value; `crc` is 0 before the first byte (zlib's crc32 has the same
// contract), so crc32_update(crc32_update(0, a), b) is the CRC of a then b.
// `data` may be null when `size` is 0.
uint32_t crc32_update(uint32_t crc, const void* data, size_t size);

// The kernels behind crc32_update. All give the same values; Portable runs on
// every host (slicing-by-8 tables), CarrylessMultiply needs x86 PCLMULQDQ.
enum class Crc32Kernel : uint8_t { Portable, CarrylessMultiply };

// Whether this build and this CPU can run the kernel.
bool crc32_kernel_available(Crc32Kernel kernel);

// The kernel crc32_update uses: the fastest available one, or Portable when
// the environment variable ZANTIC_FORCE_PORTABLE is set to anything but ""
// or "0" when the first CRC is computed (so whole programs can be tested on
// the fallback).
Crc32Kernel crc32_selected_kernel();

// crc32_update with the given kernel, for tests and benchmarks; a kernel
// that is not available falls back to Portable.
uint32_t crc32_update_with(Crc32Kernel kernel, uint32_t crc, const void* data, size_t size);

} // namespace zantic::core

// Block payload compression: turns encoded block data into its stored form
// (deflate or heatshrink 11/4, 12/4) and back. The binarizer's block writer
// and every block reader go through these two functions only.
#pragma once

#include "core/enums.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zantic::compression {

// Compresses `src` into `dst` (cleared first) for `type`. `none` and values
// outside the enumeration leave `dst` untouched and succeed. False on any
// coder failure; every coder and zlib stream is released on every path.
bool compress_data(const std::vector<uint8_t>& src, std::vector<uint8_t>& dst, core::ECompressionType type);

// Expands a stored data section into `dst`. Heatshrink must yield exactly
// `uncompressed_size` bytes; deflate at most that many (a stream that gives
// fewer is accepted as it stands) and must end exactly at the end of `src`.
// Anything else is false, with `dst` unspecified. Never allocates more than
// both the declared size and what the input can expand to.
bool decompress_data(const std::vector<uint8_t>& src, std::vector<uint8_t>& dst, core::ECompressionType type,
                     uint64_t uncompressed_size);

// As above, for the `size` stored bytes at `src`, wherever they are held.
bool decompress_data(const uint8_t* src, size_t size, std::vector<uint8_t>& dst, core::ECompressionType type,
                     uint64_t uncompressed_size);

// The window exponent of a heatshrink compression type: 11 for
// Heatshrink_11_4, 12 for Heatshrink_12_4 (and any other value).
unsigned heatshrink_window_bits(core::ECompressionType type);

// Most bytes a heatshrink stream of `size` bytes (lookahead 2^4, window
// 2^window_bits) can expand to; a declared size beyond it is refused before
// anything is expanded.
uint64_t heatshrink_expansion_limit(uint64_t size, unsigned window_bits);

// Passes a zlib call's result through, except Z_MEM_ERROR: zlib found no
// memory, which leaves as std::bad_alloc so that it is reported as out of
// memory and never as a corrupt or uncompressible stream.
int zlib_memory_checked(int zlib_result);

} // namespace zantic::compression

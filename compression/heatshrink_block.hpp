// Whole-buffer heatshrink coding: one-shot encoder and expander for block
// payloads whose size is known up front (the streams and their rule are
// described in heatshrink_block.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zantic::compression {

// Both routines use lookahead 2^4 and give exactly the bytes of the streaming
// coders run over the whole buffer (HeatshrinkDecoder, and the encoder the
// tests hold in tests/cpp/support/heatshrink_encoder.hpp); they only skip the
// ring window, the input half and the resumable states.

// Lookahead exponent of the block coders.
constexpr unsigned BLOCK_LOOKAHEAD_BITS = 4;

// Replaces `dst` with the heatshrink stream of `size` bytes at `src`
// (window 2^window_bits, window_bits 11 to 15): the stream the streaming
// encoder delivers for the same input once `finish` has returned Done. Allocates the
// output once (at most ceil(9 * size / 8) bytes are kept) and working memory
// of size + 2^(window_bits + 1) bytes plus match tables of 2^(window_bits + 2)
// and 2^window_bits entries. False, with `dst` untouched, for any
// other window, for inputs of 4 GiB - 2^17 bytes or more (beyond what a block
// can hold) or when memory cannot be obtained.
bool heatshrink_compress_block(const uint8_t* src, size_t size, unsigned window_bits, std::vector<uint8_t>& dst);

// Expands the `src_size` bytes of stream at `src` (window 2^window_bits,
// 5 to 15, above the lookahead exponent) into the `size` bytes at `out`,
// with zero history before the first byte. A token cut short by the end of the stream is dropped, as the
// streaming decoder does. True exactly when the complete tokens expand to
// `size` bytes; false when they give fewer, or when a token would write past
// `size` (nothing beyond `out + size` is ever written). Bytes of `out` past
// the last complete token are unspecified after a false result.
bool heatshrink_decompress_block(const uint8_t* src, size_t src_size, unsigned window_bits, uint8_t* out, size_t size);

} // namespace zantic::compression

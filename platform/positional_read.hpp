// Reading an open file at explicit offsets, without moving its stream's
// position: a second reader of the same file can then run beside the
// stream's own reader, on another thread, each at its own place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zantic::platform {

// The descriptor that read_at reads `file` through, or -1 when it cannot be
// read at offsets: a stream without a descriptor (a memory or cookie
// stream), one on a pipe or terminal, or any stream on a platform without
// positional reads (Windows, whose positioned reads move the file pointer
// the stream relies on).
int positional_descriptor(FILE& file);

// Reads up to `size` bytes at `offset` into `data`, repeating short reads and
// interrupted calls, so that fewer than `size` bytes come back only at the end
// of the file. The byte count, or -1 on a read error.
int64_t read_at(int descriptor, uint64_t offset, char* data, size_t size);

} // namespace zantic::platform

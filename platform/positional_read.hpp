// Reading an open file, or bytes in memory, at explicit offsets, without
// moving a stream's position: a second reader of the same input can then run
// beside the stream's own reader, on another thread, each at its own place.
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

// An input that any number of threads may read at offsets at once: a file
// read through its descriptor (see positional_descriptor), or bytes in
// memory, which the owner keeps unchanged while it is read and which are
// read in place. Or none.
class PositionalSource {
public:
    PositionalSource() = default;
    static PositionalSource of_descriptor(int descriptor);
    // `size` bytes at `data`.
    static PositionalSource of_memory(const char* data, size_t size);

    // False for none (also for a descriptor of -1).
    bool readable() const { return descriptor >= 0 || memory != nullptr; }
    // The bytes of a memory source (null for any other), `size()` of them.
    const char* bytes() const { return memory; }
    size_t size() const { return memory_size; }

    // As platform::read_at for either kind: the byte count (short only at
    // the end), or -1 on a read error or for none.
    int64_t read_at(uint64_t offset, char* data, size_t size) const;

private:
    int descriptor{-1};
    const char* memory{nullptr};
    size_t memory_size{0};
};

// The source that `file` itself can be read at offsets through: its
// descriptor where positional_descriptor finds one, else none.
PositionalSource positional_source(FILE& file);

} // namespace zantic::platform

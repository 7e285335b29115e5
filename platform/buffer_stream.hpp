// A write stream into a buffer the caller owns, of fixed capacity, that can
// seek within what it wrote (the binary writer goes back to fill in what it
// learns later): the package's conversions to bytes write their output
// straight into the bytes object they return. Needs no Python headers.
#pragma once

#include <cstddef>
#include <cstdio>

namespace zantic::platform {

// The buffer a stream writes into: `size` is the extent written so far (the
// highest position reached), `position` where the next write goes, and
// `overflowed` says that a write found no room.
struct BufferSink {
    char* data{nullptr};
    size_t capacity{0};
    size_t size{0};
    size_t position{0};
    bool overflowed{false};
};

// A stream writing into `sink`, which must outlive it. A write that would go
// past the capacity fails with ENOSPC (so the caller can retry with room).
// Null with `error` set to ENOTSUP where the C library has no custom streams
// (anything but glibc); the caller then writes to a file.
FILE* open_buffer(BufferSink& sink, int& error);

} // namespace zantic::platform

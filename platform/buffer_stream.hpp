// A write stream into a buffer the caller owns, of fixed capacity, that can
// seek within what it wrote (the binary writer goes back to fill in what it
// learns later): the package's conversions to bytes write their output
// straight into the bytes object they return. Also the advice that makes
// writing into a large fresh buffer cheap. Needs no Python headers.
#pragma once

#include <cstddef>
#include <cstdio>

namespace zantic::platform {

// The buffer a stream writes into: `size` is the extent written so far (the
// highest position reached), `position` where the next write goes, and
// `overflowed` says that a write found no room.
//
// `spill`, when not -1, is a regular file open for writing (the caller's
// unnamed temporary file) that takes the output once it outgrows the buffer:
// it is emptied, everything written so far is written there at the same
// offsets, and so is everything after it. `spilled` tells that this
// happened; the buffer's content is then of no use (on Linux its whole pages
// are given back to the system at once, and read as zeros). So the memory the
// output takes stays within the capacity, and no work is done twice.
struct BufferSink {
    char* data{nullptr};
    size_t capacity{0};
    size_t size{0};
    size_t position{0};
    bool overflowed{false};
    int spill{-1};
    bool spilled{false};
};

// A stream writing into `sink`, which must outlive it. A write (or a seek)
// that would go past the capacity moves the output to the spill file where
// there is one, and fails with ENOSPC otherwise (so the caller can retry
// with room); a failed write to the spill file fails with its errno.
// Null with `error` set to ENOTSUP where the C library has no custom streams
// (anything but glibc); the caller then writes to a file.
FILE* open_buffer(BufferSink& sink, int& error);

// Buffers of at least this many bytes are worth the advice below.
inline constexpr size_t HUGE_PAGE_ADVICE_MINIMUM = size_t{4} << 20;

// Asks the system to back the whole pages of `size` bytes at `data` (memory
// of the caller's, from malloc or mmap) with huge pages where it has them
// (Linux's transparent huge pages; elsewhere, below HUGE_PAGE_ADVICE_MINIMUM
// or when the system declines, nothing happens). Content and size stay as
// they are, and pages not yet touched are still not made. Fresh memory is
// made a page at a time as it is first written, one fault per 4 KiB: writing
// the 20 MB ASCII form of a file into new bytes took half as long again as
// writing it into a file, and with huge pages it takes less.
void advise_huge_pages(void* data, size_t size);

} // namespace zantic::platform

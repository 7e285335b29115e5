// Text for an output stream gathered into large pieces before it is handed
// over, so that the stream's writes are large.
//
// A C library stream passes each fwrite through its own small buffer: it
// fills and writes that buffer (4 KiB with glibc) and then writes the rest of
// the span directly. Handed one G-code block's text at a time (about 60 KiB),
// the stream made one 4 KiB write and one of about 56 KiB per block, and on
// the machines measured a file in the system's cache took that mix at about
// 1.4 GB/s, against about 2.6 GB/s for the same 4 KiB writes between 1 MiB
// ones (a system call and the file system's bookkeeping per write, and
// larger cache pages for larger writes). Writing was then a sixth of a
// one-thread binary to ASCII conversion. The stage starts on a page boundary
// (see core/page_buffer.hpp).
//
// The rule that must hold: the stream receives exactly the bytes written (or
// committed), in their order; only the sizes of the pieces change. A text
// made in place (room, then commit) is not copied on its way to the stream.
#pragma once

#include "core/page_buffer.hpp"

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace zantic::convert {

// Bytes gathered before each handover: the 4 KiB write the stream makes per
// handover is then one in 256. In a one-thread conversion of 200 MB of text,
// stages of 256 KiB, 1 MiB and 2 MiB all ran about 15 % faster than handing
// over each block's text; 1 MiB was ahead of 256 KiB by a little and 2 MiB
// no further, so the stage is 1 MiB (memory a conversion holds once).
inline constexpr size_t STAGE_SIZE = 1024 * 1024;

class StagedOutput {
public:
    // `capacity`: the bytes gathered before a handover (at least 1).
    explicit StagedOutput(FILE& out, size_t capacity = STAGE_SIZE);

    // Appends `bytes`. A span of at least `capacity` bytes that finds nothing
    // gathered goes to the stream at once, uncopied. False once a handover
    // has failed (later calls write nothing).
    bool write(std::string_view bytes);

    // Room for `size` bytes after what is gathered, for a caller that makes
    // its text in place and then commits it: what is gathered is handed over
    // first when it leaves less room. Null when `size` exceeds the capacity
    // or a handover has failed. Valid until the next call.
    char* room(size_t size);

    // Gathers the first `size` bytes of the room asked for last, as write
    // would have gathered them. False once a handover has failed.
    bool commit(size_t size);

    // Hands the gathered bytes to the stream. False on a short count or when
    // the stream's error indicator is set (also from an earlier failure).
    bool flush();

private:
    bool hand_over(const void* bytes, size_t size);

    FILE& out;
    size_t capacity;
    core::PageBuffer stage; // allocated on the first gathered write
    size_t used{0};
    bool failed{false};
};

} // namespace zantic::convert

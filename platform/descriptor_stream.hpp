// Stdio streams over file descriptors that the caller opened (and keeps): the
// binding layers take descriptors instead of names, so that nothing is ever
// reopened by name (a name can be swapped for a link between two opens) and
// names never need an encoding on this side. Also read-only streams over
// bytes in memory, for inputs that are no file. Needs no Python headers.
#pragma once

#include <cstddef>
#include <cstdio>

namespace zantic::platform {

enum class Access { read, write };

// A stream over a close-on-exec duplicate of `descriptor`, for reading or for
// writing. The caller's descriptor stays open and stays the caller's; closing
// the stream closes only the duplicate, which shares the file offset with it.
// Null with `error` set when `descriptor` is not open (EBADF), not open for
// `access` (EBADF, as read or write on it would say), or cannot be duplicated.
FILE* open_descriptor(int descriptor, Access access, int& error);

// The offset of `file`'s descriptor, or -1 when it has none (a pipe, a terminal).
long descriptor_offset(FILE& file);

// Empties `file` and puts it at its start when it writes to a regular file,
// as opening it by name for writing did; a device or a pipe is left as it is.
// False with `error` set when that fails.
bool start_afresh(FILE& file, int& error);

// A read-only stream over `size` bytes at `data` (fmemopen; on Windows, which
// has none, an anonymous temporary file holding a copy). The bytes must stay
// unchanged until the stream is closed. It has no descriptor to read at
// offsets through. Null with `error` set on failure; `size` > 0.
FILE* open_memory(const void* data, size_t size, int& error);

} // namespace zantic::platform

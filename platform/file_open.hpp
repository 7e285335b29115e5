// Opening a file by a UTF-8 name on every platform, and the runtime's text for
// an errno value. Used by the binding layers; needs no Python headers, so it is
// compiled and tested on its own (and cross-compiled for Windows).
#pragma once

#include <cstddef>
#include <cstdio>

namespace zantic::platform {

// Opens `name` with `mode`, both zero-terminated UTF-8, passed to the runtime
// unchanged. On Windows both are converted to UTF-16 for _wfopen, so every
// Unicode name works. Returns the stream, or null with `error` set to errno.
FILE* open_utf8(const char* name, const char* mode, int& error);

// The runtime's text for `error`, cut to `capacity - 1` bytes and always
// zero-terminated; "Unknown error" when the runtime has none. `capacity` > 0.
void describe_error(int error, char* message, size_t capacity);

} // namespace zantic::platform

// Positional reads with pread on POSIX systems; elsewhere none are offered
// and callers read the stream alone.
#include "platform/positional_read.hpp"

#ifndef _WIN32
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zantic::platform {

#ifndef _WIN32

int positional_descriptor(FILE& file) {
    const int descriptor = ::fileno(&file);
    struct stat status;
    // Pipes have descriptors too, but pread fails on them, so only a regular file qualifies.
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    return descriptor;
}

int64_t read_at(int descriptor, uint64_t offset, char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        // A short read continues behind what has arrived: after 60 of 100 bytes at offset 500, the
        // next call asks for 40 at 560.
        const ssize_t got = ::pread(descriptor, data + done, size - done, static_cast<off_t>(offset + done));
        // An interrupted call transferred nothing, so `done` stands and the same request is made
        // again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

#else

int positional_descriptor(FILE&) { return -1; }

int64_t read_at(int, uint64_t, char*, size_t) { return -1; }

#endif

} // namespace zantic::platform

// Positional reads with pread on POSIX systems; elsewhere none are offered
// and callers read the stream alone. Bytes in memory are read at offsets on
// every platform.
#include "platform/positional_read.hpp"

#include <algorithm>
#include <cstring>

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
    // The mode is tested last because fstat fills `status` only when it succeeds.
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    return descriptor;
}

int64_t read_at(int descriptor, uint64_t offset, char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        // Each pass asks only for the rest: with `size` 100 and 60 bytes got, the next call wants
        // 40 at `offset` + 60.
        const ssize_t got = ::pread(descriptor, data + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        // Bytes from earlier passes stay in `data`, but their count is not reported.
        if (got < 0)
            return -1;
        // End of file: without this stop `done` would no longer grow and the loop would not end.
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

PositionalSource PositionalSource::of_descriptor(int descriptor) {
    PositionalSource source;
    source.descriptor = descriptor;
    return source;
}

PositionalSource PositionalSource::of_memory(const char* data, size_t size) {
    PositionalSource source;
    source.memory = data;
    source.memory_size = size;
    return source;
}

int64_t PositionalSource::read_at(uint64_t offset, char* data, size_t size) const {
    if (memory == nullptr)
        return descriptor >= 0 ? platform::read_at(descriptor, offset, data, size) : -1;
    // Must precede the unsigned subtraction below, which would wrap for an offset past the end.
    if (offset >= memory_size)
        return 0;
    // With 10 bytes held, reading 5 at offset 8 copies min(5, 2) = 2.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(size, memory_size - offset));
    std::memcpy(data, memory + offset, count);
    return static_cast<int64_t>(count);
}

// A descriptor of -1 passes through and gives a source whose readable() is false.
PositionalSource positional_source(FILE& file) { return PositionalSource::of_descriptor(positional_descriptor(file)); }

} // namespace zantic::platform

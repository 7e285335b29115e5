// The buffer stream on glibc's fopencookie: write, seek and close callbacks
// over a BufferSink; elsewhere none is offered. The huge page advice through
// madvise where Linux has it.
#include "platform/buffer_stream.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#ifdef __GLIBC__
#include <sys/types.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zantic::platform {

namespace {

#ifdef __linux__

// Gives `advice` for the whole pages that lie inside the `size` bytes at
// `data` (madvise takes whole pages). Advice only: a system that declines it
// (EINVAL for huge pages without THP) is no failure.
void advise_whole_pages(void* data, size_t size, int advice) {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return;
    const auto page_size = static_cast<uintptr_t>(page);
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page_size - 1) / page_size * page_size;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) / page_size * page_size;
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

#endif

} // namespace

#ifdef __GLIBC__

namespace {

// Writes all `size` bytes at `offset` of `descriptor`; false with errno set.
bool write_all_at(int descriptor, const char* data, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t done = ::pwrite(descriptor, data, size, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            if (done == 0)
                errno = EIO;
            return false;
        }
        data += done;
        size -= static_cast<size_t>(done);
        offset += static_cast<uint64_t>(done);
    }
    return true;
}

// Moves the output written so far into the spill file; false with errno set
// (ENOSPC when the sink has none).
bool spill_out(BufferSink& sink) {
    if (sink.spill < 0) {
        sink.overflowed = true;
        errno = ENOSPC;
        return false;
    }
    // Emptied first: the output is all the file holds.
    if (::ftruncate(sink.spill, 0) != 0 || !write_all_at(sink.spill, sink.data, sink.size, 0))
        return false;
    sink.spilled = true;
#if defined(__linux__) && defined(MADV_DONTNEED)
    // The buffer's pages go back to the system now, not when its owner frees it.
    advise_whole_pages(sink.data, sink.size, MADV_DONTNEED);
#endif
    return true;
}

ssize_t write_sink(void* cookie, const char* data, size_t size) {
    BufferSink& sink = *static_cast<BufferSink*>(cookie);
    if (!sink.spilled && size > sink.capacity - sink.position && !spill_out(sink))
        return 0; // glibc takes 0 as a failed write
    if (sink.spilled) {
        if (!write_all_at(sink.spill, data, size, sink.position))
            return 0;
    } else {
        std::memcpy(sink.data + sink.position, data, size);
    }
    sink.position += size;
    if (sink.position > sink.size)
        sink.size = sink.position;
    return static_cast<ssize_t>(size);
}

int seek_sink(void* cookie, off64_t* offset, int whence) {
    BufferSink& sink = *static_cast<BufferSink*>(cookie);
    off64_t base = 0;
    if (whence == SEEK_CUR)
        base = static_cast<off64_t>(sink.position);
    else if (whence == SEEK_END)
        base = static_cast<off64_t>(sink.size);
    else if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    const off64_t target = base + *offset;
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }
    if (static_cast<uint64_t>(target) > sink.capacity && !sink.spilled) {
        if (sink.spill < 0) {
            errno = EINVAL;
            return -1;
        }
        if (!spill_out(sink))
            return -1;
    }
    sink.position = static_cast<size_t>(target);
    *offset = target;
    return 0;
}

int close_sink(void*) { return 0; }

} // namespace

FILE* open_buffer(BufferSink& sink, int& error) {
    cookie_io_functions_t functions{};
    functions.write = write_sink;
    functions.seek = seek_sink;
    functions.close = close_sink;
    errno = 0;
    FILE* file = ::fopencookie(&sink, "wb", functions);
    error = file == nullptr ? (errno != 0 ? errno : ENOMEM) : 0;
    return file;
}

#else

FILE* open_buffer(BufferSink&, int& error) {
    error = ENOTSUP;
    return nullptr;
}

#endif

#if defined(__linux__) && defined(MADV_HUGEPAGE)

void advise_huge_pages(void* data, size_t size) {
    if (size >= HUGE_PAGE_ADVICE_MINIMUM)
        advise_whole_pages(data, size, MADV_HUGEPAGE);
}

#else

void advise_huge_pages(void*, size_t) {}

#endif

} // namespace zantic::platform

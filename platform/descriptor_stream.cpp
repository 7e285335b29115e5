// Streams over duplicated descriptors: fcntl(F_DUPFD_CLOEXEC) and fdopen on
// POSIX, _dup and _fdopen on Windows (which has no access-mode query, so a
// descriptor open the wrong way fails at its first read or write there); and
// read-only streams over bytes in memory.
#include "platform/descriptor_stream.hpp"

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zantic::platform {

namespace {

#ifdef _WIN32
int duplicate(int descriptor, Access, int& error) {
    const int copy = _dup(descriptor);
    error = copy < 0 ? errno : 0;
    return copy;
}
#else
// The access mode is a field, not a set of flags: O_RDONLY is usually 0, so it is masked out and
// compared whole. Flags such as O_APPEND drop out, and O_RDWR passes for either access.
bool allows(int flags, Access access) {
    const int mode = flags & O_ACCMODE;
    return mode == O_RDWR || mode == (access == Access::read ? O_RDONLY : O_WRONLY);
}

// The mode is checked before the copy is made, so a refusal leaves nothing to close.
int duplicate(int descriptor, Access access, int& error) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0) {
        error = errno;
        return -1;
    }
    if (!allows(flags, access)) {
        error = EBADF;
        return -1;
    }
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    error = copy < 0 ? errno : 0;
    return copy;
}
#endif

} // namespace

// The stream owns only the copy: fclose leaves the caller's descriptor open. Both share one file
// offset, though, so reads, writes and seeks through the stream move the caller's position too.
FILE* open_descriptor(int descriptor, Access access, int& error) {
    errno = 0;
    if (descriptor < 0) {
        error = EBADF;
        return nullptr;
    }
    const int copy = duplicate(descriptor, access, error);
    if (copy < 0)
        return nullptr;
    // Unlike fopen, fdopen with "wb" does not truncate; start_afresh does that separately.
    const char* mode = access == Access::read ? "rb" : "wb";
#ifdef _WIN32
    FILE* file = _fdopen(copy, mode);
#else
    FILE* file = ::fdopen(copy, mode);
#endif
    if (file == nullptr) {
        // Taken before the copy is closed, since closing may change errno.
        error = errno != 0 ? errno : EBADF;
#ifdef _WIN32
        _close(copy);
#else
        ::close(copy);
#endif
    }
    return file;
}

#ifdef _WIN32

// The bytes are copied into a temporary file, so `data` need not outlive the stream.
FILE* open_memory(const void* data, size_t size, int& error) {
    errno = 0;
    FILE* file = std::tmpfile();
    if (file != nullptr && std::fwrite(data, 1, size, file) == size && std::fseek(file, 0, SEEK_SET) == 0) {
        error = 0;
        return file;
    }
    error = errno != 0 ? errno : EIO;
    if (file != nullptr)
        std::fclose(file);
    return nullptr;
}

long descriptor_offset(FILE& file) { return _lseek(_fileno(&file), 0, SEEK_CUR); }

bool start_afresh(FILE& file, int& error) {
    struct _stat64 status;
    const int descriptor = _fileno(&file);
    if (_fstat64(descriptor, &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG)
        return true;
    // _chsize_s returns its error code directly.
    error = _chsize_s(descriptor, 0);
    return error == 0 && std::fseek(&file, 0, SEEK_SET) == 0;
}

#else

// The stream reads `data` in place, so the bytes must stay valid until it is closed.
FILE* open_memory(const void* data, size_t size, int& error) {
    errno = 0;
    // fmemopen takes a writable pointer, but a stream opened "rb" never writes through it.
    FILE* file = ::fmemopen(const_cast<void*>(data), size, "rb");
    error = file == nullptr ? (errno != 0 ? errno : EINVAL) : 0;
    return file;
}

// This is the descriptor's offset, not the stream's: after buffered reads it can be ahead of what
// the caller has consumed. Gives -1 where seeking is impossible, as on a pipe.
long descriptor_offset(FILE& file) { return static_cast<long>(::lseek(::fileno(&file), 0, SEEK_CUR)); }

// Pipes, terminals and other non-regular files are left as they are and count as success; `error`
// is set only on failure.
bool start_afresh(FILE& file, int& error) {
    struct stat status;
    const int descriptor = ::fileno(&file);
    if (::fstat(descriptor, &status) != 0) {
        error = errno;
        return false;
    }
    if (!S_ISREG(status.st_mode))
        return true;
    // Truncating does not move the offset: without the seek, a write at old offset 100 would leave
    // 100 zero bytes in front.
    if (::ftruncate(descriptor, 0) != 0 || std::fseek(&file, 0, SEEK_SET) != 0) {
        error = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

#endif

} // namespace zantic::platform

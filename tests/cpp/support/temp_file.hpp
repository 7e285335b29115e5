// Scratch files of the tests and benchmarks: an anonymous stream holding
// given bytes, the whole content of a stream, a named path removed when done,
// a stream on which every write fails, and one that fills up.
#pragma once

#include "bytes.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zantic::test {

struct FileCloser {
    void operator()(FILE* file) const {
        if (file != nullptr)
            std::fclose(file);
    }
};
// Owner of a stream opened by the test itself (fopen, fdopen).
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Every byte of `file`, read from its start; the position is left at the end.
std::string contents(FILE* file);

// An anonymous read/write stream from tmpfile() holding the given bytes,
// positioned at offset 0, closed on destruction. get() is null when the
// system gives no scratch file.
class TempFile {
public:
    TempFile();
    explicit TempFile(const Bytes& bytes);
    explicit TempFile(std::string_view bytes);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    FILE* get() const { return file; }
    FILE& operator*() const { return *file; }
    long tell() const { return std::ftell(file); }

    // Every byte of the file; the position is kept.
    Bytes contents() const;

    // Replaces the content by `bytes` on a fresh stream, positioned at 0.
    void set(const Bytes& bytes);

private:
    FILE* file{nullptr};
};

// The stream of a new scratch file holding `bytes`.
inline TempFile file_with(std::string_view bytes) { return TempFile(bytes); }

// A unique name under the system's temporary folder, removed on
// destruction; for streams that must be opened in one direction only.
class ScratchPath {
public:
    explicit ScratchPath(const std::string& tag);
    ~ScratchPath();
    ScratchPath(const ScratchPath&) = delete;
    ScratchPath& operator=(const ScratchPath&) = delete;

    const std::string& str() const { return path; }

    // Writes `bytes` to the path, then opens it with `mode`.
    FilePtr open_with(std::string_view bytes, const char* mode) const;

private:
    std::string path;
};

// A stream opened read-only on a scratch file holding `bytes`, so that every
// write fails and sets the error indicator.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const Bytes& bytes = {});
    FILE* get() const { return file.get(); }

private:
    ScratchPath path{"read-only"};
    FilePtr file;
};

#ifdef __GLIBC__
// An unbuffered output stream that takes at most `limit` bytes in all and
// fails the write that would pass it, as a device that fills up in the middle
// of a conversion; it records each piece it took. get() is null when the
// system gives no stream; the stream is closed by close() or on destruction.
class FillingDevice {
public:
    explicit FillingDevice(size_t limit = SIZE_MAX);
    ~FillingDevice() { close(); }
    FillingDevice(const FillingDevice&) = delete;
    FillingDevice& operator=(const FillingDevice&) = delete;

    FILE* get() const { return stream; }
    void close();

    const std::string& bytes() const { return taken; }
    const std::vector<size_t>& pieces() const { return sizes; }

    // The stream's write: takes `size` bytes when they fit.
    bool take(const char* data, size_t size);

private:
    std::string taken;
    std::vector<size_t> sizes;
    size_t limit;
    FILE* stream{nullptr};
};
#endif

} // namespace zantic::test

// Scratch files of the tests and benchmarks: an anonymous stream holding
// given bytes, the whole content of a stream, a named path removed when done,
// and a stream on which every write fails.
#pragma once

#include "bytes.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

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

} // namespace zantic::test

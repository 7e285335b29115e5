// Temporary streams for the conversion tests: files made from bytes, their
// contents, and streams on which reads or writes fail.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

namespace zantic::test {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr)
            std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// An anonymous read/write binary file holding `bytes`, positioned at its start.
inline FilePtr file_with(std::string_view bytes) {
    FilePtr f(std::tmpfile());
    if (f && !bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), f.get());
    if (f)
        std::rewind(f.get());
    return f;
}

// Everything in `f`, read from its start; the position is left at the end.
inline std::string contents(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
        out.append(buffer, n);
    return out;
}

// A named scratch file under the system's temporary directory, removed on
// destruction; used where a stream must be opened in one direction only.
class ScratchPath {
public:
    explicit ScratchPath(const std::string& tag) {
        char name[] = "/tmp/zantic-convert-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0)
            ::close(fd);
        path = std::string(name) + "-" + tag;
        std::rename(name, path.c_str());
    }
    ~ScratchPath() { std::remove(path.c_str()); }
    ScratchPath(const ScratchPath&) = delete;
    ScratchPath& operator=(const ScratchPath&) = delete;

    const std::string& str() const { return path; }

    // Writes `bytes` to the path, then opens it with `mode`.
    FilePtr open_with(std::string_view bytes, const char* mode) const {
        {
            FilePtr w(std::fopen(path.c_str(), "wb"));
            if (w && !bytes.empty())
                std::fwrite(bytes.data(), 1, bytes.size(), w.get());
        }
        return FilePtr(std::fopen(path.c_str(), mode));
    }

private:
    std::string path;
};

} // namespace zantic::test

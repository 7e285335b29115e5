// Scratch files of the tests: see temp_file.hpp.
#include "temp_file.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <process.h>
#define ZANTIC_TEST_PID _getpid()
#else
#include <unistd.h>
#define ZANTIC_TEST_PID getpid()
#endif

namespace zantic::test {

namespace {

void write_all(FILE* file, const void* data, size_t size) {
    if (file != nullptr && size > 0)
        std::fwrite(data, 1, size, file);
}

} // namespace

std::string contents(FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
        out.append(buffer, got);
    return out;
}

TempFile::TempFile() : file(std::tmpfile()) {}

TempFile::TempFile(const Bytes& bytes) : TempFile() {
    write_all(file, bytes.data(), bytes.size());
    if (file != nullptr)
        std::rewind(file);
}

TempFile::TempFile(std::string_view bytes) : TempFile() {
    write_all(file, bytes.data(), bytes.size());
    if (file != nullptr)
        std::rewind(file);
}

TempFile::~TempFile() {
    if (file != nullptr)
        std::fclose(file);
}

Bytes TempFile::contents() const {
    const long here = std::ftell(file);
    const std::string all = test::contents(file);
    std::fseek(file, here, SEEK_SET);
    return bytes_of(all);
}

void TempFile::set(const Bytes& bytes) {
    FILE* fresh = std::tmpfile();
    if (file != nullptr)
        std::fclose(file);
    file = fresh;
    write_all(file, bytes.data(), bytes.size());
    if (file != nullptr)
        std::rewind(file);
}

ScratchPath::ScratchPath(const std::string& tag) {
    // Unique within the process by the counter, across processes by the pid.
    static std::atomic<unsigned> counter{0};
    path = (std::filesystem::temp_directory_path() /
            ("zantic-test-" + std::to_string(ZANTIC_TEST_PID) + "-" + std::to_string(counter++) + "-" + tag))
               .string();
}

ScratchPath::~ScratchPath() { std::remove(path.c_str()); }

FilePtr ScratchPath::open_with(std::string_view bytes, const char* mode) const {
    {
        FilePtr writer(std::fopen(path.c_str(), "wb"));
        write_all(writer.get(), bytes.data(), bytes.size());
    }
    return FilePtr(std::fopen(path.c_str(), mode));
}

ReadOnlyFile::ReadOnlyFile(const Bytes& bytes)
    : file(path.open_with(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "rb")) {}

#ifdef __GLIBC__
namespace {

// A failed write returns 0: stdio's contract for cookie streams. A negative
// count makes glibc go on writing, byte by byte, from past the end of the
// caller's buffer, so what the device took would depend on memory the
// conversion never wrote.
ssize_t device_write(void* cookie, const char* data, size_t size) {
    return static_cast<FillingDevice*>(cookie)->take(data, size) ? static_cast<ssize_t>(size) : 0;
}

} // namespace

FillingDevice::FillingDevice(size_t limit) : limit(limit) {
    cookie_io_functions_t io;
    std::memset(&io, 0, sizeof(io));
    io.write = device_write;
    stream = fopencookie(this, "wb", io);
    if (stream != nullptr)
        std::setvbuf(stream, nullptr, _IONBF, 0);
}

void FillingDevice::close() {
    if (stream != nullptr)
        std::fclose(stream);
    stream = nullptr;
}

bool FillingDevice::take(const char* data, size_t size) {
    if (size > limit - taken.size())
        return false;
    taken.append(data, size);
    sizes.push_back(size);
    return true;
}
#endif

} // namespace zantic::test

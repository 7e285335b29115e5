// Platform file opening: fopen on POSIX, _wfopen with UTF-16 names on Windows,
// and the thread-safe form of strerror each platform offers.
#include "platform/file_open.hpp"

#include "platform/utf16.hpp"

#include <cerrno>
#include <cstring>

namespace zantic::platform {

namespace {

// Copies at most `capacity - 1` bytes of `text` and terminates the copy.
void copy_text(const char* text, char* message, size_t capacity) {
    size_t length = 0;
    while (length + 1 < capacity && text[length] != '\0') {
        message[length] = text[length];
        ++length;
    }
    message[length] = '\0';
}

#ifndef _WIN32
// strerror_r exists in two forms: the GNU one returns the text (which may live
// outside the buffer), the XSI one returns 0 after filling the buffer.
[[maybe_unused]] inline const char* strerror_text(const char* result, const char*) { return result; }
[[maybe_unused]] inline const char* strerror_text(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}
#endif

// Room for any name the fixed buffer path takes before it falls back to the heap.
constexpr size_t NAME_UNITS = 256;
constexpr size_t MODE_UNITS = 16;
constexpr size_t SCRATCH_BYTES = 256;

} // namespace

FILE* open_utf8(const char* name, const char* mode, int& error) {
    errno = 0;
#ifdef _WIN32
    const WideText<NAME_UNITS> wide_name(name);
    const WideText<MODE_UNITS> wide_mode(mode);
    FILE* file = _wfopen(reinterpret_cast<const wchar_t*>(wide_name.c_str()),
                         reinterpret_cast<const wchar_t*>(wide_mode.c_str()));
#else
    (void)NAME_UNITS;
    (void)MODE_UNITS;
    FILE* file = std::fopen(name, mode);
#endif
    error = file == nullptr ? errno : 0;
    return file;
}

void describe_error(int error, char* message, size_t capacity) {
#ifdef _WIN32
    char scratch[SCRATCH_BYTES] = {};
    if (strerror_s(scratch, sizeof scratch, error) != 0)
        copy_text("Unknown error", message, capacity);
    else
        copy_text(scratch, message, capacity);
#else
    char scratch[SCRATCH_BYTES] = {};
    copy_text(strerror_text(strerror_r(error, scratch, sizeof scratch), scratch), message, capacity);
#endif
}

} // namespace zantic::platform

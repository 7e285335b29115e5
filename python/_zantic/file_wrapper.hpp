// The Python-visible owner of one C stdio stream, handed to every file operation.
#pragma once

#include <cerrno>
#include <cstdio>

// Owns `file` from a successful open until close or destruction; `file` is
// null once closed. Never copied: Python holds it through a unique holder.
struct FILEWrapper {
    FILE* file{nullptr};

    explicit FILEWrapper(FILE* stream) : file(stream) {}
    FILEWrapper(const FILEWrapper&) = delete;
    FILEWrapper& operator=(const FILEWrapper&) = delete;

    // Closes a stream that is still open; a destructor has no one to tell, so
    // the result of fclose is dropped here (close() reports it).
    ~FILEWrapper() { (void)close(); }

    // Closes the stream once; later calls do nothing. The handle is closed
    // whatever fclose says (the stream is gone either way). Returns 0, or the
    // errno of a failed fclose, such as the flush of buffered bytes to a full
    // device.
    int close() {
        if (file == nullptr)
            return 0;
        errno = 0;
        const int result = std::fclose(file);
        file = nullptr;
        if (result == 0)
            return 0;
        return errno != 0 ? errno : EIO;
    }
};

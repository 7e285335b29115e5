// The Python-visible owner of one C stdio stream, handed to every file operation.
#pragma once

#include <cstdio>

// Owns `file` from a successful open until close or destruction; `file` is
// null once closed. Never copied: Python holds it through a unique holder.
struct FILEWrapper {
    FILE* file{nullptr};

    explicit FILEWrapper(FILE* stream) : file(stream) {}
    FILEWrapper(const FILEWrapper&) = delete;
    FILEWrapper& operator=(const FILEWrapper&) = delete;

    // Closes a stream that is still open; the result of fclose is not reported.
    ~FILEWrapper() { close(); }

    // Closes the stream once; later calls do nothing.
    void close() {
        if (file != nullptr) {
            std::fclose(file);
            file = nullptr;
        }
    }
};

// What every fuzz target shares: splitting the fuzz input into parameters and
// payload, streams in memory (fmemopen) for readers and writers, and a check
// that stops the process on a broken property.
//
// Parameters are taken from the front of the input, one byte or word at a
// time; when the input runs out every further parameter is 0, so any input is
// a valid parameter set and short inputs stay meaningful. The payload is what
// is left. A target selects its entry point with a leading byte only where
// separate targets would be near-copies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace zantic::fuzz {

// Stops the process with a message when a property does not hold; libFuzzer
// and the replay driver both report the abort as a finding.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);                      \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data(data), size(size) {}

    // The next byte, or 0 once the input is used up.
    uint8_t take_byte() {
        if (position == size)
            return 0;
        return data[position++];
    }

    bool take_bool() { return (take_byte() & 1) != 0; }

    // The next byte modulo `count` (count > 0): picks one of `count` choices.
    unsigned take_choice(unsigned count) { return take_byte() % count; }

    // The next four bytes, least significant first; missing bytes are 0.
    uint32_t take_u32() {
        uint32_t value = 0;
        for (unsigned i = 0; i < 4; ++i)
            value |= static_cast<uint32_t>(take_byte()) << (8 * i);
        return value;
    }

    // Everything not yet taken.
    const uint8_t* rest() const { return data + position; }
    size_t rest_size() const { return size - position; }
    std::vector<uint8_t> rest_bytes() const { return {rest(), rest() + rest_size()}; }
    std::string_view rest_text() const { return {reinterpret_cast<const char*>(rest()), rest_size()}; }

private:
    const uint8_t* data;
    size_t size;
    size_t position{0};
};

// A read-only stream over a copy of some bytes (fmemopen needs a writable
// buffer). Seeking, telling and the end of the stream behave as for a file.
class MemoryInput {
public:
    MemoryInput(const uint8_t* data, size_t size) : bytes(size + 1) {
        // One spare byte, so that even an empty stream has a buffer (fmemopen
        // refuses a null one); the stream itself ends after `size` bytes.
        std::copy(data, data + size, bytes.begin());
        stream = fmemopen(bytes.data(), size, "rb");
        if (stream == nullptr)
            std::abort();
    }
    explicit MemoryInput(const std::vector<uint8_t>& data) : MemoryInput(data.data(), data.size()) {}
    explicit MemoryInput(std::string_view text)
        : MemoryInput(reinterpret_cast<const uint8_t*>(text.data()), text.size()) {}
    ~MemoryInput() { std::fclose(stream); }
    MemoryInput(const MemoryInput&) = delete;
    MemoryInput& operator=(const MemoryInput&) = delete;

    FILE* file() const { return stream; }

private:
    std::vector<uint8_t> bytes;
    FILE* stream;
};

// A read-only file holding some bytes (a temporary file, removed when
// closed): unlike a stream in memory, it can also be read at offsets.
class FileInput {
public:
    FileInput(const uint8_t* data, size_t size) : stream(std::tmpfile()) {
        if (stream == nullptr || (size > 0 && std::fwrite(data, 1, size, stream) != size) || std::fflush(stream) != 0)
            std::abort();
        std::rewind(stream);
    }
    ~FileInput() { std::fclose(stream); }
    FileInput(const FileInput&) = delete;
    FileInput& operator=(const FileInput&) = delete;

    FILE* file() const { return stream; }

private:
    FILE* stream;
};

// A write-only stream that grows in memory (open_memstream); `bytes` closes
// it and gives what was written.
class MemoryOutput {
public:
    MemoryOutput() {
        stream = open_memstream(&buffer, &length);
        if (stream == nullptr)
            std::abort();
    }
    ~MemoryOutput() {
        if (stream != nullptr)
            std::fclose(stream);
        std::free(buffer);
    }
    MemoryOutput(const MemoryOutput&) = delete;
    MemoryOutput& operator=(const MemoryOutput&) = delete;

    FILE* file() const { return stream; }

    std::vector<uint8_t> bytes() {
        if (stream != nullptr) {
            std::fclose(stream);
            stream = nullptr;
        }
        return {reinterpret_cast<uint8_t*>(buffer), reinterpret_cast<uint8_t*>(buffer) + length};
    }

private:
    char* buffer{nullptr};
    size_t length{0};
    FILE* stream;
};

// A write-only stream into a buffer of fixed capacity, like a device that
// fills up: a write that does not fit stores what fits and fails, setting the
// stream's error indicator (stdio hands bytes on when its buffer is full or
// at a flush, so the failure may show only then). `bytes` gives what the
// device took. Built on fopencookie, since fmemopen keeps room for a NUL.
class LimitedOutput {
public:
    explicit LimitedOutput(size_t capacity) : capacity(capacity) {
        const cookie_io_functions_t functions{nullptr, &LimitedOutput::write, &LimitedOutput::seek, nullptr};
        stream = fopencookie(this, "wb", functions);
        if (stream == nullptr)
            std::abort();
    }
    ~LimitedOutput() { std::fclose(stream); }
    LimitedOutput(const LimitedOutput&) = delete;
    LimitedOutput& operator=(const LimitedOutput&) = delete;

    FILE* file() const { return stream; }

    std::vector<uint8_t> bytes() {
        std::fflush(stream);
        return taken;
    }

private:
    static ssize_t write(void* cookie, const char* data, size_t size) {
        auto& self = *static_cast<LimitedOutput*>(cookie);
        const size_t room = self.capacity - std::min(self.capacity, self.position);
        const size_t stored = std::min(room, size);
        if (self.taken.size() < self.position + stored)
            self.taken.resize(self.position + stored);
        std::copy(data, data + stored, self.taken.begin() + static_cast<std::ptrdiff_t>(self.position));
        self.position += stored;
        return stored == size ? static_cast<ssize_t>(size) : 0;
    }

    static int seek(void* cookie, off64_t* offset, int whence) {
        auto& self = *static_cast<LimitedOutput*>(cookie);
        const off64_t base = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? static_cast<off64_t>(self.position)
                                                  : static_cast<off64_t>(self.taken.size());
        if (base + *offset < 0)
            return -1;
        self.position = static_cast<size_t>(base + *offset);
        *offset = base + *offset;
        return 0;
    }

    size_t capacity;
    size_t position{0};
    std::vector<uint8_t> taken;
    FILE* stream;
};

// A stream that discards everything written to it, for outputs that are not
// examined.
class NullOutput {
public:
    NullOutput() {
        stream = std::fopen("/dev/null", "wb");
        if (stream == nullptr)
            std::abort();
    }
    ~NullOutput() { std::fclose(stream); }
    NullOutput(const NullOutput&) = delete;
    NullOutput& operator=(const NullOutput&) = delete;

    FILE* file() const { return stream; }

private:
    FILE* stream;
};

} // namespace zantic::fuzz

// A byte buffer that starts on a page boundary, for the large reads and writes
// of the file readers and writers.
//
// The C library puts a large allocation 16 bytes into its pages. On the
// machines measured, the system's copy between the file cache and a buffer 8
// to 24 bytes into a page ran at a fifth of its speed (its loads alias its own
// recent stores), so a buffer the system copies into or out of in large
// pieces starts on a page boundary. The bytes are not filled first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zantic::core {

// Alignment of every PageBuffer: the usual page size (a larger page is a
// multiple of it, and a smaller one divides it).
inline constexpr size_t PAGE_ALIGNMENT = 4096;

class PageBuffer {
public:
    PageBuffer() = default;
    // Room for `size` bytes, not filled.
    explicit PageBuffer(size_t size) : storage(new uint8_t[size + PAGE_ALIGNMENT - 1]), room(size) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(storage.get());
        start = storage.get() + (PAGE_ALIGNMENT - at % PAGE_ALIGNMENT) % PAGE_ALIGNMENT;
    }

    uint8_t* data() { return start; }
    const uint8_t* data() const { return start; }
    size_t size() const { return room; }

private:
    std::unique_ptr<uint8_t[]> storage;
    uint8_t* start{nullptr};
    size_t room{0};
};

} // namespace zantic::core

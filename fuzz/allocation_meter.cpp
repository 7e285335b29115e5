// Allocation meter of the fuzz targets (see allocation_meter.hpp). Bytes are
// counted by usable size, the same on allocation and release, so the count
// is exact whatever the allocator rounds to.
#include "fuzz/allocation_meter.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZANTIC_METER_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZANTIC_METER_HOOKS 1
#endif

#if defined(ZANTIC_METER_HOOKS)
// The sanitizer runtimes of GCC and clang both provide these; GCC ships no
// header for them.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#else
#include "tests/cpp/support/replaced_new.hpp"

#include <malloc.h>
#endif

namespace {

// Held bytes since the process started (signed: a meter may see a release
// of bytes taken before it), the level when the meter started, the peak.
std::atomic<int64_t> held{0};
std::atomic<int64_t> base{0};
std::atomic<int64_t> highest{0};

void count_in(size_t size) {
    const int64_t now =
        held.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) + static_cast<int64_t>(size);
    int64_t seen = highest.load(std::memory_order_relaxed);
    while (now > seen && !highest.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

void count_out(size_t size) { held.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed); }

#if defined(ZANTIC_METER_HOOKS)

void on_malloc(const volatile void*, size_t size) { count_in(size); }
void on_free(const volatile void* p) {
    if (p != nullptr)
        count_out(__sanitizer_get_allocated_size(p));
}

// The hooks are installed once, before main, and count for the whole run.
[[maybe_unused]] const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

#endif

} // namespace

#if !defined(ZANTIC_METER_HOOKS)

// Without the sanitizer's hooks the program's operator new and delete count.
void* zantic::test::replaced_allocate(size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    count_in(malloc_usable_size(p));
    return p;
}

void zantic::test::replaced_release(void* p) noexcept {
    if (p == nullptr)
        return;
    count_out(malloc_usable_size(p));
    std::free(p);
}
#endif

namespace zantic::fuzz {

AllocationMeter::AllocationMeter() {
    const int64_t now = held.load(std::memory_order_relaxed);
    base.store(now, std::memory_order_relaxed);
    highest.store(now, std::memory_order_relaxed);
}

AllocationMeter::~AllocationMeter() = default;

size_t AllocationMeter::peak() const {
    const int64_t above = highest.load(std::memory_order_relaxed) - base.load(std::memory_order_relaxed);
    return above > 0 ? static_cast<size_t>(above) : 0;
}

} // namespace zantic::fuzz

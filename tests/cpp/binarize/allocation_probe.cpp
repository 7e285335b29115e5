// Replaces the global operator new/delete of the test program so that the
// AllocationProbe can watch the size of every request.
#include "fixtures.hpp"
#include "support/replaced_new.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Gate for both the recording and the cap: while it is false, a request of whatever size goes
// straight to malloc.
std::atomic<bool> armed{false};
std::atomic<size_t> largest_request{0};
std::atomic<size_t> request_cap{0};

} // namespace

namespace zantic::test {

void* replaced_allocate(size_t size) {
    if (armed.load(std::memory_order_relaxed)) {
        size_t seen = largest_request.load(std::memory_order_relaxed);
        while (size > seen && !largest_request.compare_exchange_weak(seen, size)) {
        }
        if (size > request_cap.load(std::memory_order_relaxed))
            throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void replaced_release(void* p) noexcept { std::free(p); }

AllocationProbe::AllocationProbe(size_t cap) {
    largest_request = 0;
    request_cap = cap;
    // Armed last, so a request is never measured against the previous probe's cap or maximum. The
    // state is global, so probes must not overlap: the first destructor would disarm both.
    armed = true;
}

AllocationProbe::~AllocationProbe() { armed = false; }

size_t AllocationProbe::largest() const { return largest_request.load(); }

} // namespace zantic::test

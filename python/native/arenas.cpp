// Bounds glibc's malloc arenas when the process has a limit on its address
// space (see bound_arenas in native.hpp).
//
// glibc gives threads malloc arenas of their own, up to eight per CPU, and
// each arena of a 64-bit process reserves ARENA_RESERVE of address space
// whatever it holds. Under a limit on address space (RLIMIT_AS, `ulimit -v`)
// a few arenas take what is left, and a small allocation then fails while
// memory remains; when it is a thread's thread-local data the C library ends
// the process, which nothing can catch. With a finite limit the arenas are
// bounded so that their reservations take at most 1/RESERVE_SHARE of it (one
// arena under 1 GiB). Without a limit, or off glibc, nothing changes.
#include "python/native/native.hpp"

#include <atomic>
#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/resource.h>
#endif

namespace zantic::native {

namespace {

constexpr unsigned long long ARENA_RESERVE = 64ULL << 20;
constexpr unsigned long long RESERVE_SHARE = 8;

std::atomic<bool> bounded{false};

} // namespace

void bound_arenas() {
#if defined(__GLIBC__)
    if (bounded.load(std::memory_order_relaxed))
        return;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return;
    if (bounded.exchange(true))
        return;
    const unsigned long long allowed = limit.rlim_cur / (ARENA_RESERVE * RESERVE_SHARE);
    mallopt(M_ARENA_MAX, allowed < 1 ? 1 : static_cast<int>(allowed < 1024 ? allowed : 1024));
#endif
}

} // namespace zantic::native

// The threads a conversion starts: small stacks, a start that reports
// failure instead of throwing, and the runtime's per-thread exception state
// made at once.
//
// Stacks. A thread of the system's default takes 8 MiB of address space for
// its stack; the conversions' threads use a few KiB of stack (every buffer
// is on the heap), so they ask for THREAD_STACK_SIZE. Under a limit on
// address space (RLIMIT_AS), eight default stacks alone took 64 MiB.
//
// Exception state. The C++ runtime keeps it per thread, in thread-local data
// that the C library allocates on the thread's first use when the runtime
// was loaded with the extension module (dlopen), and the C library ends the
// process when that allocation fails. A worker's first use is usually the
// first exception it throws, and under memory pressure that is an
// out-of-memory exception: the process then aborted before any handler
// ran. Each thread touches the state before its work.
#pragma once

#include <cstddef>
#include <functional>

#if defined(_WIN32)
#include <thread>
#else
#include <pthread.h>
#endif

namespace zantic::convert {

inline constexpr size_t THREAD_STACK_SIZE = size_t{1} << 20;

// One thread. start() runs `body` on it (body must not throw: every thread
// body of the conversions catches what its work throws and hands it to the
// caller); join() waits for it. A thread that was started must be joined
// before it is destroyed.
class StartedThread {
public:
    StartedThread() = default;
    StartedThread(StartedThread&& other) noexcept;
    StartedThread& operator=(StartedThread&&) = delete;
    StartedThread(const StartedThread&) = delete;
    ~StartedThread();

    // False when the system gives no thread (or no memory to start one):
    // the caller does the work itself.
    bool start(std::function<void()> body);
    bool joinable() const { return running; }
    void join();

private:
#if defined(_WIN32)
    std::thread thread;
#else
    pthread_t handle{};
#endif
    bool running{false};
};

// Makes the runtime's exception state of the calling thread exist.
void prepare_thread();

namespace testing {
// Lets the next `count` starts succeed and refuses every start after them,
// as a system out of threads would; a negative count lifts the limit.
void refuse_threads_after(int count);
} // namespace testing

} // namespace zantic::convert

// Thread starts of the conversions (see thread_start.hpp): POSIX threads with
// a stack of THREAD_STACK_SIZE, std::thread on Windows.
#include "convert/thread_start.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#if !defined(_WIN32)
#include <climits>
#endif

namespace zantic::convert {

namespace {

// Starts left before they are refused; negative: no limit (tests only).
std::atomic<int> starts_left{-1};

bool start_allowed() {
    int left = starts_left.load();
    while (left >= 0) {
        if (left == 0)
            return false;
        if (starts_left.compare_exchange_weak(left, left - 1))
            return true;
    }
    return true;
}

#if !defined(_WIN32)
void* run_body(void* started) {
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(started));
    prepare_thread();
    (*body)();
    return nullptr;
}
#endif

} // namespace

// The C++ runtime makes a thread's exception state on its first use; made
// when that first use is a throw of std::bad_alloc, under memory pressure,
// its allocation fails where nothing can catch it and the process aborts. So
// a thread asks for it when it starts. The result goes through a volatile:
// std::uncaught_exceptions is declared pure, and an unused call would be
// dropped by the compiler, leaving the state unmade.
void prepare_thread() {
    volatile int uncaught = std::uncaught_exceptions();
    static_cast<void>(uncaught);
}

StartedThread::StartedThread(StartedThread&& other) noexcept
#if defined(_WIN32)
    : thread(std::move(other.thread)),
#else
    : handle(other.handle),
#endif
      running(std::exchange(other.running, false)) {
}

StartedThread::~StartedThread() {
    if (running)
        std::terminate(); // a started thread must be joined
}

bool StartedThread::start(std::function<void()> body) {
    if (running || !start_allowed())
        return false;
#if defined(_WIN32)
    try {
        thread = std::thread([body = std::move(body)] {
            prepare_thread();
            body();
        });
    } catch (const std::exception&) {
        return false;
    }
#else
    std::unique_ptr<std::function<void()>> held(new (std::nothrow) std::function<void()>());
    if (!held)
        return false;
    *held = std::move(body);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setstacksize(&attributes, std::max<size_t>(THREAD_STACK_SIZE, PTHREAD_STACK_MIN));
    const int created = pthread_create(&handle, &attributes, run_body, held.get());
    pthread_attr_destroy(&attributes);
    if (created != 0)
        return false;
    held.release(); // the thread owns it now
#endif
    running = true;
    return true;
}

void StartedThread::join() {
    if (!running)
        return;
#if defined(_WIN32)
    thread.join();
#else
    pthread_join(handle, nullptr);
#endif
    running = false;
}

namespace testing {
void refuse_threads_after(int count) { starts_left.store(count < 0 ? -1 : count); }
} // namespace testing

} // namespace zantic::convert

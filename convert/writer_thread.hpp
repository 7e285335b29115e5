// A thread of its own that writes finished items in the order they are
// handed over, so that the thread reading the input does not also wait for
// the output's system calls: in a conversion whose blocks are packed on
// worker threads, reading and writing are the serial part.
//
// The caller hands over items one by one (push); the thread calls
// `write(item)` for each in that order. The first result other than Success
// stops the writing: that item and everything after it are dropped unwritten,
// as a caller writing each item itself would have stopped there, and
// failure() and finish() report that result from then on. errno is kept per
// thread, so the errno that failing write left on this thread (ENOSPC,
// EPIPE ...) is set again on the caller's when failure() or finish() reports
// it, for the caller to name the cause as if it had written itself. At most `capacity`
// items wait at once (push waits for room), which bounds the memory held.
// (Blocks that must wait for what comes before them are held in a
// BlockSpool, not here.)
//
// The caller must not touch what `write` writes to between the first push
// and finish(): only this thread writes then. finish() waits until every
// item handed over is written or dropped; the destructor drops the items
// still waiting and waits for the one being written. pause() holds the
// writing still (for a progress call that may cancel) until resume().
//
// Nothing `write` throws leaves the thread: the exception (in practice
// std::bad_alloc) stops the writing like a failing result (WriteError) and
// is thrown again on the caller's thread by the next push, failure() or
// finish(), so the conversion's entry point can report it.
#pragma once

#include "convert/thread_start.hpp"
#include "core/enums.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

namespace zantic::convert {

template <typename Item> class WriterThread {
public:
    using Write = std::function<core::EResult(Item&)>;

    // started() tells whether the system gave the thread; without it, the
    // caller writes itself.
    WriterThread(Write write, size_t capacity) : write(std::move(write)), capacity(capacity < 1 ? 1 : capacity) {
        thread.start([this] { run(); }); // without a thread, started() is false
    }

    ~WriterThread() {
        if (!thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            waiting.clear();
        }
        changed.notify_all();
        thread.join();
    }

    WriterThread(const WriterThread&) = delete;
    WriterThread& operator=(const WriterThread&) = delete;

    bool started() const { return thread.joinable(); }

    // Queues `item` after the ones before it; waits while `capacity` wait
    // (not while paused: only a resume could make room). After a failure the
    // item is dropped at once.
    void push(Item item) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return failed != core::EResult::Success || paused || waiting.size() < capacity; });
        rethrow_if_thrown();
        if (failed != core::EResult::Success)
            return;
        waiting.push_back(std::move(item));
        lock.unlock();
        changed.notify_all();
    }

    // The result that stopped the writing so far, Success while none did.
    core::EResult failure() {
        std::lock_guard<std::mutex> lock(mutex);
        rethrow_if_thrown();
        return reported(failed);
    }

    // Returns once no write is under way and lets none start until resume().
    void pause() {
        std::unique_lock<std::mutex> lock(mutex);
        paused = true;
        changed.wait(lock, [&] { return !writing; });
    }

    void resume() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            paused = false;
        }
        changed.notify_all();
    }

    // Waits until every item handed over is written or dropped (while
    // paused: until no write is under way); the result.
    core::EResult finish() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return (waiting.empty() || paused) && !writing; });
        rethrow_if_thrown();
        return reported(failed);
    }

private:
    // With the lock held: what `write` threw, once.
    void rethrow_if_thrown() {
        if (thrown) {
            std::exception_ptr pending = std::move(thrown);
            thrown = nullptr;
            std::rethrow_exception(pending);
        }
    }

    // `result`, with the failing write's errno set on the calling thread when it is a failure.
    core::EResult reported(core::EResult result) const {
        if (result != core::EResult::Success)
            errno = failed_errno;
        return result;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || (!paused && !waiting.empty()); });
            if (stopping)
                return;
            Item item = std::move(waiting.front());
            waiting.pop_front();
            writing = true;
            lock.unlock();
            changed.notify_all(); // room for the caller
            errno = 0;
            core::EResult result = core::EResult::WriteError;
            std::exception_ptr raised;
            try {
                result = write(item);
            } catch (...) {
                raised = std::current_exception();
            }
            const int error = errno;
            lock.lock();
            if (raised)
                thrown = raised;
            writing = false;
            if (result != core::EResult::Success) {
                failed = result;
                failed_errno = error;
                waiting.clear();
            }
            changed.notify_all();
        }
    }

    const Write write;
    const size_t capacity;
    std::mutex mutex; // guards everything below
    std::condition_variable changed;
    std::deque<Item> waiting;
    bool writing{false};
    bool paused{false};
    bool stopping{false};
    core::EResult failed{core::EResult::Success};
    int failed_errno{0};       // errno on this thread right after the failing write
    std::exception_ptr thrown; // what `write` threw, not yet thrown again
    StartedThread thread;
};

} // namespace zantic::convert

// Worker threads for block-parallel conversion: tasks are run on any worker
// and taken back, finished, in the order they were submitted.
//
// The calling thread submits and takes back (it reads the input; the output
// is written by it or, in file order, by a WriterThread); workers only run
// `Task::run()`, which must touch nothing shared. Since results are taken
// back in submission order and written in that order, the output is the same
// for every thread count. At most `capacity` tasks are held at once (queued,
// running or finished but not yet taken), which bounds the memory of the
// blocks in flight.
//
// Nothing a task throws leaves its worker: the exception (in practice
// std::bad_alloc, when memory runs out) is kept with the task and thrown
// again on the calling thread by take(), where the conversion's entry point
// turns it into an outcome. A worker thread never ends by an exception.
#pragma once

#include "convert/thread_start.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zantic::convert {

// Tasks held per worker: one running and one ready to start, so that no
// worker waits for the caller while it writes a finished block.
inline constexpr size_t TASKS_PER_WORKER = 2;

template <typename Task> class OrderedWorkers {
public:
    // A thread the system refuses to start is left out; with none started,
    // take() runs each task on the calling thread, so the result is the same.
    OrderedWorkers(unsigned threads, size_t capacity) : capacity(capacity < 1 ? 1 : capacity) {
        workers.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            workers.emplace_back();
            if (!workers.back().start([this] { work(); })) {
                workers.pop_back();
                break;
            }
        }
    }

    // Tasks not yet started are dropped; running ones are finished first.
    ~OrderedWorkers() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            waiting.clear();
        }
        started.notify_all();
        for (StartedThread& worker : workers)
            worker.join();
    }

    OrderedWorkers(const OrderedWorkers&) = delete;
    OrderedWorkers& operator=(const OrderedWorkers&) = delete;

    // True when `capacity` tasks are held: take one before submitting more.
    bool full() const { return held.size() >= capacity; }
    bool empty() const { return held.empty(); }

    void submit(Task task) {
        auto slot = std::make_shared<Slot>();
        slot->task = std::move(task);
        held.push_back(slot);
        if (workers.empty())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            waiting.push_back(std::move(slot));
        }
        started.notify_one();
    }

    // The oldest task, once it has run. Not to be called when empty().
    // What the task threw on its worker is thrown here.
    Task take() {
        std::shared_ptr<Slot> slot = std::move(held.front());
        held.pop_front();
        if (workers.empty()) {
            slot->task.run();
            return std::move(slot->task);
        }
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [&] { return slot->done; });
        if (slot->thrown)
            std::rethrow_exception(slot->thrown);
        return std::move(slot->task);
    }

private:
    struct Slot {
        Task task;
        bool done{false};
        std::exception_ptr thrown; // what task.run() threw, for take()
    };

    void work() {
        for (;;) {
            std::shared_ptr<Slot> slot;
            {
                std::unique_lock<std::mutex> lock(mutex);
                started.wait(lock, [&] { return stopping || !waiting.empty(); });
                if (waiting.empty())
                    return;
                slot = std::move(waiting.front());
                waiting.pop_front();
            }
            std::exception_ptr thrown;
            try {
                slot->task.run();
            } catch (...) {
                thrown = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                slot->thrown = thrown;
                slot->done = true;
            }
            finished.notify_all();
        }
    }

    const size_t capacity;
    std::deque<std::shared_ptr<Slot>> held; // caller's side, in submission order
    std::mutex mutex;                       // guards `waiting`, `stopping` and every `done`
    std::condition_variable started;
    std::condition_variable finished;
    std::deque<std::shared_ptr<Slot>> waiting;
    bool stopping{false};
    std::vector<StartedThread> workers;
};

} // namespace zantic::convert

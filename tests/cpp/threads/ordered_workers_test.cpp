// The worker pool of the block-parallel conversions: tasks come back in the
// order they were submitted whatever order they finish in, also with no
// worker thread at all, and a pool given up early neither hangs nor runs
// what had not started.
#include "convert/ordered_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

using zantic::convert::OrderedWorkers;

namespace {

std::atomic<int> runs{0};

// Later tasks finish first: the earlier a task, the longer it sleeps.
struct SleepyTask {
    int index{0};
    int slept_us{0};
    int result{-1};
    void run() {
        std::this_thread::sleep_for(std::chrono::microseconds(slept_us));
        result = index * index;
        ++runs;
    }
};

TEST(OrderedWorkers, TasksComeBackInSubmissionOrder) {
    for (const unsigned threads : {0u, 1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        OrderedWorkers<SleepyTask> workers(threads, 4);
        std::vector<int> results;
        for (int i = 0; i < 40; ++i) {
            if (workers.full())
                results.push_back(workers.take().result);
            workers.submit(SleepyTask{i, (40 - i) * 50, -1});
        }
        while (!workers.empty())
            results.push_back(workers.take().result);
        ASSERT_EQ(results.size(), 40u);
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(results[static_cast<size_t>(i)], i * i);
    }
}

TEST(OrderedWorkers, CapacityBoundsTheTasksHeld) {
    OrderedWorkers<SleepyTask> workers(2, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(workers.full());
        workers.submit(SleepyTask{i, 0, -1});
    }
    EXPECT_TRUE(workers.full());
    EXPECT_EQ(workers.take().result, 0);
    EXPECT_FALSE(workers.full());
}

TEST(OrderedWorkers, GivingUpEarlyDropsTasksNotStarted) {
    runs = 0;
    {
        OrderedWorkers<SleepyTask> workers(1, 50);
        for (int i = 0; i < 50; ++i)
            workers.submit(SleepyTask{i, 2000, -1});
    } // the one worker finishes its task; the rest never start
    EXPECT_LT(runs.load(), 50);
}

// A task that runs out of memory on its worker: the exception comes out of
// take() on the calling thread, in its turn, and the pool goes on.
struct FailingTask {
    int index{0};
    bool fails{false};
    void run() {
        if (fails)
            throw std::bad_alloc();
    }
};

TEST(OrderedWorkers, WhatATaskThrowsComesOutOfTakeOnTheCallingThread) {
    for (const unsigned threads : {0u, 1u, 4u}) {
        SCOPED_TRACE(threads);
        OrderedWorkers<FailingTask> workers(threads, 8);
        for (int i = 0; i < 8; ++i)
            workers.submit(FailingTask{i, i == 3});
        for (int i = 0; i < 8; ++i) {
            if (i == 3)
                EXPECT_THROW(workers.take(), std::bad_alloc);
            else
                EXPECT_EQ(workers.take().index, i);
        }
    }
}

} // namespace

// The writer thread of the block-parallel conversion: items are written in
// the order they were handed over, never more than the capacity wait, and
// the first failure stops the writing for good, with everything after it
// dropped, as a caller writing each item itself would have stopped, and its
// errno reported on the caller's thread.
#include "convert/writer_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

using zantic::convert::WriterThread;
using zantic::core::EResult;

namespace {

// What the writes saw, shared with the writer thread.
struct Sink {
    std::mutex mutex;
    std::vector<int> written;
    int fail_at{-1}; // the item whose write fails, -1 for none
    std::atomic<int> in_write{0};
    std::atomic<int> most_in_write{0};

    EResult write(int item) {
        const int now = ++in_write;
        if (now > most_in_write)
            most_in_write = now;
        std::this_thread::sleep_for(std::chrono::microseconds(item % 3 * 100));
        --in_write;
        if (item == fail_at)
            return EResult::WriteError;
        std::lock_guard<std::mutex> lock(mutex);
        written.push_back(item);
        return EResult::Success;
    }
};

TEST(WriterThread, WritesInOrderOneAtATime) {
    for (const size_t capacity : {size_t{1}, size_t{4}}) {
        Sink sink;
        WriterThread<int> writer([&](int& item) { return sink.write(item); }, capacity);
        ASSERT_TRUE(writer.started());
        for (int i = 0; i < 50; ++i)
            writer.push(i);
        EXPECT_EQ(writer.finish(), EResult::Success);
        std::vector<int> expected(50);
        for (int i = 0; i < 50; ++i)
            expected[static_cast<size_t>(i)] = i;
        EXPECT_EQ(sink.written, expected) << capacity;
        EXPECT_EQ(sink.most_in_write.load(), 1);
    }
}

TEST(WriterThread, FirstFailureStopsTheWritingAndIsReportedFromThenOn) {
    Sink sink;
    sink.fail_at = 7;
    WriterThread<int> writer([&](int& item) { return sink.write(item); }, 3);
    for (int i = 0; i < 30; ++i)
        writer.push(i); // never waits for good, also after the failure
    EXPECT_EQ(writer.finish(), EResult::WriteError);
    EXPECT_EQ(writer.failure(), EResult::WriteError);
    EXPECT_EQ(sink.written, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    writer.push(99); // dropped
    EXPECT_EQ(writer.finish(), EResult::WriteError);
    EXPECT_EQ(sink.written.size(), 7u);
}

TEST(WriterThread, TheFailingWritesErrnoReachesTheCaller) {
    // errno is per thread: the caller names the cause (a full disk) by the errno
    // the writer thread's failing write left.
    WriterThread<int> writer(
        [](int& item) {
            if (item < 3)
                return EResult::Success;
            errno = ENOSPC;
            return EResult::WriteError;
        },
        2);
    for (int i = 0; i < 6; ++i)
        writer.push(i);
    errno = 0;
    EXPECT_EQ(writer.finish(), EResult::WriteError);
    EXPECT_EQ(errno, ENOSPC);
    errno = 0;
    EXPECT_EQ(writer.failure(), EResult::WriteError);
    EXPECT_EQ(errno, ENOSPC);
}

TEST(WriterThread, WhatAWriteThrowsStopsTheWritingAndComesOutOnTheCallersThread) {
    // A write that runs out of memory: the thread stays alive and ends
    // normally, nothing after the item is written, and the exception comes
    // out of the caller's next call, once; after it the writer reports the
    // failure like a failed write.
    std::vector<int> written;
    WriterThread<int> writer(
        [&](int& item) {
            if (item == 4)
                throw std::bad_alloc();
            written.push_back(item);
            return EResult::Success;
        },
        2);
    ASSERT_TRUE(writer.started());
    bool thrown = false;
    try {
        for (int i = 0; i < 10; ++i)
            writer.push(i);
        writer.finish();
    } catch (const std::bad_alloc&) {
        thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(writer.finish(), EResult::WriteError);
    EXPECT_EQ(written, (std::vector<int>{0, 1, 2, 3}));
}

TEST(WriterThread, HandedOverItemsWaitWithinTheCapacity) {
    std::atomic<bool> release{false};
    std::atomic<int> written{0};
    WriterThread<int> writer(
        [&](int&) {
            while (!release)
                std::this_thread::yield();
            ++written;
            return EResult::Success;
        },
        2);
    std::atomic<int> pushed{0};
    std::thread producer([&] {
        for (int i = 0; i < 6; ++i) {
            writer.push(i);
            ++pushed;
        }
    });
    // One item is being written and two wait: the fourth push waits for
    // room, however long the first write takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pushed < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pushed.load(), 3);
    release = true;
    producer.join();
    EXPECT_EQ(writer.finish(), EResult::Success);
    EXPECT_EQ(written.load(), 6);
}

TEST(WriterThread, GivenUpWithItemsWaitingNeitherHangsNorWritesThem) {
    std::atomic<int> written{0};
    {
        WriterThread<int> writer(
            [&](int&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++written;
                return EResult::Success;
            },
            8);
        for (int i = 0; i < 8; ++i)
            writer.push(i);
    }
    EXPECT_LT(written.load(), 8);
}

// Paused, no write starts, and handing over more than the capacity does not
// wait for a resume that would never come.
TEST(WriterThread, PausedItWritesNothingUntilResumed) {
    Sink sink;
    WriterThread<int> writer([&](int& item) { return sink.write(item); }, 2);
    writer.push(0);
    EXPECT_EQ(writer.finish(), EResult::Success);
    writer.pause();
    for (int i = 1; i < 6; ++i)
        writer.push(i);
    EXPECT_EQ(writer.finish(), EResult::Success);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_EQ(sink.written, (std::vector<int>{0}));
    }
    writer.resume();
    EXPECT_EQ(writer.finish(), EResult::Success);
    EXPECT_EQ(sink.written, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

} // namespace

// The buffer stream: what is written lands in the caller's buffer, a seek
// back overwrites without shrinking the extent, and a write past the
// capacity fails with ENOSPC instead of running over the buffer.
#include "platform/buffer_stream.hpp"

#include "support/temp_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

using zantic::platform::BufferSink;
using zantic::platform::open_buffer;
using zantic::test::FilePtr;

#ifdef __GLIBC__

TEST(BufferStream, WritesSeeksBackAndKeepsItsExtent) {
    char data[16] = {};
    BufferSink sink{data, sizeof data, 0, 0, false};
    int error = -1;
    FilePtr stream(open_buffer(sink, error));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(std::fputs("GCDE....tail", stream.get()), 1);
    ASSERT_EQ(std::fseek(stream.get(), 4, SEEK_SET), 0);
    ASSERT_EQ(std::fputs("size", stream.get()), 1);
    ASSERT_EQ(std::fseek(stream.get(), 0, SEEK_END), 0);
    EXPECT_EQ(std::ftell(stream.get()), 12);
    ASSERT_EQ(std::fflush(stream.get()), 0);
    EXPECT_EQ(std::string(data, sink.size), "GCDEsizetail");
}

TEST(BufferStream, AWritePastTheCapacityFailsWithNoSpace) {
    char data[8] = {};
    BufferSink sink{data, sizeof data, 0, 0, false};
    int error = 0;
    FilePtr stream(open_buffer(sink, error));
    ASSERT_NE(stream, nullptr);
    std::setvbuf(stream.get(), nullptr, _IONBF, 0);
    EXPECT_EQ(std::fwrite("0123456789", 1, 10, stream.get()), 0u);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_NE(std::ferror(stream.get()), 0);
    EXPECT_EQ(sink.size, 0u) << "nothing past the buffer, nothing half-written";
    EXPECT_TRUE(sink.overflowed);
}

#else

TEST(BufferStream, IsNotOfferedWithoutCustomStreams) {
    char data[8] = {};
    BufferSink sink{data, sizeof data, 0, 0, false};
    int error = 0;
    EXPECT_EQ(open_buffer(sink, error), nullptr);
    EXPECT_EQ(error, ENOTSUP);
}

#endif

} // namespace

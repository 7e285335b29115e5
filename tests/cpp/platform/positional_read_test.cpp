// Positional reads: a regular file is read at any offset without moving its
// stream, short only at the end; a stream that cannot be read that way is
// told apart, so the caller reads it alone.
#include "platform/positional_read.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

using zantic::platform::positional_descriptor;
using zantic::platform::read_at;

#ifndef _WIN32

TEST(PositionalRead, ReadsAtOffsetsAndLeavesTheStreamAlone) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string text = "0123456789abcdef";
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    ASSERT_EQ(std::fflush(file), 0);
    ASSERT_EQ(std::fseek(file, 5, SEEK_SET), 0);

    const int descriptor = positional_descriptor(*file);
    ASSERT_GE(descriptor, 0);
    char buffer[32] = {};
    EXPECT_EQ(read_at(descriptor, 10, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(read_at(descriptor, 12, buffer, sizeof buffer), 4); // short at the end
    EXPECT_EQ(std::string(buffer, 4), "cdef");
    EXPECT_EQ(read_at(descriptor, 16, buffer, sizeof buffer), 0);
    EXPECT_EQ(read_at(descriptor, 1000, buffer, sizeof buffer), 0);
    EXPECT_EQ(std::ftell(file), 5);
    EXPECT_EQ(std::fgetc(file), '5');
    std::fclose(file);
}

TEST(PositionalRead, PipesAndStreamsWithoutAFileAreNotReadAtOffsets) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    FILE* pipe_stream = ::fdopen(ends[0], "rb");
    ASSERT_NE(pipe_stream, nullptr);
    EXPECT_EQ(positional_descriptor(*pipe_stream), -1);
    std::fclose(pipe_stream);
    ::close(ends[1]);
#ifdef __GLIBC__
    char memory[] = "G28\n";
    FILE* memory_stream = ::fmemopen(memory, sizeof memory - 1, "rb");
    ASSERT_NE(memory_stream, nullptr);
    EXPECT_EQ(positional_descriptor(*memory_stream), -1);
    std::fclose(memory_stream);
#endif
}

TEST(PositionalRead, ReadErrorIsMinusOne) {
    char buffer[8];
    EXPECT_EQ(read_at(-1, 0, buffer, sizeof buffer), -1);
}

#else

TEST(PositionalRead, NotOfferedOnWindows) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(positional_descriptor(*file), -1);
    std::fclose(file);
}

#endif

} // namespace

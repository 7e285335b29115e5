// Positional reads: a regular file is read at any offset without moving its
// stream, short only at the end; a stream that cannot be read that way is
// told apart, so the caller reads it alone. Bytes in memory read the same
// way, in place.
#include "platform/positional_read.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

using zantic::platform::positional_descriptor;
using zantic::platform::positional_source;
using zantic::platform::PositionalSource;
using zantic::platform::read_at;

TEST(PositionalSource, MemoryIsReadAtOffsetsShortOnlyAtTheEnd) {
    const std::string text = "0123456789abcdef";
    // The source refers to the bytes of `text`, which must stay alive and unchanged while it is
    // used.
    const PositionalSource source = PositionalSource::of_memory(text.data(), text.size());
    ASSERT_TRUE(source.readable());
    EXPECT_EQ(source.bytes(), text.data()) << "read in place";
    EXPECT_EQ(source.size(), text.size());
    struct Case {
        uint64_t offset;
        size_t wanted;
        std::string expected;
    };
    // With 16 bytes held, 32 wanted at offset 12 yields the last 4; offset 16, exactly the end,
    // and 1000, far past it, yield nothing.
    for (const Case& c :
         {Case{10, 4, "abcd"}, Case{12, 32, "cdef"}, Case{0, 16, text}, Case{16, 8, ""}, Case{1000, 8, ""}}) {
        char buffer[32] = {};
        const int64_t got = source.read_at(c.offset, buffer, c.wanted);
        // A negative result becomes length 0, since converting it to size_t would give a huge
        // length.
        EXPECT_EQ(std::string(buffer, got < 0 ? 0 : static_cast<size_t>(got)), c.expected) << "at " << c.offset;
    }
}

TEST(PositionalSource, NoneIsNotReadable) {
    char buffer[8];
    // A default source and one made from descriptor -1 must behave alike.
    for (const PositionalSource& none : {PositionalSource(), PositionalSource::of_descriptor(-1)}) {
        EXPECT_FALSE(none.readable());
        EXPECT_EQ(none.bytes(), nullptr);
        // The result is -1 and not 0, which would look like the end of the data.
        EXPECT_EQ(none.read_at(0, buffer, sizeof buffer), -1);
    }
}

#ifndef _WIN32

TEST(PositionalRead, ReadsAtOffsetsAndLeavesTheStreamAlone) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string text = "0123456789abcdef";
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    // Reads through the descriptor bypass the stdio buffer, so the text must reach the file first.
    ASSERT_EQ(std::fflush(file), 0);
    // Parks the stream at 5, away from every offset read below, so that a moved position would
    // show.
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
    // Four reads at other offsets have gone by; both the reported position and the next byte must
    // still be those of offset 5.
    EXPECT_EQ(std::ftell(file), 5);
    EXPECT_EQ(std::fgetc(file), '5');
    const PositionalSource source = positional_source(*file);
    EXPECT_TRUE(source.readable());
    EXPECT_EQ(source.bytes(), nullptr) << "a file is no memory";
    // The fgetc above left the stream at 6, but the offset counts from the start of the file, so
    // bytes 3 and 4 come back.
    EXPECT_EQ(source.read_at(3, buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "34");
    std::fclose(file);
}

TEST(PositionalRead, PipesAndStreamsWithoutAFileAreNotReadAtOffsets) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // fdopen hands ends[0] to the stream, so fclose closes it and only ends[1] is closed by hand.
    FILE* pipe_stream = ::fdopen(ends[0], "rb");
    ASSERT_NE(pipe_stream, nullptr);
    EXPECT_EQ(positional_descriptor(*pipe_stream), -1);
    std::fclose(pipe_stream);
    ::close(ends[1]);
#ifdef __GLIBC__
    char memory[] = "G28\n";
    // The size leaves out the terminating zero. Such a stream has no descriptor behind it, so
    // there is nothing to read at offsets through.
    FILE* memory_stream = ::fmemopen(memory, sizeof memory - 1, "rb");
    ASSERT_NE(memory_stream, nullptr);
    EXPECT_EQ(positional_descriptor(*memory_stream), -1);
    EXPECT_FALSE(positional_source(*memory_stream).readable());
    std::fclose(memory_stream);
#endif
}

TEST(PositionalRead, ReadErrorIsMinusOne) {
    char buffer[8];
    // Failure is -1, distinct from the 0 that a read at or past the end returns.
    EXPECT_EQ(read_at(-1, 0, buffer, sizeof buffer), -1);
}

#else

TEST(PositionalRead, NotOfferedOnWindows) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // Even a regular file, which is accepted on other platforms, gives -1 here.
    EXPECT_EQ(positional_descriptor(*file), -1);
    std::fclose(file);
}

#endif

} // namespace

// Streams over a caller's descriptor: only a duplicate (close-on-exec) is
// closed, a descriptor open the wrong way or not at all is refused with
// EBADF, and starting an output afresh empties a regular file only; streams
// over bytes in memory read them in place.
#include "platform/descriptor_stream.hpp"

#include "support/temp_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using zantic::platform::Access;
using zantic::platform::descriptor_offset;
using zantic::platform::open_descriptor;
using zantic::platform::open_memory;
using zantic::platform::start_afresh;
using zantic::test::FilePtr;

// A scratch file holding `text`, opened with `flags`, removed at once.
int scratch_descriptor(const std::string& text, int flags) {
    // mkstemp writes the chosen name over the six X's, so this has to be a writable array.
    char name[] = "/tmp/zantic-descriptor-XXXXXX";
    const int writer = ::mkstemp(name);
    if (writer < 0)
        return -1;
    // A short write counts as failure too, so no test runs on partly written text.
    const bool written = ::write(writer, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Opening the name again gives an offset of 0 and the access mode in `flags`, while `writer`
    // stands at the end of the text. This must come before unlink; the file then lives on until
    // its last descriptor is closed.
    const int descriptor = written ? ::open(name, flags) : -1;
    ::unlink(name);
    ::close(writer);
    return descriptor;
}

TEST(DescriptorStream, ClosesOnlyItsCloseOnExecDuplicate) {
    const int descriptor = scratch_descriptor("G28\n", O_RDONLY);
    ASSERT_GE(descriptor, 0);
    // Starts at a value other than 0, so the check below proves that success stores 0.
    int error = -1;
    FilePtr stream(open_descriptor(descriptor, Access::read, error));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_NE(::fileno(stream.get()), descriptor);
    EXPECT_NE(::fcntl(::fileno(stream.get()), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(std::fgetc(stream.get()), 'G');
    stream.reset();
    // F_GETFD would give -1 for a closed descriptor and a nonzero value if FD_CLOEXEC had been set
    // on it, so 0 shows both that it is open and that only the duplicate got the flag.
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), 0) << "the caller's descriptor is still open";
    EXPECT_EQ(::close(descriptor), 0);
}

TEST(DescriptorStream, RefusesDescriptorsThatCannotServeTheAccess) {
    struct Case {
        const char* what;
        int flags; // -1: a descriptor that is not open
        Access access;
    };
    const Case cases[] = {
        {"read-only as output", O_RDONLY, Access::write},
        {"write-only as input", O_WRONLY, Access::read},
        {"closed as input", -1, Access::read},
        {"closed as output", -1, Access::write},
    };
    for (const Case& c : cases) {
        int descriptor = -1;
        if (c.flags >= 0) {
            descriptor = scratch_descriptor("x", c.flags);
            ASSERT_GE(descriptor, 0) << c.what;
        } else {
            // A number that was valid a moment ago and is closed before the call; the plain -1 is
            // tried after the loop.
            descriptor = scratch_descriptor("x", O_RDONLY);
            ASSERT_GE(descriptor, 0) << c.what;
            ::close(descriptor);
        }
        int error = 0;
        EXPECT_EQ(open_descriptor(descriptor, c.access, error), nullptr) << c.what;
        EXPECT_EQ(error, EBADF) << c.what;
        // In the closed cases the number is no longer ours to close.
        if (c.flags >= 0)
            ::close(descriptor);
    }
    int error = 0;
    EXPECT_EQ(open_descriptor(-1, Access::read, error), nullptr);
    EXPECT_EQ(error, EBADF);
}

TEST(DescriptorStream, StartingAfreshEmptiesARegularFileOnly) {
    const int descriptor = scratch_descriptor("old content", O_RDWR);
    ASSERT_GE(descriptor, 0);
    // Offset 4 of 11 bytes makes the final size telling: "new" written without emptying would
    // leave 11 bytes, and emptying without rewinding would leave 4 + 3 = 7. Only doing both gives
    // 3.
    ASSERT_EQ(::lseek(descriptor, 4, SEEK_SET), 4);
    int error = 0;
    FilePtr stream(open_descriptor(descriptor, Access::write, error));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(descriptor_offset(*stream), 4) << "the duplicate shares the caller's offset";
    ASSERT_TRUE(start_afresh(*stream, error));
    ASSERT_EQ(std::fputs("new", stream.get()), 1);
    // Closing flushes the buffered "new", so the size is read only afterwards.
    stream.reset();
    struct stat status;
    ASSERT_EQ(::fstat(descriptor, &status), 0);
    EXPECT_EQ(status.st_size, 3);
    ::close(descriptor);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // A pipe can be neither truncated nor positioned, yet starting afresh still succeeds.
    FilePtr pipe_stream(open_descriptor(ends[1], Access::write, error));
    ASSERT_NE(pipe_stream, nullptr);
    EXPECT_TRUE(start_afresh(*pipe_stream, error));
    EXPECT_EQ(descriptor_offset(*pipe_stream), -1);
    pipe_stream.reset();
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(DescriptorStream, ReadsBytesInMemoryInPlace) {
    const std::string text = "G28\nG1 X1\n";
    int error = -1;
    // The stream reads `text` itself, so `text` is declared first and outlives it.
    FilePtr stream(open_memory(text.data(), text.size(), error));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(zantic::test::contents(stream.get()), text);
    // Offset 4 is just past "G28\n", at the start of the second line.
    EXPECT_EQ(std::fseek(stream.get(), 4, SEEK_SET), 0);
    EXPECT_EQ(std::fgetc(stream.get()), 'G');
    EXPECT_EQ(descriptor_offset(*stream), -1) << "no descriptor to read at offsets through";
}

} // namespace

#endif

// The buffer stream: what is written lands in the caller's buffer, a seek
// back overwrites without shrinking the extent, and a write past the
// capacity fails with ENOSPC instead of running over the buffer, or, with a
// spill file, moves the output there. The huge page advice covers the
// buffer's whole pages and keeps its content.
#include "platform/buffer_stream.hpp"

#include "support/temp_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using zantic::platform::advise_huge_pages;
using zantic::platform::BufferSink;
using zantic::platform::HUGE_PAGE_ADVICE_MINIMUM;
using zantic::platform::open_buffer;
using zantic::test::FilePtr;

#ifdef __GLIBC__

// The two texts overlap on purpose: the first write makes 12 bytes, the second replaces bytes 4 to
// 7 and leaves the position at 8, so an extent that followed the position would come out as 8 and
// not 12.
TEST(BufferStream, WritesSeeksBackAndKeepsItsExtent) {
    char data[16] = {};
    BufferSink sink{data, sizeof data, 0, 0, false};
    // Starts at a value that is not success, so the 0 expected below can only come from
    // open_buffer setting it.
    int error = -1;
    FilePtr stream(open_buffer(sink, error));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(error, 0);
    // glibc's fputs returns 1 on success, where the C standard promises only a non-negative value;
    // the exact comparison relies on the __GLIBC__ guard around these tests.
    ASSERT_EQ(std::fputs("GCDE....tail", stream.get()), 1);
    ASSERT_EQ(std::fseek(stream.get(), 4, SEEK_SET), 0);
    ASSERT_EQ(std::fputs("size", stream.get()), 1);
    ASSERT_EQ(std::fseek(stream.get(), 0, SEEK_END), 0);
    EXPECT_EQ(std::ftell(stream.get()), 12);
    // The array is read directly below, not through the stream, so anything stdio still holds has
    // to be pushed out first.
    ASSERT_EQ(std::fflush(stream.get()), 0);
    EXPECT_EQ(std::string(data, sink.size), "GCDEsizetail");
}

TEST(BufferStream, AWritePastTheCapacityFailsWithNoSpace) {
    char data[8] = {};
    BufferSink sink{data, sizeof data, 0, 0, false};
    int error = 0;
    FilePtr stream(open_buffer(sink, error));
    ASSERT_NE(stream, nullptr);
    // Without stdio's own buffer the fwrite goes straight to the sink. With one, ten bytes would
    // simply be held there and the failure would show up only at a later flush.
    std::setvbuf(stream.get(), nullptr, _IONBF, 0);
    // Eight of the ten bytes would fit, but the count must be 0: a write that crosses the end is
    // refused as a whole, not cut to the room left.
    EXPECT_EQ(std::fwrite("0123456789", 1, 10, stream.get()), 0u);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_NE(std::ferror(stream.get()), 0);
    EXPECT_EQ(sink.size, 0u) << "nothing past the buffer, nothing half-written";
    EXPECT_TRUE(sink.overflowed);
}

// Writes `pieces` through a stream over an 8-byte buffer spilling into a
// temporary file that holds other bytes, each piece after seeking to its offset (-1: where the
// stream is), and flushes; the sink, and what the spill file holds.
struct Spilled {
    BufferSink sink;
    std::string file;
};

const char* const STALE = "stale bytes of an earlier use";

Spilled write_spilling(const std::vector<std::pair<long, std::string>>& pieces) {
    // Static because the returned sink still points at it and the caller reads the buffer through
    // that pointer. It is not cleared between calls, so only the first `size` bytes mean anything.
    static char data[8];
    // Bytes of an earlier use, longer than any output here: a spill empties the file.
    FilePtr spill(std::tmpfile());
    std::fputs(STALE, spill.get());
    // The sink gets only the file's descriptor, so the stale bytes must leave this stream's buffer
    // now; flushed later, they could land on top of the spilled output.
    std::fflush(spill.get());
    Spilled out{BufferSink{data, sizeof data, 0, 0, false, fileno(spill.get()), false}, {}};
    int error = 0;
    FilePtr stream(open_buffer(out.sink, error));
    EXPECT_NE(stream, nullptr);
    // ASSERT_* can return only from a void function, so the helper records the failure with
    // EXPECT_NE and leaves by hand.
    if (stream == nullptr)
        return out;
    // Unbuffered, so that stdio does not join pieces together and the writes listed in a case are
    // the ones that meet the capacity.
    std::setvbuf(stream.get(), nullptr, _IONBF, 0);
    for (const auto& [offset, text] : pieces) {
        if (offset >= 0) {
            EXPECT_EQ(std::fseek(stream.get(), offset, SEEK_SET), 0) << offset;
        }
        EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), stream.get()), text.size()) << text;
    }
    EXPECT_EQ(std::fflush(stream.get()), 0);
    // Read before returning, since the temporary file goes away when `spill` is closed.
    out.file = zantic::test::contents(spill.get());
    return out;
}

TEST(BufferStream, OutputPastTheCapacityMovesToTheSpillFile) {
    struct Case {
        const char* name;
        std::vector<std::pair<long, std::string>> pieces;
        bool spilled;
        std::string expected; // the buffer's extent, or the file's content once spilled
    };
    // With 8 bytes of room, 4 + 4 fills the buffer exactly and must not spill, while 4 + 10 = 14
    // does and takes the first four bytes along. The third case seeks back after the spill, so
    // "size" must replace the dots in the file. The last writes 3 bytes at offset 12: the extent
    // is 15 and bytes 4 to 11, never written, read as zeros.
    const Case cases[] = {
        {"within the capacity", {{-1, "GCDE"}, {-1, "...."}}, false, "GCDE...."},
        {"one write past it", {{-1, "GCDE"}, {-1, "0123456789"}}, true, "GCDE0123456789"},
        {"a write past it, then back", {{-1, "GCDE...."}, {-1, "tail"}, {4, "size"}}, true, "GCDEsizetail"},
        {"a seek past it", {{-1, "GCDE"}, {12, "end"}}, true, std::string("GCDE") + std::string(8, '\0') + "end"},
    };
    for (const Case& c : cases) {
        const Spilled out = write_spilling(c.pieces);
        EXPECT_EQ(out.sink.spilled, c.spilled) << c.name;
        EXPECT_FALSE(out.sink.overflowed) << c.name;
        EXPECT_EQ(out.sink.size, c.expected.size()) << c.name;
        const std::string held = c.spilled ? out.file : std::string(out.sink.data, out.sink.size);
        EXPECT_EQ(held, c.expected) << c.name;
        if (!c.spilled) {
            EXPECT_EQ(out.file, STALE) << c.name << ": the spill file is left alone";
        }
    }
}

// The read-only descriptor makes the move to the spill file fail. The first write fits (2 of 4
// bytes) and must succeed; the second needs 12 bytes and has to report the file's own error,
// leaving both flags unset.
TEST(BufferStream, ASpillFileThatFailsFailsTheWriteWithItsErrno) {
    char data[4] = {};
    FilePtr read_only(std::fopen("/dev/null", "rb"));
    ASSERT_NE(read_only, nullptr);
    BufferSink sink{data, sizeof data, 0, 0, false, fileno(read_only.get()), false};
    int error = 0;
    FilePtr stream(open_buffer(sink, error));
    ASSERT_NE(stream, nullptr);
    std::setvbuf(stream.get(), nullptr, _IONBF, 0);
    ASSERT_EQ(std::fwrite("GC", 1, 2, stream.get()), 2u);
    // Cleared so that the value checked below comes from the failing write and not from an earlier
    // call.
    errno = 0;
    EXPECT_EQ(std::fwrite("0123456789", 1, 10, stream.get()), 0u);
    // Both are accepted because the system call that fails first decides: truncating a descriptor
    // not open for writing gives EINVAL, writing to it EBADF.
    EXPECT_TRUE(errno == EINVAL || errno == EBADF) << "not open for writing, not ENOSPC: " << errno;
    EXPECT_FALSE(sink.overflowed) << "not a want of room";
    EXPECT_FALSE(sink.spilled);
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

#ifdef __linux__

// The VmFlags line of the mapping of this process that holds `address`.
std::string mapping_flags(const void* address) {
    std::ifstream maps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(maps, line);) {
        uintptr_t begin = 0;
        uintptr_t end = 0;
        // A mapping starts with a header line such as "7f00-7f10 rw-p", followed by "Name: value"
        // lines. Two hex numbers joined by a dash before the first space mark a header; each
        // header decides `inside` afresh, with the end address excluded.
        if (std::sscanf(line.c_str(), "%zx-%zx ", &begin, &end) == 2 && line.find('-') < line.find(' '))
            inside = begin <= at && at < end;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return {};
}

// Whether the system offers transparent huge pages to a process that asks.
bool huge_pages_on_request() {
    // The kernel lists all the choices and brackets the active one, as in "always [madvise]
    // never". If the file cannot be read, the text stays empty and the answer is no.
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text;
    std::getline(setting, text);
    return text.find("[always]") != std::string::npos || text.find("[madvise]") != std::string::npos;
}

TEST(HugePageAdvice, CoversTheWholePagesInsideTheBufferAndKeepsItsBytes) {
    if (!huge_pages_on_request())
        GTEST_SKIP() << "this system has no transparent huge pages to ask for";
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // The advised range runs from byte 16 to 16 bytes into the last page, so it covers the first
    // and last page only in part. The whole pages inside it start at `page` and end at `mapped -
    // page`, and its length stays above the minimum.
    const size_t mapped = HUGE_PAGE_ADVICE_MINIMUM + 4 * page;
    void* const mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    char* const bytes = static_cast<char*>(mapping);
    std::memcpy(bytes + page + 100, "kept", 4);
    // A buffer as malloc gives it: a few bytes into one page, ending inside another.
    advise_huge_pages(bytes + 16, mapped - page);
    // "hg" is the smaps code for a huge page request. The kernel splits a mapping where its flags
    // differ, so each address can be looked up on its own.
    EXPECT_EQ(mapping_flags(bytes).find(" hg"), std::string::npos) << "the page the buffer starts inside";
    EXPECT_NE(mapping_flags(bytes + page).find(" hg"), std::string::npos) << "its first whole page";
    EXPECT_NE(mapping_flags(bytes + mapped - 2 * page).find(" hg"), std::string::npos) << "its last whole page";
    EXPECT_EQ(mapping_flags(bytes + mapped - page).find(" hg"), std::string::npos) << "past the buffer";
    EXPECT_EQ(std::memcmp(bytes + page + 100, "kept", 4), 0);
    ::munmap(mapping, mapped);
}

#ifdef __GLIBC__
TEST(BufferStream, ASpilledBufferGivesItsWholePagesBack) {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t mapped = 4 * page;
    void* const mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    char* const bytes = static_cast<char*>(mapping);
    FilePtr spill(std::tmpfile());
    ASSERT_NE(spill, nullptr);
    // The capacity is 16 bytes short of four pages: `head`, two pages long, fits, and `rest`
    // brings the total to four pages and forces the spill.
    BufferSink sink{bytes + 16, mapped - 16, 0, 0, false, fileno(spill.get()), false};
    int error = 0;
    FilePtr stream(open_buffer(sink, error));
    ASSERT_NE(stream, nullptr);
    std::setvbuf(stream.get(), nullptr, _IONBF, 0);
    const std::string head(2 * page, 'h');
    const std::string rest(2 * page, 'x');
    ASSERT_EQ(std::fwrite(head.data(), 1, head.size(), stream.get()), head.size());
    EXPECT_FALSE(sink.spilled);
    ASSERT_EQ(std::fwrite(rest.data(), 1, rest.size(), stream.get()), rest.size());
    EXPECT_TRUE(sink.spilled);
    EXPECT_EQ(zantic::test::contents(spill.get()), head + rest);
    EXPECT_EQ(bytes[16], 'h') << "the part of a page the buffer starts in is kept";
    // `head` had filled this page with 'h'. A private anonymous page that has been given back
    // reads as zeros, so '\0' shows that the memory was released and not just left unused.
    EXPECT_EQ(bytes[page], '\0') << "a whole page of the buffer, given back";
    EXPECT_EQ(bytes[2 * page - 1], '\0');
    ::munmap(mapping, mapped);
}
#endif

TEST(HugePageAdvice, LeavesASmallBufferAlone) {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t mapped = HUGE_PAGE_ADVICE_MINIMUM;
    void* const mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    // One page below the minimum. The buffer starts on a page border, so its first page is a whole
    // one and the size alone accounts for the missing flag.
    advise_huge_pages(mapping, mapped - page);
    EXPECT_EQ(mapping_flags(mapping).find(" hg"), std::string::npos);
    ::munmap(mapping, mapped);
}

#endif

} // namespace

// A whole conversion from one path to another in one call with the GIL
// released once: the input opened and checked, the output's temporary file
// created in the target's folder, the conversion, the final mode and the
// rename. A path conversion of a small file spent most of its time in the
// twenty-odd file operations around the conversion, each a Python call that
// gave the GIL away and took it back, so Python threads converting many small
// files queued on the GIL instead of running side by side.
//
// This is the common case only: a regular input and, as the output, a new
// name or a regular file in a folder that can be opened for reading, named
// without "." or ".." components. Everything else (links at the output name,
// devices and pipes, drop-box folders, an output that exists without
// overwriting, an empty or already converted input, any failure to open or
// look at either file) is declined before anything is created, and the
// package's own path code (zantic/_paths.py) then takes the call, with its
// rules and its messages. The rules kept here are the same: the temporary
// file ".<name>.<8 hex digits>.tmp" is made with O_EXCL|O_NOFOLLOW and mode
// 0600 through a descriptor of the folder, gets its final mode only when
// complete, is checked to be still the file written before it is renamed,
// and is removed on any failure; replacing a file syncs it and the folder;
// without overwriting the rename refuses an existing name. A file system
// without that rename hands the finished temporary file back to the package,
// which commits it by its fallbacks.
#include "python/native/native.hpp"

#include "convert/ascii_to_binary.hpp"
#include "convert/binary_to_ascii.hpp"
#include "convert/block_reading.hpp"
#include "convert/lenient_to_binary.hpp"
#include "convert/thread_start.hpp"
#include "core/headers.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif
#endif

namespace py = pybind11;

namespace zantic::native {
namespace {

using core::EResult;

// How a path conversion ended, as the package reads it.
enum class Ending : int {
    declined = 0,    // nothing was created: the package's path code takes the call
    finished = 1,    // the outcome says how (a success has its output in place)
    replaced = 2,    // someone swapped the temporary file before the rename: left alone
    rename_left = 3, // complete, but the file system refuses the no-replace rename: the package commits it
};

// What a path conversion returns to the package.
struct Ended {
    Ending ending{Ending::declined};
    Outcome outcome;
    long long size{0};
    long long input_size{0};
    int source{-1}; // the input, kept open for the package's message on a format failure
    int folder{-1}; // with rename_left: the folder, and the temporary file's name in it
    std::string temporary;
};

// glibc's malloc returns the top of its heap to the system once more than its
// trim threshold (128 KiB at the start) lies free there, and takes it back
// with the next allocation: a small file's conversion frees about that much,
// so each file grew and shrank the heap again, five brk calls and twenty page
// faults a file, a third of its time. Freeing one chunk that malloc had to
// map raises its thresholds to that chunk's size (mmap) and twice it (trim),
// as a single larger conversion would, and keeps the adjustment it makes for
// later chunks (which setting them with mallopt would turn off).
constexpr size_t THRESHOLD_CHUNK = size_t{4} << 20;

void raise_malloc_thresholds() {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        auto* chunk = static_cast<volatile char*>(std::malloc(THRESHOLD_CHUNK));
        if (chunk == nullptr)
            return;
        chunk[0] = 0; // used, so that the pair is not optimised away
        std::free(const_cast<char*>(chunk));
    });
#endif
}

// The request of one path conversion, read from Python with the GIL held.
struct Request {
    std::string source;
    std::string target;
    bool binary{true};
    bool overwrite{true};
    bool in_place{false};
    unsigned threads{0};      // 0: the default for the input's size
    unsigned thread_limit{1}; // the most threads the default gives
    uint64_t input_per_thread{1};
    StreamConversion conversion;
    StreamConversion retry; // run instead when `conversion` ends with one of `retry_on`
    std::vector<EResult> retry_on;
    // The umask new files get, when the caller read it once for many
    // (-1: read for this file; reading it costs 15 µs, a tenth of a small file's conversion).
    int umask_bits{-1};
};

py::tuple answer(Ended&& ended);

#if defined(__linux__) // renameat2, getrandom and /proc/self/status are Linux's

constexpr mode_t NEW_FILE_MODE = 0666;
constexpr mode_t TEMPORARY_MODE = 0600;
// Temporary files of our naming older than this are a killed process's leftovers.
constexpr time_t STALE_AGE = 24 * 3600;
constexpr size_t TEMPORARY_TAG = 8; // hex digits between ".<name>." and ".tmp"
constexpr size_t TEMPORARY_NAME_MIN = sizeof(".x.01234567.tmp") - 1;
constexpr unsigned RENAME_NOREPLACE_FLAG = 1;
// The file header: magic, version and checksum type.
constexpr size_t FILE_HEADER_BYTES = 10;
// Inputs up to this size are read whole in one call and converted in memory,
// the output made in memory and written in one call: through streams over
// the descriptors a small file's conversion took some thirty system calls
// more (duplicates, seeks, emptying the output, reading the input twice).
constexpr uint64_t IN_MEMORY_INPUT = uint64_t{1} << 20;
// The room foreseen for the output of an input of n bytes: n + n / 4 to
// binary, ASCII_GROWTH * n back to ASCII, and OUTPUT_SLACK more (an output
// that needs more is made again between the files).
constexpr size_t ASCII_GROWTH = 8;
constexpr size_t OUTPUT_SLACK = size_t{64} << 10;
// Bytes of /proc/self/status read for its Umask line, the second.
constexpr size_t STATUS_HEAD = 4096;

// A descriptor closed when it goes out of scope, unless released.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    int release() { return std::exchange(fd, -1); }
    void reset(int other = -1) {
        if (fd >= 0)
            ::close(fd);
        fd = other;
    }

private:
    int fd{-1};
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What a file system says of what it cannot store: hard links, owners or permission bits.
bool not_stored(int code) { return code == EPERM || code == ENOTSUP || code == EOPNOTSUPP || code == ENOSYS; }
// What set_owner says for any of those.
constexpr int EPERM_OR_NOT_STORED = -1;

int read_umask() {
    Descriptor status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!status.valid())
        return -1;
    char text[STATUS_HEAD + 1];
    size_t filled = 0;
    while (filled < STATUS_HEAD) {
        const ssize_t got = ::read(status.get(), text + filled, STATUS_HEAD - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        filled += static_cast<size_t>(got);
    }
    text[filled] = '\0';
    const char* line = std::strstr(text, "\nUmask:");
    if (line == nullptr)
        return -1;
    line += std::strlen("\nUmask:");
    while (*line == ' ' || *line == '\t')
        ++line;
    int mask = 0;
    int digits = 0;
    for (; *line >= '0' && *line <= '7'; ++line, ++digits)
        mask = mask * 8 + (*line - '0');
    return digits > 0 && mask <= 0777 ? mask : -1;
}

bool is_temporary_name(const char* name) {
    const size_t length = std::strlen(name);
    if (length < TEMPORARY_NAME_MIN || name[0] != '.' || std::strcmp(name + length - 4, ".tmp") != 0 ||
        name[length - 4 - TEMPORARY_TAG - 1] != '.')
        return false;
    for (size_t i = length - 4 - TEMPORARY_TAG; i < length - 4; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

std::mutex swept_lock;
std::set<std::pair<dev_t, ino_t>> swept;

// Removes, once per folder and process, the temporary files of our naming in
// the folder open as `folder` that the caller owns and nobody touched for a
// day. A folder that cannot be listed (a drop box) is left as it is.
void remove_stale_temporaries(int folder) {
    struct stat status {};
    if (::fstat(folder, &status) != 0)
        return;
    {
        const std::lock_guard<std::mutex> hold(swept_lock);
        if (!swept.insert({status.st_dev, status.st_ino}).second)
            return;
    }
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    const time_t cutoff = std::time(nullptr) - STALE_AGE;
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(entries)) {
        if (!is_temporary_name(entry->d_name))
            continue;
        struct stat found {};
        if (::fstatat(folder, entry->d_name, &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(found.st_mode) &&
            found.st_uid == me && found.st_mtime < cutoff)
            ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(entries);
}

// The folder and the name of a target path, when the path is plain: no "."
// or ".." component, no empty one and no trailing slash, so that the folder
// named here is the one the package's own resolution (which normalises the
// path) would name. Nothing otherwise.
std::optional<std::pair<std::string, std::string>> split_target(const std::string& target) {
    if (target.empty() || target.back() == '/' || target.find("//") != std::string::npos)
        return std::nullopt;
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string::npos)
            end = target.size();
        const std::string_view part(target.data() + start, end - start);
        if (part == "." || part == "..")
            return std::nullopt;
        start = end + 1;
    }
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos)
        return std::make_pair(std::string("."), target);
    return std::make_pair(slash == 0 ? std::string("/") : target.substr(0, slash), target.substr(slash + 1));
}

// The input, opened and checked as the package checks it before it creates
// anything: a regular, non-empty file whose head is what the direction
// wants. False declines.
bool open_input(const std::string& path, bool binary, Descriptor& input, struct stat& status) {
    struct stat named {};
    // Looked at before it is opened: opening a FIFO for reading would wait for a writer.
    if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode))
        return false;
    // Non-blocking, should the name have become a FIFO since: it is then declined, not waited on.
    input.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!input.valid() || ::fstat(input.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0)
        return false;
    uint8_t head[FILE_HEADER_BYTES];
    const ssize_t got = ::pread(input.get(), head, sizeof head, 0);
    if (got < 0)
        return false;
    uint32_t magic = 0;
    for (size_t i = 0; i < sizeof magic && i < static_cast<size_t>(got); ++i)
        magic |= static_cast<uint32_t>(head[i]) << (8 * i);
    const bool starts_binary = got >= 4 && magic == core::MAGIC;
    if (binary)
        return !starts_binary;
    convert::MemorySource source(head, static_cast<uint64_t>(got));
    core::FileHeader header;
    return convert::read_file_header(source, header) == EResult::Success;
}

// The target's folder open, the temporary file created in it, and what the
// commit needs to know; the temporary file is removed when the object goes
// unless it was committed or disowned.
class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { discard(); }

    // Looks at the target as the package does; false declines.
    bool prepare(const Request& request, const struct stat& source) {
        auto split = split_target(request.target);
        if (!split)
            return false;
        name = std::move(split->second);
        folder.reset(::open(split->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.valid())
            return false;
        in_place = request.in_place;
        overwrite = request.overwrite;
        if (::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT; // a new name
        if (!S_ISREG(existing.st_mode) || (same_file(existing, source) && !in_place) || (!overwrite && !in_place))
            return false;
        replaces = true;
        return true;
    }

    // Creates the temporary file; false with `error` set on failure.
    bool create(int& error) {
        remove_stale_temporaries(folder.get());
        while (true) {
            uint8_t tag[TEMPORARY_TAG / 2];
            if (!random_bytes(tag, sizeof tag, error))
                return false;
            std::string candidate = "." + name + ".";
            for (const uint8_t byte : tag) {
                candidate += "0123456789abcdef"[byte >> 4];
                candidate += "0123456789abcdef"[byte & 0xF];
            }
            candidate += ".tmp";
            const int fd = ::openat(folder.get(), candidate.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, TEMPORARY_MODE);
            if (fd >= 0) {
                data.reset(fd);
                temporary = std::move(candidate);
                return true;
            }
            if (errno != EEXIST) {
                error = errno;
                return false;
            }
        }
    }

    int descriptor() const { return data.get(); }
    bool replacing() const { return replaces; }

    // Gives the complete file its mode and its name. Returns finished with
    // `error` (0 for success), replaced, or rename_left (the temporary file
    // then stays for the package, see disown). `may_commit()`, asked last
    // before the rename, can still refuse the name: finished with `cancelled`.
    Ending commit(mode_t new_mode, const std::function<bool()>& may_commit, int& error, bool& cancelled) {
        error = settle_mode(new_mode);
        if (error != 0)
            return Ending::finished;
        struct stat current {};
        struct stat written {};
        if (::fstatat(folder.get(), temporary.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
            if (error == ENOENT)
                temporary.clear(); // gone: nothing of ours to remove
            return Ending::finished;
        }
        if (::fstat(data.get(), &written) != 0) {
            error = errno;
            return Ending::finished;
        }
        if (!same_file(current, written)) {
            temporary.clear(); // not ours: whatever is there now stays
            return Ending::replaced;
        }
        size = written.st_size;
        if (replaces && ::fsync(data.get()) != 0) {
            error = errno;
            return Ending::finished;
        }
        if (!may_commit()) {
            cancelled = true;
            return Ending::finished;
        }
        if (overwrite || in_place) {
            if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
                error = errno;
                return Ending::finished;
            }
        } else if (::syscall(SYS_renameat2, folder.get(), temporary.c_str(), folder.get(), name.c_str(),
                             RENAME_NOREPLACE_FLAG) != 0) {
            error = errno;
            if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
                error = 0;
                return Ending::rename_left;
            }
            return Ending::finished;
        }
        temporary.clear();
        if (replaces)
            ::fsync(folder.get()); // the rename durable; a folder that cannot be synced keeps it anyway
        return Ending::finished;
    }

    long long output_size() const { return size; }

    // Hands the folder and the temporary file to the caller, who removes it
    // or renames it; nothing is removed here any more.
    std::pair<int, std::string> disown() {
        data.reset();
        return {folder.release(), std::exchange(temporary, std::string())};
    }

    void discard() {
        if (!temporary.empty()) {
            ::unlinkat(folder.get(), temporary.c_str(), 0);
            temporary.clear();
        }
        data.reset();
        folder.reset();
    }

private:
    static bool random_bytes(uint8_t* bytes, size_t count, int& error) {
#if __has_include(<sys/random.h>)
        ssize_t got;
        do
            got = ::getrandom(bytes, count, 0);
        while (got < 0 && errno == EINTR);
        if (got == static_cast<ssize_t>(count))
            return true;
        error = got < 0 ? errno : EIO;
        return false;
#else
        Descriptor source(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
        if (source.valid() && ::read(source.get(), bytes, count) == static_cast<ssize_t>(count))
            return true;
        error = errno != 0 ? errno : EIO;
        return false;
#endif
    }

    // The final mode: a new file's, or for an in-place conversion the
    // input's with its owner and group where permitted (else without
    // setuid/setgid). What the file system cannot store it keeps its own.
    int settle_mode(mode_t new_mode) const {
        if (!(in_place && replaces))
            return set_mode(new_mode);
        mode_t mode = existing.st_mode & 07777;
        int error = set_owner(existing.st_uid, existing.st_gid);
        if (error == EPERM_OR_NOT_STORED) {
            mode &= ~static_cast<mode_t>(S_ISUID);
            error = set_owner(static_cast<uid_t>(-1), existing.st_gid);
            if (error == EPERM_OR_NOT_STORED)
                mode &= ~static_cast<mode_t>(S_ISGID);
        }
        if (error != 0 && error != EPERM_OR_NOT_STORED)
            return error;
        // After the chown, which clears the setuid and setgid bits.
        return set_mode(mode);
    }

    // 0 when the file now has owner `uid` and group `gid` (-1 keeps one),
    // EPERM_OR_NOT_STORED where that is not permitted or not stored, else the errno.
    int set_owner(uid_t uid, gid_t gid) const {
        if (::fchown(data.get(), uid, gid) == 0)
            return 0;
        return not_stored(errno) ? EPERM_OR_NOT_STORED : errno;
    }

    int set_mode(mode_t mode) const {
        if (::fchmod(data.get(), mode) == 0 || not_stored(errno))
            return 0;
        return errno;
    }

    Descriptor folder;
    Descriptor data;
    std::string name;
    std::string temporary;
    struct stat existing {};
    bool replaces{false};
    bool overwrite{true};
    bool in_place{false};
    long long size{0};
};

// Runs the request's conversion from `input` into the output, with its retry.
// Runs the request's conversion with its retry, between the streams the two
// functions open.
Outcome convert_between(const Request& request, const std::function<bool(InputStream&)>& open_input,
                        const std::function<bool(OutputStream&)>& open_output,
                        const convert::ConversionOptions& options) {
    Outcome outcome = run_conversion(open_input, open_output, options, request.conversion);
    const bool refused = !outcome.cancelled && !outcome.out_of_memory && outcome.error == 0;
    if (refused && request.retry) {
        for (const EResult result : request.retry_on)
            if (outcome.result == result)
                return run_conversion(open_input, open_output, options, request.retry);
    }
    return outcome;
}

// Room of one thread's that is used again from one small file to the next:
// made afresh each time, the heap grew and shrank around it, some thirty page
// faults a file. What is larger than KEPT_ROOM is given back after use.
class Room {
public:
    char* get(size_t size) {
        if (size > capacity) {
            data.reset(); // the old room first: never both at once
            data.reset(new char[size]);
            capacity = size;
        }
        return data.get();
    }
    void settle() {
        if (capacity > KEPT_ROOM) {
            data.reset();
            capacity = 0;
        }
    }

private:
    static constexpr size_t KEPT_ROOM = size_t{1} << 20;
    std::unique_ptr<char[]> data;
    size_t capacity{0};
};

// The input and output room of the calling thread, given back in part when
// the conversion ends (see Room::settle).
struct ThreadRoom {
    Room input;
    Room output;
};
thread_local ThreadRoom thread_room;

class SettledRoom {
public:
    SettledRoom() = default;
    SettledRoom(const SettledRoom&) = delete;
    SettledRoom& operator=(const SettledRoom&) = delete;
    ~SettledRoom() {
        thread_room.input.settle();
        thread_room.output.settle();
    }
};

// The whole of the `size` bytes of the file open as `input` (fewer if it
// shrank meanwhile), read from its start into `data`; the count read, or -1
// with `error` set.
ssize_t read_whole(int input, uint64_t size, char* data, int& error) {
    size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::pread(input, data + filled, size - filled, static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = errno;
            return -1;
        }
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(filled);
}

bool write_whole(int output, const char* data, size_t size, int& error) {
    while (size > 0) {
        const ssize_t put = ::write(output, data, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            error = put < 0 ? errno : EIO;
            return false;
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// A small input converted in memory: read in one call, the output made in a
// buffer and written in one call. Nothing when the output needs more room
// than foreseen (the caller then converts between the files).
std::optional<Outcome> convert_in_memory(const Request& request, int input, uint64_t size, Output& output,
                                         const convert::ConversionOptions& options) {
    const SettledRoom settled;
    char* data = thread_room.input.get(size);
    int error = 0;
    const ssize_t read = read_whole(input, size, data, error);
    if (read < 0)
        return Outcome{EResult::ReadError, error, ConversionSide::source, false, false};
    const auto length = static_cast<size_t>(read);
    const size_t capacity = (request.binary ? length + length / 4 : ASCII_GROWTH * length) + OUTPUT_SLACK;
    platform::BufferSink sink{thread_room.output.get(capacity), capacity, 0, 0, false};
    const auto open_input = [data, length](InputStream& stream) { return stream.open(data, length); };
    const auto open_output = [&sink](OutputStream& stream) {
        sink.size = sink.position = 0;
        sink.overflowed = false;
        return stream.open(sink);
    };
    Outcome outcome = convert_between(request, open_input, open_output, options);
    if (sink.overflowed && !outcome.cancelled)
        return std::nullopt;
    if (outcome.result == EResult::Success && !outcome.cancelled && !outcome.out_of_memory &&
        !write_whole(output.descriptor(), sink.data, sink.size, error))
        return Outcome{EResult::WriteError, error, ConversionSide::target, false, false};
    return outcome;
}

// Runs the request's conversion from `input` (of `size` bytes) into the output.
Outcome convert_into(const Request& request, int input, uint64_t size, Output& output,
                     const convert::ConversionOptions& options) {
    if (size <= IN_MEMORY_INPUT) {
        std::optional<Outcome> outcome = convert_in_memory(request, input, size, output, options);
        if (outcome)
            return *outcome;
    }
    const auto open_input = [input](InputStream& stream) { return stream.open(input); };
    // Synced, when replacing, after the mode is set (see Output::commit).
    const auto open_output = [&output](OutputStream& stream) { return stream.open(output.descriptor(), false); };
    return convert_between(request, open_input, open_output, options);
}

unsigned thread_count(const Request& request, uint64_t size) {
    if (request.threads > 0)
        return request.threads;
    const uint64_t wanted = size / request.input_per_thread;
    return static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(request.thread_limit, wanted)));
}

Ended finished(Outcome outcome) {
    Ended ended;
    ended.ending = Ending::finished;
    ended.outcome = outcome;
    return ended;
}

Ended target_failure(int error) { return finished({EResult::WriteError, error, ConversionSide::target, false, false}); }

// The conversion and the commit, once the input is open and the temporary
// file made; runs without the GIL. `may_commit` as for Output::commit: a stop
// asked for after the conversion's last report that looks at it leaves no
// output either.
Ended convert_and_commit(const Request& request, Descriptor& input, uint64_t size, Output& output, mode_t new_mode,
                         const convert::ConversionOptions& options, const std::function<bool()>& may_commit) {
    Ended ended = finished(convert_into(request, input.get(), size, output, options));
    if (ended.outcome.result != EResult::Success || ended.outcome.cancelled || ended.outcome.out_of_memory) {
        output.discard();
        if (!ended.outcome.cancelled && !ended.outcome.out_of_memory && ended.outcome.error == 0)
            ended.source = input.release(); // the package names the fault from the same file
        return ended;
    }
    int error = 0;
    bool cancelled = false;
    ended.ending = output.commit(new_mode, may_commit, error, cancelled);
    if (cancelled) {
        output.discard();
        return finished({EResult::WriteError, 0, ConversionSide::none, true, false});
    }
    if (ended.ending == Ending::rename_left) {
        auto [folder, temporary] = output.disown();
        ended.folder = folder;
        ended.temporary = std::move(temporary);
    } else if (error != 0) {
        output.discard();
        return target_failure(error);
    }
    ended.size = output.output_size();
    return ended;
}

// The whole path conversion without the GIL: `start(size)`, called once the
// temporary file exists, gives the conversion's progress report; `may_commit`
// as for convert_and_commit.
Ended convert_released(const Request& request, const std::function<convert::ProgressCallback(uint64_t size)>& start,
                       const std::function<bool()>& may_commit) {
    Descriptor input;
    struct stat status {};
    Output output;
    try {
        int umask_bits = -1;
        int error = 0;
        if (!open_input(request.source, request.binary, input, status) || !output.prepare(request, status) ||
            (umask_bits = request.umask_bits >= 0 ? request.umask_bits : read_umask()) < 0)
            return {};
        if (!output.create(error))
            return target_failure(error);
        const auto size = static_cast<uint64_t>(status.st_size);
        convert::ConversionOptions options;
        options.threads = thread_count(request, size);
        options.progress = start(size);
        const auto new_mode = static_cast<mode_t>(NEW_FILE_MODE & ~static_cast<mode_t>(umask_bits));
        Ended ended = convert_and_commit(request, input, size, output, new_mode, options, may_commit);
        ended.input_size = static_cast<long long>(size);
        return ended;
    } catch (const std::bad_alloc&) {
        return finished({EResult::WriteError, 0, ConversionSide::none, false, true});
    }
}

// The whole path conversion. Called with the GIL held; releases it for the
// file work and takes it back only to make the progress callback and for
// its reports.
Ended convert_path(const Request& request, const py::object& progress_for_size) {
    convert::prepare_thread();
    bound_arenas();
    raise_malloc_thresholds();
    // Without a callback the whole call runs in one release of the GIL; with
    // one, the GIL is taken back once the input's size is known, to make it.
    std::optional<Progress> progress;
    if (progress_for_size.is_none())
        progress.emplace(py::none());
    Ended ended;
    {
        py::gil_scoped_release released;
        ended = convert_released(
            request,
            [&](uint64_t size) -> convert::ProgressCallback {
                if (!progress) {
                    const py::gil_scoped_acquire held;
                    progress.emplace(progress_for_size(size));
                }
                return [&progress](uint64_t done, uint64_t total) { return progress->report(done, total); };
            },
            // The final report's answer, and in the main thread a signal come since.
            [&progress] { return !(progress && progress->stopping()); });
    }
    if (progress)
        progress->rethrow();
    return ended;
}

// How often the calling thread of a batch wakes, without a file done, to let
// signal handlers run and to report the progress of the files under way.
constexpr auto BATCH_POLL = std::chrono::milliseconds(20);

// The signals that stop the work: SIGINT, SIGTERM and SIGHUP.
constexpr int STOPPING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stopping_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : STOPPING_SIGNALS)
        sigaddset(&set, number);
    return set;
}

// Whether a stopping signal came that no thread has taken yet. While every
// thread of a batch holds them back, one that came stays pending until the
// calling thread takes it, and each worker sees it here at once.
bool stopping_signal_pending() {
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (const int number : STOPPING_SIGNALS)
        if (sigismember(&pending, number) == 1)
            return true;
    return false;
}

// Holds the stopping signals back from the calling thread while it lives,
// then gives the thread its mask again.
class SignalHold {
public:
    SignalHold() {
        const sigset_t set = stopping_signals();
        held = pthread_sigmask(SIG_BLOCK, &set, &previous) == 0;
    }
    ~SignalHold() {
        if (held)
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

private:
    sigset_t previous{};
    bool held{false};
};

// A batch of path conversions on native threads: the workers take the next
// file and never the GIL; the calling thread hands each file's ending to
// Python in the order given, as soon as it and those before it are done.
class Batch {
public:
    explicit Batch(std::vector<Request> given) : requests(std::move(given)), endings(requests.size()) {
        slots = std::make_unique<Slot[]>(requests.size());
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { join(); }

    // Runs everything, calling `each(index, ending, seconds)` in order and
    // `progress(index, done, total)` for files under way (if not None).
    // Called with the GIL held. What a callback or a signal handler raises
    // stops the batch: files under way are cancelled (nothing of them is
    // left), the rest not started, and it is raised once every worker ended.
    //
    // Called in the main thread, it holds the stopping signals back while it
    // waits for the workers, so that one that comes stays pending, seen by
    // every worker: a file under way then gets no name even when its
    // conversion has made its last report (the calling thread, which runs
    // the handler, may wake later than a worker ends). The calling thread
    // takes the signal and runs its handler once it has set the stop. While
    // `each` runs (a declined file converts there) the signals come through.
    void run(unsigned jobs, const py::object& each, const py::object& progress) {
        std::optional<SignalHold> hold;
        if (runs_signal_handlers()) {
            hold.emplace();
            watch_signals = true;
        }
        {
            py::gil_scoped_release released;
            start(jobs);
        }
        try {
            deliver(each, progress, hold);
        } catch (py::error_already_set&) {
            stop = true;
            {
                py::gil_scoped_release released;
                join();
            }
            release_undelivered();
            throw;
        }
        py::gil_scoped_release released;
        join();
    }

private:
    // A file under way, as its worker last reported it.
    struct Slot {
        std::atomic<uint64_t> done{0};
        std::atomic<uint64_t> total{0};
        std::atomic<bool> running{false};
    };
    struct Done {
        Ended ended;
        double seconds{0};
    };

    void start(unsigned jobs) {
        const size_t count = std::min<size_t>(std::max(1U, jobs), requests.size());
        for (size_t i = 0; i < count; ++i) {
            try {
                workers.emplace_back([this] { work(); });
            } catch (...) { // no more threads to be had: those started do the work
                break;
            }
        }
        if (workers.empty()) {
            // Not one thread: the calling thread converts them all, and gets
            // back the signal mask that work() changes.
            const SignalHold restored;
            work();
        }
    }

    void work() noexcept {
#ifndef _WIN32
        // Signals go to the calling thread, which runs their handlers.
        const sigset_t held = stopping_signals();
        pthread_sigmask(SIG_BLOCK, &held, nullptr);
#endif
        convert::prepare_thread();
        while (!stop) {
            const size_t index = next++;
            if (index >= requests.size())
                return;
            Slot& slot = slots[index];
            const auto begun = std::chrono::steady_clock::now();
            Done done;
            slot.running = true;
            try {
                done.ended = convert_released(
                    requests[index],
                    [this, &slot](uint64_t) -> convert::ProgressCallback {
                        return [this, &slot](uint64_t finished_bytes, uint64_t total) {
                            slot.done = finished_bytes;
                            slot.total = total;
                            return !stopping();
                        };
                    },
                    [this] { return !stopping(); });
            } catch (...) { // nothing leaves the thread: the file fails as out of memory
                done.ended = finished({EResult::WriteError, 0, ConversionSide::none, false, true});
            }
            slot.running = false;
            done.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
            {
                const std::lock_guard<std::mutex> hold(lock);
                endings[index] = std::move(done);
            }
            changed.notify_all();
        }
    }

    // Whether the files under way are to stop: the batch stops, or a stopping
    // signal came that the calling thread has not taken yet.
    bool stopping() const { return stop || (watch_signals && stopping_signal_pending()); }

    void deliver(const py::object& each, const py::object& progress, std::optional<SignalHold>& hold) {
        for (size_t index = 0; index < requests.size();) {
            if (watch_signals && stopping_signal_pending()) {
                stop = true;  // before the signal is taken: no file under way gets its name now
                hold.reset(); // the signal is taken here, and its handler runs below
                if (PyErr_CheckSignals() == 0)
                    PyErr_SetNone(PyExc_KeyboardInterrupt); // a handler that let it pass: stopped all the same
                throw py::error_already_set();
            }
            std::optional<Done> ready;
            {
                py::gil_scoped_release released;
                std::unique_lock<std::mutex> hold(lock);
                if (changed.wait_for(hold, BATCH_POLL, [&] { return endings[index].has_value(); }))
                    ready = std::move(endings[index]);
                endings[index].reset();
            }
            if (ready) {
                const double seconds = ready->seconds;
                delivered = index + 1;
                // `each` may convert a declined file in this thread, which a
                // signal must reach at its reports: the hold is let go for it.
                const bool held = hold.has_value();
                hold.reset();
                each(index, answer(std::move(ready->ended)), seconds);
                if (held)
                    hold.emplace();
                ++index;
                continue;
            }
            if (PyErr_CheckSignals() != 0)
                throw py::error_already_set();
            if (!progress.is_none())
                for (size_t under_way = index; under_way < requests.size(); ++under_way)
                    if (slots[under_way].running && slots[under_way].total > 0)
                        progress(under_way, slots[under_way].done.load(), slots[under_way].total.load());
        }
    }

    // The descriptors and temporary files of endings nobody will see.
    void release_undelivered() {
        const std::lock_guard<std::mutex> hold(lock);
        for (size_t index = delivered; index < endings.size(); ++index) {
            if (!endings[index])
                continue;
            Ended& ended = endings[index]->ended;
            if (ended.source >= 0)
                ::close(ended.source);
            if (ended.folder >= 0) {
                if (!ended.temporary.empty())
                    ::unlinkat(ended.folder, ended.temporary.c_str(), 0);
                ::close(ended.folder);
            }
        }
    }

    void join() {
        for (std::thread& worker : workers)
            if (worker.joinable())
                worker.join();
        workers.clear();
    }

    std::vector<Request> requests;
    std::unique_ptr<Slot[]> slots;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    bool watch_signals{false}; // set before the workers start
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::optional<Done>> endings; // under `lock`
    size_t delivered{0};
    std::vector<std::thread> workers;
};

#else // elsewhere the package's own path code takes every call

int read_umask() { return -1; }
void remove_stale_temporaries(int) {}
Ended convert_path(const Request&, const py::object&) { return {}; }

// Every file declined, in order.
class Batch {
public:
    explicit Batch(std::vector<Request> given) : count(given.size()) {}
    void run(unsigned, const py::object& each, const py::object&) {
        for (size_t index = 0; index < count; ++index)
            each(index, answer(Ended{}), 0.0);
    }

private:
    size_t count;
};

#endif

// The conversion of one direction as the request carries it.
StreamConversion to_binary_conversion(const binarize::BinarizerConfig& config, bool any_producer) {
    if (any_producer)
        return [config](FILE& in, FILE& out, const convert::ConversionOptions& options) {
            return convert::from_any_ascii_to_binary(in, out, config, options);
        };
    return [config](FILE& in, FILE& out, const convert::ConversionOptions& options) {
        return convert::from_ascii_to_binary(in, out, config, options);
    };
}

py::tuple answer(Ended&& ended) {
    py::object temporary = ended.temporary.empty() ? py::object(py::none()) : py::bytes(ended.temporary);
    return py::make_tuple(static_cast<int>(ended.ending), ended.outcome, ended.size, ended.input_size, ended.source,
                          ended.folder, temporary);
}

// The request's common part, read from the Python arguments.
Request request_of(const py::bytes& source, const py::bytes& target, bool overwrite, bool in_place, unsigned threads,
                   unsigned thread_limit, uint64_t input_per_thread) {
    Request request;
    request.source = source;
    request.target = target;
    request.overwrite = overwrite;
    request.in_place = in_place;
    request.threads = threads;
    request.thread_limit = std::max(1U, thread_limit);
    request.input_per_thread = std::max<uint64_t>(1, input_per_thread);
    return request;
}

} // namespace

void bind_path_conversions(py::module_& m) {
    m.def(
        "to_binary_path",
        [](const py::bytes& source, const py::bytes& target, const binarize::BinarizerConfig& given, bool overwrite,
           bool in_place, unsigned threads, unsigned thread_limit, uint64_t input_per_thread,
           const py::object& retry_on, const py::object& progress_for_size) {
            Request request = request_of(source, target, overwrite, in_place, threads, thread_limit, input_per_thread);
            // A copy: the caller's object may change while the GIL is released.
            const binarize::BinarizerConfig config = checked(given);
            request.conversion = to_binary_conversion(config, false);
            if (!retry_on.is_none()) {
                request.retry = to_binary_conversion(config, true);
                for (const py::handle result : retry_on)
                    request.retry_on.push_back(result.cast<EResult>());
            }
            return answer(convert_path(request, progress_for_size));
        },
        "Converts the ASCII G-code file at the path `source` into a binary file at the path `target`\n"
        "(both as bytes) in one call, with the GIL released for the file work: a temporary file in the\n"
        "target's folder, renamed into place when complete (see the module's paths rules). Default\n"
        "threads (`threads` 0): one per `input_per_thread` bytes of input, at most `thread_limit`.\n"
        "With `retry_on` (EResults), a conversion that ends with one of them runs again as the\n"
        "any-producer conversion. `progress_for_size(size)` gives the progress callback for the\n"
        "input's size, or is None. Returns (ending, Outcome, size, input size, source, folder,\n"
        "temporary), ending "
        "0 declined (nothing made: convert another way), 1 finished (the Outcome says how; after a\n"
        "format failure `source` is the input's open descriptor, the caller's to close, else -1),\n"
        "2 the temporary file was replaced by another user (left alone), 3 complete but the file\n"
        "system has no no-replace rename: `folder` (a descriptor) and `temporary` (its name there)\n"
        "are the caller's to rename or remove.",
        py::arg("source"), py::arg("target"), py::arg("config"), py::arg("overwrite"), py::arg("in_place"),
        py::arg("threads"), py::arg("thread_limit"), py::arg("input_per_thread"), py::arg("retry_on") = py::none(),
        py::arg("progress_for_size") = py::none());

    m.def(
        "to_ascii_path",
        [](const py::bytes& source, const py::bytes& target, bool verify_checksum, bool overwrite, bool in_place,
           unsigned threads, unsigned thread_limit, uint64_t input_per_thread, const py::object& progress_for_size) {
            Request request = request_of(source, target, overwrite, in_place, threads, thread_limit, input_per_thread);
            request.binary = false;
            request.conversion = [verify_checksum](FILE& in, FILE& out, const convert::ConversionOptions& options) {
                return convert::from_binary_to_ascii(in, out, verify_checksum, options);
            };
            return answer(convert_path(request, progress_for_size));
        },
        "As to_binary_path, from a binary G-code file to ASCII G-code, checking every block's\n"
        "checksum with `verify_checksum`.",
        py::arg("source"), py::arg("target"), py::arg("verify_checksum"), py::arg("overwrite"), py::arg("in_place"),
        py::arg("threads"), py::arg("thread_limit"), py::arg("input_per_thread"),
        py::arg("progress_for_size") = py::none());

    m.def(
        "convert_paths",
        [](bool binary, const std::vector<std::pair<py::bytes, py::bytes>>& pairs, const py::object& given,
           bool verify_checksum, bool overwrite, bool in_place, unsigned jobs, unsigned threads, unsigned thread_limit,
           uint64_t input_per_thread, const py::object& retry_on, const py::object& each, const py::object& progress) {
            StreamConversion conversion;
            StreamConversion retry;
            std::vector<EResult> retry_results;
            if (binary) {
                const binarize::BinarizerConfig config = checked(given.cast<const binarize::BinarizerConfig&>());
                conversion = to_binary_conversion(config, false);
                if (!retry_on.is_none()) {
                    retry = to_binary_conversion(config, true);
                    for (const py::handle result : retry_on)
                        retry_results.push_back(result.cast<EResult>());
                }
            } else {
                conversion = [verify_checksum](FILE& in, FILE& out, const convert::ConversionOptions& options) {
                    return convert::from_binary_to_ascii(in, out, verify_checksum, options);
                };
            }
            std::vector<Request> requests;
            requests.reserve(pairs.size());
            // Once for the batch: a command does not change its umask while it runs.
            const int umask_bits = read_umask();
            for (const auto& [source, target] : pairs) {
                requests.push_back(
                    request_of(source, target, overwrite, in_place, threads, thread_limit, input_per_thread));
                requests.back().binary = binary;
                requests.back().conversion = conversion;
                requests.back().retry = retry;
                requests.back().retry_on = retry_results;
                requests.back().umask_bits = umask_bits;
            }
            bound_arenas();
            raise_malloc_thresholds();
            Batch batch(std::move(requests));
            batch.run(jobs, each, progress);
        },
        "Converts every (source, target) pair of paths (bytes) as to_binary_path or to_ascii_path\n"
        "(`binary` says which; `config` is then a BinarizerConfig, else None; the umask read once\n"
        "for all) on `jobs` native threads that never take the GIL. `each(index, ending, seconds)`\n"
        "is called in the calling thread for every pair in order, as soon as it and those before it are done, with "
        "what\n"
        "to_binary_path returns (a declined pair is the caller's to convert another way);\n"
        "`progress(index, done, total)`, if not None, for files under way about every 20 ms. An\n"
        "exception from either, or from a signal handler, stops the batch: files under way are\n"
        "cancelled and removed, the rest not started, and it is raised once the threads ended.\n"
        "Called in the main thread, SIGINT, SIGTERM and SIGHUP are held back while it waits for the\n"
        "workers (not while `each` runs): one that comes keeps every file under way from its name,\n"
        "then its handler runs (KeyboardInterrupt when the handler raises nothing).",
        py::arg("binary"), py::arg("pairs"), py::arg("config"), py::arg("verify_checksum"), py::arg("overwrite"),
        py::arg("in_place"), py::arg("jobs"), py::arg("threads"), py::arg("thread_limit"), py::arg("input_per_thread"),
        py::arg("retry_on"), py::arg("each"), py::arg("progress"));

#if !defined(_WIN32) && defined(SYS_renameat2)
    m.def(
        "renameat2",
        [](int old_folder, const py::bytes& old_name, int new_folder, const py::bytes& new_name, unsigned flags) {
            const std::string from = old_name;
            const std::string to = new_name;
            return ::syscall(SYS_renameat2, old_folder, from.c_str(), new_folder, to.c_str(), flags) == 0 ? 0 : errno;
        },
        py::arg("old_folder"), py::arg("old_name"), py::arg("new_folder"), py::arg("new_name"), py::arg("flags"),
        "renameat2(2): renames `old_name` in the folder open as `old_folder` to `new_name` in\n"
        "`new_folder` with `flags` (1: RENAME_NOREPLACE). 0, or the errno (EINVAL or ENOSYS where\n"
        "the file system or the kernel has no such rename).");
#endif

    m.def("current_umask", &read_umask,
          "The process's umask as the system tells it (/proc/self/status), without changing it; -1 where\n"
          "it does not.");

    m.def(
        "remove_stale_temporaries", [](int folder) { remove_stale_temporaries(folder); }, py::arg("folder"),
        "Removes, once per folder and process, the temporary files of the package's naming\n"
        "(\".<name>.<8 hex digits>.tmp\") in the folder open as `folder` that the caller owns and\n"
        "nobody touched for a day.");
}

} // namespace zantic::native

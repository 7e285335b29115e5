// Chunked reader that cuts an ASCII G-code stream into lines.
//
// The plain rule: the text is split at every CR, LF or CR LF (one line end
// each, also when the pair straddles two reads), the final rest without a line
// end is a line too, and each line is cut at its first NUL byte.
//
// The fast form reads CHUNK_SIZE bytes at a time into one buffer, kept for
// every pass of the reader, and hands out views into it: a line is copied only
// when it spans two chunks (it is then assembled in `carry`). Bytes in memory
// are not read into the buffer: their chunks are views of the bytes
// themselves. Searches for CR
// and NUL are made once per chunk and their results kept until the scan passes
// them, so text with LF line ends costs one memchr per line. A consumer is
// told when a chunk's lines are all delivered, before the buffer is reused,
// so that it may keep views into the chunk until then.
#pragma once

#include "core/bits.hpp"
#include "core/page_buffer.hpp"
#include "platform/positional_read.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace zantic::convert {

// A run length of any number of lines, which the reader does not count.
inline constexpr uint64_t ANY_LINES = UINT64_MAX;

// Bytes per read. Large enough that the per-read cost (a system call, the
// chunk-wide searches) vanishes against the per-byte work, small enough that
// the chunk stays in the second-level cache while it is scanned.
inline constexpr size_t CHUNK_SIZE = 128 * 1024;

class GCodeReader {
public:
    class GCodeLine {
    public:
        // The line without its line end, cut at the first NUL byte.
        const std::string& text() const { return m_text; }

    private:
        friend class GCodeReader;
        std::string m_text;
    };

    using LineCallback = std::function<void(GCodeReader&, const GCodeLine&)>;
    // Told the byte count of each chunk as it is read, before its lines are
    // delivered; returning false ends the reading there (no line of that
    // chunk is delivered).
    using ChunkObserver = std::function<bool(size_t bytes)>;

    // `size_hint`: the bytes left in the stream, when known; a smaller input
    // gets a smaller buffer (a small file then costs no large allocation).
    explicit GCodeReader(FILE& file, uint64_t size_hint = UINT64_MAX)
        : file(&file), buffer_size(buffer_for(size_hint)) {}

    // Reads `source` (a file or bytes in memory, see platform::PositionalSource)
    // from `offset` on, leaving any stream's position alone, so that this
    // reader may run on another thread beside one on the stream itself.
    GCodeReader(const platform::PositionalSource& source, uint64_t offset, uint64_t size_hint)
        : source(source), offset(offset), buffer_size(buffer_for(size_hint)) {}
    // The same for the file behind `descriptor` (see platform::positional_descriptor).
    GCodeReader(int descriptor, uint64_t offset, uint64_t size_hint)
        : GCodeReader(platform::PositionalSource::of_descriptor(descriptor), offset, size_hint) {}

    // Reads from the current position to the end, calling `callback` once per
    // line. True at the end of input or after stop_reading; false on a read
    // error.
    bool read_lines(const LineCallback& callback);

    // The same for a consumer with three members:
    //   bool chunk(const char* data, size_t size): a chunk was read, before
    //       its lines; false ends the reading (the chunk observer's role);
    //   bool line(std::string_view text): one line, as for read_lines; false
    //       ends the reading after it. `text` points into the chunk unless the
    //       line spans chunks or ends the input without a line end;
    //   void chunk_end(): every line that lies in the chunk has been given
    //       (the buffer is about to be reused or released).
    // and optionally two more, for lines it handles alike in any number:
    //   uint64_t run_length(): how many of the next lines, at most, may be
    //       given at once; ANY_LINES for any number, left uncounted;
    //   bool lines(std::string_view run, uint64_t count): `count` (at least
    //       one) whole lines of the chunk, each with its LF, or ANY_LINES
    //       for every whole line up to the chunk's last LF; false ends the
    //       reading after them.
    //   The reader gives such runs only where the chunk holds no CR and no
    //   NUL, so that every line there is its bytes up to an LF, exactly as
    //   line() would have had them one by one.
    template <typename Consumer> bool read_lines_to(Consumer& consumer);

    // Puts the reading back at `position` of the input (a stream's offset,
    // or the source's) for another pass; false when the stream cannot seek.
    bool restart_at(uint64_t position) {
        if (file != nullptr)
            return position <= static_cast<uint64_t>(LONG_MAX) &&
                   std::fseek(file, static_cast<long>(position), SEEK_SET) == 0;
        offset = position;
        return true;
    }

    // Ends the reading after the current callback.
    void stop_reading() { reading = false; }

    bool is_reading() const { return reading; }

    void set_chunk_observer(ChunkObserver observer) { chunk_observer = std::move(observer); }

private:
    // Buffer for an input of `size` bytes: one byte more, so that the read that
    // meets the end is the second one, but never more than a chunk.
    static size_t buffer_for(uint64_t size) { return size < CHUNK_SIZE ? static_cast<size_t>(size) + 1 : CHUNK_SIZE; }

    class CallbackConsumer;

    // The chunk buffer, allocated on the first read. It starts on a page
    // boundary: a read into a buffer a few bytes into a page, where the C
    // library puts a large allocation, ran at a fifth of the speed (see
    // core/page_buffer.hpp), which made reading an eighth of a one-thread
    // conversion.
    char* chunk_buffer() {
        if (buffer == nullptr) {
            storage = core::PageBuffer(buffer_size);
            buffer = reinterpret_cast<char*>(storage.data());
        }
        return buffer;
    }

    // The next bytes of the input, at `data`: read into the buffer, or where
    // they lie in memory; their count (0 at the end), false on a read error.
    bool read_chunk(const char*& data, size_t& count) {
        if (const char* bytes = source.bytes(); bytes != nullptr) {
            count = offset < source.size() ? static_cast<size_t>(std::min<uint64_t>(CHUNK_SIZE, source.size() - offset))
                                           : 0;
            data = bytes + offset;
            offset += count;
            return true;
        }
        data = chunk_buffer();
        if (file != nullptr) {
            count = std::fread(buffer, 1, buffer_size, file);
            return !std::ferror(file);
        }
        const int64_t got = source.read_at(offset, buffer, buffer_size);
        if (got < 0)
            return false;
        count = static_cast<size_t>(got);
        offset += count;
        return true;
    }

    FILE* file{nullptr};
    platform::PositionalSource source;
    uint64_t offset{0};
    size_t buffer_size;
    core::PageBuffer storage;
    char* buffer{nullptr};
    ChunkObserver chunk_observer;
    bool reading{false};
};

namespace detail {

// The last `c` of the `size` bytes at `p`, or null.
inline const void* last_byte(const char* p, char c, size_t size) {
#if defined(__GLIBC__)
    return memrchr(p, c, size);
#else
    for (size_t i = size; i > 0; --i) {
        if (p[i - 1] == c)
            return p + i - 1;
    }
    return nullptr;
#endif
}

// Offset of the first `c` in data[from, size), or `size` when there is none.
inline size_t find_byte(const char* data, size_t from, size_t size, char c) {
    const void* hit = std::memchr(data + from, c, size - from);
    return hit != nullptr ? static_cast<size_t>(static_cast<const char*>(hit) - data) : size;
}

// Bytes looked at together when searching for line ends.
inline constexpr size_t SCAN_BLOCK = 64;

// Bit i set when byte i of the SCAN_BLOCK bytes at `p` is one of `Bytes`.
template <char... Bytes> inline uint64_t byte_set_mask(const char* p) {
#if defined(__SSE2__) || defined(_M_X64)
    uint64_t mask = 0;
    for (size_t i = 0; i < SCAN_BLOCK / 16; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        __m128i hit = _mm_setzero_si128();
        ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(Bytes)))), ...);
        mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << (16 * i);
    }
    return mask;
#else
    uint64_t mask = 0;
    for (size_t i = 0; i < SCAN_BLOCK; ++i)
        mask |= static_cast<uint64_t>(((p[i] == Bytes) || ...)) << i;
    return mask;
#endif
}

// The byte_set_mask of the SCAN_BLOCK bytes at data[base] that lie before
// `size`; a block that runs past it is read from a copy padded with bytes
// that are none of `Bytes` (NUL is never one of them), so no bit is set past
// `size`.
template <char... Bytes> inline uint64_t byte_set_mask_at(const char* data, size_t base, size_t size) {
    static_assert(((Bytes != '\0') && ...), "the padding must not match");
    if (size - base >= SCAN_BLOCK)
        return byte_set_mask<Bytes...>(data + base);
    char tail[SCAN_BLOCK] = {};
    std::memcpy(tail, data + base, size - base);
    return byte_set_mask<Bytes...>(tail);
}

// A set of bytes, tested one at a time or SCAN_BLOCK bytes at a time.
template <char... Bytes> struct ByteSet {
    static constexpr bool contains(char c) { return ((c == Bytes) || ...); }
    static uint64_t mask_at(const char* data, size_t base, size_t size) {
        return byte_set_mask_at<Bytes...>(data, base, size);
    }
};

// Whether a consumer of read_lines_to takes runs of lines (see there).
template <typename Consumer, typename = void> struct takes_runs : std::false_type {};
template <typename Consumer>
struct takes_runs<Consumer, std::void_t<decltype(std::declval<Consumer&>().run_length()),
                                        decltype(std::declval<Consumer&>().lines(std::string_view{}, uint64_t{}))>>
    : std::true_type {};

// Finds line ends and NUL bytes in one chunk. Equal to scanning each line for
// its first CR, LF and NUL. Line ends are found SCAN_BLOCK bytes at a time as
// a bit mask, kept while the scan is inside that block, so a short line costs
// a bit search rather than a call; the NUL, which almost no file holds, is
// looked up once per chunk and the result kept until the scan passes it.
class ChunkScanner {
public:
    ChunkScanner(const char* data, size_t size) : data(data), size(size) {}

    // Offset of the first CR or LF at or after `pos`, or the chunk size.
    size_t line_end(size_t pos) {
        size_t base = pos - pos % SCAN_BLOCK;
        uint64_t mask = mask_at(base) >> (pos - base) << (pos - base);
        while (mask == 0) {
            base += SCAN_BLOCK;
            if (base >= size)
                return size;
            mask = mask_at(base);
        }
        const size_t end = base + core::lowest_set_bit(mask);
        return end < size ? end : size;
    }

    // Offset of the first NUL in [pos, end), or `end`.
    size_t nul_before(size_t pos, size_t end) {
        if (next_nul == UNKNOWN || next_nul < pos)
            next_nul = find_byte(data, pos, size, '\0');
        return next_nul < end ? next_nul : end;
    }

private:
    // The CR and LF mask of the block at `base` (a multiple of SCAN_BLOCK).
    uint64_t mask_at(size_t base) {
        if (base == mask_base)
            return mask;
        mask_base = base;
        mask = byte_set_mask_at<'\n', '\r'>(data, base, size);
        return mask;
    }

    static constexpr size_t UNKNOWN = static_cast<size_t>(-1);
    const char* data;
    size_t size;
    size_t mask_base{UNKNOWN};
    uint64_t mask{0};
    size_t next_nul{UNKNOWN};
};

// The end of up to `count` (at least one) lines from `from`: the offset just
// past the count-th LF of data[from, size), or past the last LF there when
// fewer lines end in it; `count` becomes the number of lines taken (0, and
// `from` returned, when no LF follows). Equal to finding the LFs one by one;
// the LFs are counted SCAN_BLOCK bytes at a time.
inline size_t end_of_lines(const char* data, size_t from, size_t size, uint64_t& count) {
    uint64_t wanted = count;
    size_t end = from;
    for (size_t base = from; base < size; base += SCAN_BLOCK) {
        uint64_t mask = byte_set_mask_at<'\n'>(data, base, size);
        const unsigned found = core::set_bits(mask);
        if (found >= wanted) {
            for (uint64_t skip = wanted - 1; skip > 0; --skip)
                mask &= mask - 1;
            return base + core::lowest_set_bit(mask) + 1;
        }
        if (found > 0) {
            wanted -= found;
            end = base + SCAN_BLOCK - static_cast<size_t>(core::leading_zeros64(mask));
        }
    }
    count -= wanted;
    return end;
}

// A line assembled across chunks is cut at its first NUL, which may lie in any
// of them.
inline std::string_view cut_at_nul(const std::string& text) {
    const void* nul = std::memchr(text.data(), '\0', text.size());
    return nul != nullptr
               ? std::string_view(text.data(), static_cast<size_t>(static_cast<const char*>(nul) - text.data()))
               : std::string_view(text);
}

} // namespace detail

template <typename Consumer> bool GCodeReader::read_lines_to(Consumer& consumer) {
    reading = true;
    std::string carry;

    // True when the previous chunk ended with a CR: an LF at the start of the
    // next chunk belongs to that CR and ends no line of its own.
    bool pending_cr = false;

    for (;;) {
        const char* data = nullptr;
        size_t n = 0;
        if (!read_chunk(data, n)) {
            reading = false;
            return false;
        }
        if (n == 0) {
            // End of input: a carried rest is the last line.
            if (!carry.empty())
                consumer.line(detail::cut_at_nul(carry));
            reading = false;
            return true;
        }
        if (!consumer.chunk(data, n)) {
            reading = false;
            return true;
        }

        detail::ChunkScanner scan(data, n);
        size_t p = 0;
        if (pending_cr) {
            if (data[0] == '\n')
                p = 1;
            pending_cr = false;
        }
        // Runs of lines are given only in a chunk of LF line ends and no NUL.
        bool runs = false;
        if constexpr (detail::takes_runs<Consumer>::value)
            runs = std::memchr(data, '\r', n) == nullptr && std::memchr(data, '\0', n) == nullptr;
        while (p < n) {
            if constexpr (detail::takes_runs<Consumer>::value) {
                uint64_t count = runs && carry.empty() ? consumer.run_length() : 0;
                if (count > 1) {
                    size_t end;
                    if (count == ANY_LINES) {
                        const void* last = detail::last_byte(data + p, '\n', n - p);
                        end = last != nullptr ? static_cast<size_t>(static_cast<const char*>(last) - data) + 1 : p;
                        count = end > p ? ANY_LINES : 0;
                    } else {
                        end = detail::end_of_lines(data, p, n, count);
                    }
                    if (count > 0) {
                        const bool go_on = consumer.lines(std::string_view(data + p, end - p), count);
                        p = end;
                        if (!go_on || !reading) {
                            consumer.chunk_end();
                            reading = false;
                            return true;
                        }
                        continue;
                    }
                }
            }
            const size_t e = scan.line_end(p);
            if (e == n) {
                // No line end in the rest of this chunk: the line continues.
                carry.append(data + p, n - p);
                break;
            }
            bool go_on;
            if (carry.empty()) {
                go_on = consumer.line(std::string_view(data + p, scan.nul_before(p, e) - p));
            } else {
                carry.append(data + p, e - p);
                go_on = consumer.line(detail::cut_at_nul(carry));
                carry.clear();
            }
            if (!go_on || !reading) {
                consumer.chunk_end();
                reading = false;
                return true;
            }
            size_t next = e + 1;
            if (data[e] == '\r') {
                if (next == n)
                    pending_cr = true; // the LF, if any, starts the next chunk
                else if (data[next] == '\n')
                    ++next;
            }
            p = next;
        }
        consumer.chunk_end();
    }
}

} // namespace zantic::convert

#include "convert/gcode_reader.hpp"

#include <cstring>
#include <memory>

namespace zantic::convert {

namespace {

// Size of one read from the input stream.
constexpr size_t CHUNK_SIZE = 655360;

// Offset of the first `c` in data[from, size), or `size` when there is none.
size_t find_byte(const char* data, size_t from, size_t size, char c) {
    const void* hit = std::memchr(data + from, c, size - from);
    return hit != nullptr ? static_cast<size_t>(static_cast<const char*>(hit) - data) : size;
}

// Finds line ends and NUL bytes in one chunk. Equal to scanning each line for
// its first CR, LF and NUL, but CR and NUL are looked up once and the result
// kept until the scan passes it: files without CR or NUL need one memchr for
// the whole chunk instead of one per line.
class ChunkScanner {
public:
    ChunkScanner(const char* data, size_t size) : data(data), size(size) {}

    // Offset of the first CR or LF at or after `pos`, or the chunk size.
    size_t line_end(size_t pos) {
        if (next_cr == UNKNOWN || next_cr < pos)
            next_cr = find_byte(data, pos, size, '\r');
        const size_t lf = find_byte(data, pos, next_cr, '\n');
        return lf < next_cr ? lf : next_cr;
    }

    // Offset of the first NUL in [pos, end), or `end`.
    size_t nul_before(size_t pos, size_t end) {
        if (next_nul == UNKNOWN || next_nul < pos)
            next_nul = find_byte(data, pos, size, '\0');
        return next_nul < end ? next_nul : end;
    }

private:
    static constexpr size_t UNKNOWN = static_cast<size_t>(-1);
    const char* data;
    size_t size;
    size_t next_cr{UNKNOWN};
    size_t next_nul{UNKNOWN};
};

} // namespace

bool GCodeReader::read_lines(const LineCallback& callback) {
    reading = true;
    std::unique_ptr<char[]> buffer(new char[CHUNK_SIZE]);
    std::string carry;
    GCodeLine line;

    auto deliver = [&](const char* begin, size_t length) {
        line.m_text.assign(begin, length);
        callback(*this, line);
    };
    // A carried line is cut at its first NUL, which may lie in any chunk.
    auto deliver_carry = [&]() {
        const void* nul = std::memchr(carry.data(), '\0', carry.size());
        const size_t length =
            nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - carry.data()) : carry.size();
        deliver(carry.data(), length);
        carry.clear();
    };

    // True when the previous chunk ended with a CR: an LF at the start of the
    // next chunk belongs to that CR and ends no line of its own.
    bool pending_cr = false;

    for (;;) {
        const size_t n = std::fread(buffer.get(), 1, CHUNK_SIZE, file);
        if (std::ferror(file)) {
            reading = false;
            return false;
        }
        if (n != 0 && chunk_observer && !chunk_observer(n)) {
            reading = false;
            return true;
        }
        const char* const data = buffer.get();
        if (n == 0) {
            // End of input: a carried rest is the last line.
            if (!carry.empty())
                deliver_carry();
            reading = false;
            return true;
        }

        ChunkScanner scan(data, n);
        size_t p = 0;
        if (pending_cr) {
            if (data[0] == '\n')
                p = 1;
            pending_cr = false;
        }
        while (p < n) {
            const size_t e = scan.line_end(p);
            if (e == n) {
                // No line end in the rest of this chunk: the line continues.
                carry.append(data + p, n - p);
                break;
            }
            if (carry.empty()) {
                deliver(data + p, scan.nul_before(p, e) - p);
            } else {
                carry.append(data + p, e - p);
                deliver_carry();
            }
            if (!reading)
                return true;
            size_t next = e + 1;
            if (data[e] == '\r') {
                if (next == n)
                    pending_cr = true; // the LF, if any, starts the next chunk
                else if (data[next] == '\n')
                    ++next;
            }
            p = next;
        }
    }
}

} // namespace zantic::convert

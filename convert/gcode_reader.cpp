#include "convert/gcode_reader.hpp"

#include <cstring>
#include <memory>

namespace zantic::convert {

namespace {

// Size of one read from the input stream.
constexpr size_t CHUNK_SIZE = 655360;

// First CR or LF in [p, end), or `end` when there is none. Two memchr scans
// instead of one byte loop: the CR scan only covers the bytes before the LF,
// which for LF-terminated files is the current line.
const char* find_line_end(const char* p, const char* end)
{
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
    const char* limit = lf != nullptr ? static_cast<const char*>(lf) : end;
    const void* cr = std::memchr(p, '\r', static_cast<size_t>(limit - p));
    return cr != nullptr ? static_cast<const char*>(cr) : limit;
}

} // namespace

bool GCodeReader::read_lines(const LineCallback& callback)
{
    reading = true;
    std::unique_ptr<char[]> buffer(new char[CHUNK_SIZE]);
    std::string carry;
    GCodeLine line;

    // Fills the reused line with the span up to its first NUL and hands it on.
    auto deliver = [&](const char* begin, const char* end) {
        const void* nul = std::memchr(begin, '\0', static_cast<size_t>(end - begin));
        if (nul != nullptr)
            end = static_cast<const char*>(nul);
        line.m_text.assign(begin, static_cast<size_t>(end - begin));
        callback(*this, line);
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
        const char* p = buffer.get();
        const char* const data_end = p + n;
        if (pending_cr && n > 0) {
            if (*p == '\n')
                ++p;
            pending_cr = false;
        }

        for (;;) {
            if (p == data_end) {
                if (n > 0)
                    break; // next chunk
                if (carry.empty()) {
                    reading = false;
                    return true;
                }
            }
            const char* e = find_line_end(p, data_end);
            const bool found = e != data_end;
            if (found || n == 0) {
                if (carry.empty()) {
                    deliver(p, e);
                } else {
                    carry.append(p, static_cast<size_t>(e - p));
                    deliver(carry.data(), carry.data() + carry.size());
                    carry.clear();
                }
                if (!reading)
                    return true;
            } else {
                carry.append(p, static_cast<size_t>(e - p));
            }
            if (found) {
                if (*e == '\r') {
                    if (e + 1 == data_end)
                        pending_cr = true;
                    else if (e[1] == '\n')
                        ++e;
                }
                p = e + 1;
            } else {
                p = e;
                if (n == 0) {
                    // The carry was the last line.
                    reading = false;
                    return true;
                }
            }
        }
    }
}

} // namespace zantic::convert

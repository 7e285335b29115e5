// Chunked reader that cuts an ASCII G-code stream into lines.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

namespace zantic::convert {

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

    explicit GCodeReader(FILE* file) : file(file) {}

    // Reads from the current position to the end, calling `callback` once per
    // line (CR, LF and CR LF all end a line, also across chunk boundaries).
    // True at the end of input or after stop_reading; false on a read error.
    bool read_lines(const LineCallback& callback);

    // Ends the reading after the current callback.
    void stop_reading() { reading = false; }

    bool is_reading() const { return reading; }

    void set_chunk_observer(ChunkObserver observer) { chunk_observer = std::move(observer); }

private:
    FILE* file;
    ChunkObserver chunk_observer;
    bool reading{false};
};

} // namespace zantic::convert

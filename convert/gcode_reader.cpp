// The callback form of the line reader, for callers that want each line as a
// string of its own; the loop itself is read_lines_to in the header.
#include "convert/gcode_reader.hpp"

namespace zantic::convert {

// Copies each line into one GCodeLine for the callback.
class GCodeReader::CallbackConsumer {
public:
    CallbackConsumer(GCodeReader& reader, const LineCallback& callback) : reader(reader), callback(callback) {}

    bool chunk(const char*, size_t size) { return !reader.chunk_observer || reader.chunk_observer(size); }

    bool line(std::string_view text) {
        current.m_text.assign(text.data(), text.size());
        callback(reader, current);
        return true;
    }

    void chunk_end() {}

private:
    GCodeReader& reader;
    const LineCallback& callback;
    GCodeLine current;
};

bool GCodeReader::read_lines(const LineCallback& callback) {
    CallbackConsumer consumer(*this, callback);
    return read_lines_to(consumer);
}

} // namespace zantic::convert

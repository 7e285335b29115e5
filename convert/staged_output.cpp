// Gathering text into STAGE_SIZE pieces for an output stream: see the header
// for why. A span that would fill the stage from empty is handed over as it
// lies, so a copy is made only of what is gathered.
#include "convert/staged_output.hpp"

#include <algorithm>
#include <cstring>

namespace zantic::convert {

StagedOutput::StagedOutput(FILE& out, size_t capacity) : out(out), capacity(std::max<size_t>(capacity, 1)) {}

bool StagedOutput::write(std::string_view bytes) {
    while (!bytes.empty() && !failed) {
        if (used == 0 && bytes.size() >= capacity)
            return hand_over(bytes.data(), bytes.size());
        if (stage.size() == 0)
            stage = core::PageBuffer(capacity);
        const size_t piece = std::min(capacity - used, bytes.size());
        std::memcpy(stage.data() + used, bytes.data(), piece);
        used += piece;
        bytes.remove_prefix(piece);
        if (used == capacity && !flush())
            return false;
    }
    return !failed;
}

char* StagedOutput::room(size_t size) {
    if (failed || size > capacity)
        return nullptr;
    if (stage.size() == 0)
        stage = core::PageBuffer(capacity);
    if (size > capacity - used && !flush())
        return nullptr;
    return reinterpret_cast<char*>(stage.data() + used);
}

bool StagedOutput::commit(size_t size) {
    used += size;
    if (used == capacity)
        return flush();
    return !failed;
}

bool StagedOutput::flush() {
    const size_t size = used;
    used = 0;
    if (!hand_over(stage.data(), size) || std::ferror(&out) != 0)
        failed = true;
    return !failed;
}

bool StagedOutput::hand_over(const void* bytes, size_t size) {
    if (!failed && size > 0 && std::fwrite(bytes, 1, size, &out) != size)
        failed = true;
    return !failed;
}

} // namespace zantic::convert

// The block spool: packed blocks in a queue up to the memory bound, then
// appended to the temporary file as the binarizer would write them, so that
// the file's bytes are copied unchanged after the ones in memory.
#include "convert/block_spool.hpp"

#include "binarize/gcode_block.hpp"

#include <vector>

namespace zantic::convert {

using core::EResult;

EResult BlockSpool::hold(binarize::detail::PackedBlock&& packed) {
    packed.stored.shrink_to_fit(); // its buffer was sized for the worst case
    const uint64_t size = packed.stored.capacity();
    if (!file && size <= memory_limit - in_memory) {
        in_memory += size;
        held.push_back(std::move(packed));
        return EResult::Success;
    }
    if (!file) {
        file.reset(std::tmpfile());
        if (!file)
            return EResult::WriteError;
    }
    return binarize::GCodeBlock::write_packed(file.get(), packed);
}

EResult BlockSpool::write_to(FILE& out) {
    for (const binarize::detail::PackedBlock& packed : held) {
        if (const EResult result = binarize::GCodeBlock::write_packed(&out, packed); result != EResult::Success)
            return result;
    }
    held.clear();
    in_memory = 0;
    if (!file)
        return EResult::Success;
    // The spool is empty from here on, whatever the copy's result.
    const std::unique_ptr<FILE, FileCloser> spilled = std::move(file);
    if (std::fflush(spilled.get()) != 0 || std::fseek(spilled.get(), 0, SEEK_SET) != 0)
        return EResult::ReadError;
    std::vector<char> buffer(size_t{1} << 20);
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), spilled.get())) > 0) {
        if (std::fwrite(buffer.data(), 1, n, &out) != n)
            return EResult::WriteError;
    }
    return std::ferror(spilled.get()) == 0 ? EResult::Success : EResult::ReadError;
}

} // namespace zantic::convert

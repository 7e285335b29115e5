// Packed G-code blocks held until the blocks before them can be written: a
// conversion whose header and metadata depend on text it has not read yet
// packs its G-code meanwhile. The blocks stay in memory up to a bound; past
// it they go to an anonymous temporary file (std::tmpfile: it has no name
// anyone could open, replace or link to), so memory stays bounded whatever
// the input's size.
#pragma once

#include "binarize/block_io.hpp"
#include "core/enums.hpp"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>

namespace zantic::convert {

class BlockSpool {
public:
    // Blocks whose stored data would take more than `memory_limit` bytes of
    // memory in all go to the temporary file (a limit of UINT64_MAX keeps
    // every block in memory).
    explicit BlockSpool(uint64_t memory_limit) : memory_limit(memory_limit) {}

    // Keeps `packed` after the blocks held before it. WriteError when the
    // temporary file cannot be made or written.
    core::EResult hold(binarize::detail::PackedBlock&& packed);

    // Bytes of stored data held in memory.
    uint64_t memory_bytes() const { return in_memory; }

    bool empty() const { return held.empty() && !file; }

    // Writes every held block to `out` in the order held and empties the
    // spool; ReadError when the temporary file cannot be read back, the
    // block writer's result otherwise.
    core::EResult write_to(FILE& out);

private:
    struct FileCloser {
        void operator()(FILE* f) const { std::fclose(f); }
    };

    const uint64_t memory_limit;
    std::deque<binarize::detail::PackedBlock> held;
    uint64_t in_memory{0};
    // Once a block has gone to the file, every later one does too: the
    // blocks in memory come first. Open only while it holds blocks.
    std::unique_ptr<FILE, FileCloser> file;
};

} // namespace zantic::convert

// Block-parallel packing of a conversion's G-code blocks: the binarizer's
// sink that encodes, compresses and checksums each block on a worker thread
// and writes the packed blocks in the order they were put, on a writer
// thread of its own. The output is the one the binarizer writing each block
// at once gives, for every thread count, and so is the result.
#pragma once

#include "binarize/binarizer.hpp"
#include "binarize/gcode_block.hpp"
#include "convert/block_spool.hpp"
#include "convert/conversion_options.hpp"
#include "convert/ordered_workers.hpp"
#include "convert/writer_thread.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

namespace zantic::convert {

// One G-code block to encode, compress and checksum on a worker thread.
struct EncodeTask {
    std::string text;
    const binarize::BinarizerConfig* config{nullptr};
    binarize::detail::PackedBlock packed;
    core::EResult result{core::EResult::Success};

    // As the binarizer's own block writer does it, without the file.
    void run() {
        binarize::GCodeBlock block;
        block.encoding_type = static_cast<uint16_t>(config->gcode_encoding);
        block.raw_data = std::move(text);
        result = block.pack(config->compression.gcode, config->checksum, packed);
    }
};

// Packs the binarizer's G-code blocks on worker threads and writes them in
// the order they were put, on a writer thread of its own (or on the calling
// thread when the system gives none). Once a block fails, to pack or to
// write, nothing after it is written and every later call that learns of it
// reports that block's result, as the binarizer writing each block at once
// would have stopped there; drain() always learns of it.
//
// Made `held_back`, it writes nothing until go(): the packed blocks are
// kept in a BlockSpool (in memory up to `spill_above` bytes of stored data,
// the rest in its temporary file), and held_bytes() counts the memory so
// that a caller that can wait instead of spilling can bound it.
class ParallelBlockWriter final : public binarize::GCodeBlockSink, public OutputGate {
public:
    ParallelBlockWriter(FILE& out, const binarize::BinarizerConfig& config, unsigned threads, bool held_back,
                        uint64_t spill_above = std::numeric_limits<uint64_t>::max())
        : out(out), config(config), workers(threads, threads * TASKS_PER_WORKER),
          writer([&out](EncodeTask& task) { return write_task(out, task); }, threads), holding(held_back),
          spool(spill_above) {}

    core::EResult put(std::string&& text) override {
        if (failure == core::EResult::Success && workers.full())
            pass_oldest();
        learn_failure();
        if (failure != core::EResult::Success)
            return failure;
        workers.submit(EncodeTask{std::move(text), &config, {}, core::EResult::Success});
        return core::EResult::Success;
    }

    // While held back: packs every block put so far into the spool, and
    // reports a held block that failed.
    core::EResult drain() override {
        while (failure == core::EResult::Success && !workers.empty()) {
            pass_oldest();
            learn_failure();
        }
        if (holding && failure == core::EResult::Success)
            failure = held_failure;
        if (writer.started() && !holding) {
            const core::EResult written = writer.finish();
            if (failure == core::EResult::Success)
                failure = written;
        }
        return failure;
    }

    void hold() override { writer.pause(); }
    void release() override { writer.resume(); }

    bool held_back() const { return holding; }
    uint64_t held_bytes() const { return spool.memory_bytes(); }

    // The held blocks are written here, on the calling thread, and every one
    // after them from now on. A held block that failed to pack goes to the
    // writer after them, which reports it as it reports any block it cannot
    // write.
    void go() {
        holding = false;
        if (failure == core::EResult::Success)
            failure = spool.write_to(out);
        if (failure != core::EResult::Success || held_failure == core::EResult::Success)
            return;
        EncodeTask failed;
        failed.result = held_failure;
        if (writer.started())
            writer.push(std::move(failed));
        else
            failure = held_failure;
    }

private:
    static core::EResult write_task(FILE& file, const EncodeTask& task) {
        return task.result != core::EResult::Success ? task.result
                                                     : binarize::GCodeBlock::write_packed(&file, task.packed);
    }

    // The oldest block, once packed, goes to the spool while held back, else
    // to the writer thread (or is written here). The spool copies a block
    // to storage of its own size: its buffer was sized for the worst case,
    // and kept among the worker's short-lived buffers it would keep their
    // memory from being reused too.
    void pass_oldest() {
        EncodeTask task = workers.take();
        if (holding) {
            // Blocks after one that failed are never written.
            if (held_failure == core::EResult::Success && task.result != core::EResult::Success)
                held_failure = task.result;
            else if (held_failure == core::EResult::Success)
                failure = spool.hold(std::move(task.packed));
        } else if (writer.started())
            writer.push(std::move(task));
        else
            failure = write_task(out, task);
    }

    void learn_failure() {
        if (failure == core::EResult::Success && writer.started())
            failure = writer.failure();
    }

    FILE& out;
    const binarize::BinarizerConfig& config;
    core::EResult failure{core::EResult::Success};
    OrderedWorkers<EncodeTask> workers;
    WriterThread<EncodeTask> writer;
    bool holding;
    BlockSpool spool;
    core::EResult held_failure{core::EResult::Success}; // of the first held block that failed to pack
};

} // namespace zantic::convert

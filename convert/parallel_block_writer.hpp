// Block-parallel packing of a conversion's G-code blocks: the binarizer's
// sink that encodes, compresses and checksums each block on a worker thread
// and writes the packed blocks in the order they were put, on a writer
// thread of its own. The output is the one the binarizer writing each block
// at once gives, for every thread count, and so is the result.
#pragma once

#include "binarize/binarizer.hpp"
#include "binarize/gcode_block.hpp"
#include "convert/conversion_options.hpp"
#include "convert/ordered_workers.hpp"
#include "convert/writer_thread.hpp"

#include <cstdint>
#include <cstdio>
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
// Made `held_back`, it writes nothing until go() (when the writer thread
// runs; held_back() tells): the packed blocks are kept, and held_bytes()
// counts the memory of their stored data so that the caller can bound it.
class ParallelBlockWriter final : public binarize::GCodeBlockSink, public OutputGate {
public:
    ParallelBlockWriter(FILE& out, const binarize::BinarizerConfig& config, unsigned threads, bool held_back)
        : out(out), config(config), workers(threads, threads * TASKS_PER_WORKER),
          writer([&out](EncodeTask& task) { return write_task(out, task); }, threads, held_back),
          holding(held_back && writer.started()) {}

    core::EResult put(std::string&& text) override {
        if (failure == core::EResult::Success && workers.full())
            pass_oldest();
        learn_failure();
        if (failure != core::EResult::Success)
            return failure;
        workers.submit(EncodeTask{std::move(text), &config, {}, core::EResult::Success});
        return core::EResult::Success;
    }

    core::EResult drain() override {
        while (failure == core::EResult::Success && !workers.empty()) {
            pass_oldest();
            learn_failure();
        }
        if (writer.started()) {
            const core::EResult written = writer.finish();
            if (failure == core::EResult::Success)
                failure = written;
        }
        return failure;
    }

    void hold() override { writer.pause(); }
    void release() override { writer.resume(); }

    bool held_back() const { return holding; }
    uint64_t held_bytes() const { return held; }

    // The held blocks, and every one after them, are written from now on.
    void go() {
        holding = false;
        writer.go();
    }

private:
    static core::EResult write_task(FILE& file, const EncodeTask& task) {
        return task.result != core::EResult::Success ? task.result
                                                     : binarize::GCodeBlock::write_packed(&file, task.packed);
    }

    // The oldest block, once packed, goes to the writer thread (or is
    // written here). A held block is first copied to storage of its own
    // size: its buffer was sized for the worst case, and kept among the
    // worker's short-lived buffers it would keep their memory from being
    // reused too.
    void pass_oldest() {
        EncodeTask task = workers.take();
        if (holding) {
            task.packed.stored.shrink_to_fit();
            held += task.packed.stored.capacity();
        }
        if (writer.started())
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
    uint64_t held{0};
};

} // namespace zantic::convert

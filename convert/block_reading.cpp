// The package's reading of binary files: see block_reading.hpp. The rules
// are asked of core/block_rules.hpp; this file walks a source, streams each
// block through its checksum and binarize::PayloadStream, and says in plain
// words what a fault is.
#include "convert/block_reading.hpp"

#include "binarize/payload_stream.hpp"
#include "convert/thread_start.hpp"
#include "core/byte_order.hpp"
#include "core/checksum.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

namespace zantic::convert {

using core::EBlockType;
using core::EResult;

bool MemorySource::read_at(uint64_t offset, uint8_t* out, size_t size) {
    if (offset > length || size > length - offset)
        return false;
    std::memcpy(out, data + offset, size);
    return true;
}

BlockRecord BlockRecord::from(const core::BlockProbe& probe, uint64_t offset) {
    BlockRecord record;
    record.offset = offset;
    record.type = static_cast<uint8_t>(probe.header.type);
    record.compression = static_cast<uint8_t>(probe.header.compression);
    record.uncompressed_size = probe.header.uncompressed_size;
    if (record.is(EBlockType::Thumbnail)) {
        record.parameter = probe.thumbnail.format;
        record.extra = static_cast<uint32_t>(probe.thumbnail.width) << 16 | probe.thumbnail.height;
    } else {
        record.parameter = probe.encoding;
        record.extra = probe.header.compressed_size;
    }
    return record;
}

core::BlockHeader BlockRecord::header() const {
    core::BlockHeader header(type, compression, uncompressed_size, is(EBlockType::Thumbnail) ? 0 : extra);
    header.position = static_cast<long>(offset);
    return header;
}

core::ThumbnailParams BlockRecord::thumbnail() const {
    return {parameter, static_cast<uint16_t>(extra >> 16), static_cast<uint16_t>(extra & 0xFFFF)};
}

void Fault::set(EResult code, std::string why, uint64_t block_index, uint64_t at) {
    result = code;
    reason = std::move(why);
    located = true;
    index = block_index;
    offset = at;
}

const char* block_type_name(unsigned type) {
    static const char* const names[core::BLOCK_TYPE_COUNT] = {"FileMetadata",    "GCode",         "SlicerMetadata",
                                                              "PrinterMetadata", "PrintMetadata", "Thumbnail"};
    return type < core::BLOCK_TYPE_COUNT ? names[type] : "unknown";
}

uint64_t BlockTable::end_of(const BlockRecord& record) const {
    return core::block_end(header, record.header(), record.offset);
}

bool BlockTable::has_gcode() const { return !blocks.empty() && blocks.back().is(EBlockType::GCode); }

EResult read_file_header(ByteSource& source, core::FileHeader& header) {
    uint8_t bytes[10];
    const uint64_t size = source.size();
    if (size < 4 || !source.read_at(0, bytes, 4))
        return EResult::ReadError;
    header.magic = core::load_le32(bytes);
    if (header.magic != core::MAGIC)
        return EResult::InvalidMagicNumber;
    if (size < sizeof bytes || !source.read_at(0, bytes, sizeof bytes))
        return EResult::ReadError;
    header.version = core::load_le32(bytes + 4);
    header.checksum_type = core::load_le16(bytes + 8);
    return header.checksum_type >= core::CHECKSUM_TYPE_COUNT ? EResult::InvalidChecksumType : EResult::Success;
}

namespace {

std::string probe_reason(EResult result, const uint8_t* probe) {
    switch (result) {
    case EResult::InvalidBlockType:
        return "unknown block type " + std::to_string(core::load_le16(probe));
    case EResult::InvalidCompressionType:
        if (core::check_block_compression(0, core::load_le16(probe + 2)) == EResult::Success)
            return "a thumbnail block names a compression (thumbnails are stored as they are)";
        return "unknown compression type " + std::to_string(core::load_le16(probe + 2));
    default:
        return "a block header is cut short by the end of the file";
    }
}

std::string order_reason(unsigned type, uint16_t previous) {
    std::string reason = std::string("a ") + block_type_name(type) + " block stands ";
    reason += previous == core::BLOCK_TYPE_COUNT ? std::string("first")
                                                 : std::string("after the ") + block_type_name(previous) + " block";
    reason += "; expected ";
    const uint16_t allowed = core::BlockOrder::allowed_after(previous);
    bool first = true;
    for (unsigned t = 0; t < core::BLOCK_TYPE_COUNT; ++t)
        if (allowed & (1u << t)) {
            reason += (first ? "" : " or ") + std::string(block_type_name(t));
            first = false;
        }
    return reason;
}

} // namespace

namespace {

// The probes of a walk. After a small block the next probe reads a window
// of WINDOW bytes, so that a file of many small blocks costs one read per
// window instead of one per block; after a large one it reads the probe
// alone, so that opening a file does not read the G-code it steps over. A
// source that is slow to read in pieces (concurrent() false: a Python file
// object) is read probe by probe.
class ProbeWindow {
public:
    static constexpr size_t WINDOW = size_t{64} << 10;
    static constexpr uint64_t SMALL_BLOCK = WINDOW / 16;

    // The `length` bytes at `offset`, or null when they cannot be read.
    // `after_small`: the block before was smaller than SMALL_BLOCK.
    const uint8_t* at(ByteSource& source, uint64_t offset, size_t length, bool after_small) {
        if (offset < start || offset + length > start + filled) {
            const uint64_t left = source.size() > offset ? source.size() - offset : 0;
            const size_t want = after_small && source.concurrent() ? WINDOW : length;
            filled = static_cast<size_t>(std::min<uint64_t>(want, left));
            start = offset;
            if (filled < length || !source.read_at(offset, bytes.data(), filled)) {
                filled = 0;
                return nullptr;
            }
        }
        return bytes.data() + (offset - start);
    }

private:
    std::vector<uint8_t> bytes = std::vector<uint8_t>(WINDOW);
    uint64_t start{0};
    size_t filled{0};
};

} // namespace

namespace {

// A walk over the blocks, one block a step, with the checks of walk_blocks.
class BlockWalk {
public:
    enum class Step {
        Found,     // `record` is the next block
        End,       // the file ends after the last block found
        Fault,     // `fault` is set
        Misplaced, // `fault` is set, and `record` is its block (it lies within the file)
    };

    BlockWalk(ByteSource& source, const core::FileHeader& header, uint64_t size)
        : source(source), header(header), size(size) {}

    Step next(BlockRecord& record, Fault& fault) {
        if (offset >= size) {
            if (order.finish() == EResult::Success)
                return Step::End;
            fault.set(EResult::ReadError,
                      std::string("the file ends before its ") +
                          block_type_name(static_cast<unsigned>(order.missing())) + " block (truncated file?)",
                      found, size);
            return Step::Fault;
        }
        const size_t length = static_cast<size_t>(std::min<uint64_t>(core::BLOCK_PROBE_SIZE, size - offset));
        const bool after_small = found > 0 && offset - last_offset < ProbeWindow::SMALL_BLOCK;
        const uint8_t* probe = window.at(source, offset, length, after_small);
        if (probe == nullptr) {
            fault.set(EResult::ReadError, "the file could not be read (did it change while it was read?)", found,
                      offset);
            return Step::Fault;
        }
        core::BlockProbe parsed;
        const EResult result = core::parse_block_probe(probe, length, 0, parsed);
        if (result != EResult::Success) {
            fault.set(result, probe_reason(result, probe), found, offset);
            return Step::Fault;
        }
        const uint16_t previous = order.previous();
        const bool in_order = order.feed(parsed.header.type) == EResult::Success;
        const uint64_t end = core::block_end(header, parsed.header, offset);
        if (end > size) {
            fault.set(EResult::ReadError,
                      std::string("the ") + block_type_name(parsed.header.type) + " block needs " +
                          std::to_string(end - offset) + " bytes but the file ends " + std::to_string(size - offset) +
                          " bytes after its start (truncated file?)",
                      found, offset);
            return Step::Fault;
        }
        record = BlockRecord::from(parsed, offset);
        if (!in_order) {
            // The block is handed over: its checksum is checked before its
            // place, as the library's walk does.
            fault.set(EResult::InvalidBlockType, order_reason(parsed.header.type, previous), found, offset);
            return Step::Misplaced;
        }
        ++found;
        last_offset = offset;
        offset = end;
        return Step::Found;
    }

private:
    ByteSource& source;
    const core::FileHeader& header;
    uint64_t size;
    core::BlockOrder order;
    ProbeWindow window;
    uint64_t offset{10};
    uint64_t last_offset{0};
    uint64_t found{0};
};

} // namespace

bool walk_blocks(ByteSource& source, BlockTable& table, Fault& fault, const std::function<void()>& pace) {
    BlockWalk walk(source, table.header, table.file_size);
    for (;;) {
        BlockRecord record;
        switch (walk.next(record, fault)) {
        case BlockWalk::Step::Found:
            table.blocks.push_back(record);
            if (pace && table.blocks.size() % PACE_BLOCKS == 0)
                pace();
            continue;
        case BlockWalk::Step::Misplaced:
            // The block stays in the table: its checksum is checked before
            // its place.
            table.blocks.push_back(record);
            return false;
        case BlockWalk::Step::End:
            return true;
        case BlockWalk::Step::Fault:
            return false;
        }
    }
}

struct BlockChecker::State {
    std::vector<uint8_t> buffer; // grown to the largest piece needed so far, at most PIECE
    binarize::PayloadStream stream;
};

BlockChecker::BlockChecker() : state(new State) {}
BlockChecker::~BlockChecker() { delete state; }

namespace {

std::string decode_reason(const BlockRecord& record, EResult result) {
    return std::string("the ") + block_type_name(record.type) +
           " block's data cannot be decoded: " + std::string(core::translate_result(result));
}

std::string thumbnail_reason(EResult result, const core::ThumbnailParams& params) {
    switch (result) {
    case EResult::InvalidThumbnailFormat:
        return "unknown thumbnail format " + std::to_string(params.format);
    case EResult::InvalidThumbnailWidth:
        return "a thumbnail is 0 pixels wide";
    case EResult::InvalidThumbnailHeight:
        return "a thumbnail is 0 pixels high";
    default:
        return "a thumbnail holds no image bytes";
    }
}

} // namespace

bool BlockChecker::check(ByteSource& source, const BlockTable& table, size_t index, BlockChecks checks, Fault& fault,
                         const TextTake& text) {
    return check(source, table.header, table.blocks[index], index, checks, fault, text);
}

bool BlockChecker::check(ByteSource& source, const core::FileHeader& file, const BlockRecord& record, size_t index,
                         BlockChecks checks, Fault& fault, const TextTake& text) {
    const core::BlockHeader header = record.header();
    const auto checksum_type = static_cast<core::EChecksumType>(file.checksum_type);
    const bool crc = checks.checksum && checksum_type != core::EChecksumType::none;
    const bool thumbnail = record.is(EBlockType::Thumbnail);
    const bool decode = checks.payload && !thumbnail;
    const uint64_t parameters = core::block_parameters_size(static_cast<EBlockType>(record.type));
    const uint64_t stored = core::block_stored_size(header);
    if (!crc && !decode && !(thumbnail && text)) {
        if (checks.payload && thumbnail) {
            const EResult result = core::check_thumbnail(record.thumbnail(), record.uncompressed_size);
            if (result != EResult::Success) {
                fault.set(result, thumbnail_reason(result, record.thumbnail()), index, record.offset);
                return false;
            }
        }
        return true;
    }

    core::Checksum computed(checksum_type);
    core::append_header_bytes(computed, header);
    EResult decoded = EResult::Success;
    bool stopped = false;
    binarize::CallSink sink(
        [&](const char* piece, size_t size) {
            if (text && !text(piece, size)) {
                stopped = true;
                return false;
            }
            return true;
        },
        !checks.lengths_only);
    if (decode)
        decoded = state->stream.start(header, record.parameter);

    // The parameters, the stored data and the stored checksum, read in
    // pieces; the data goes to the decoder only while it has not failed (the
    // checksum still sees all of it).
    const size_t checksum_size = crc ? computed.get_size() : 0;
    uint8_t stored_crc[4] = {};
    size_t crc_got = 0;
    uint64_t at = record.offset + header.get_size();
    uint64_t data_left = parameters + stored;
    uint64_t remaining = data_left + checksum_size;
    if (state->buffer.size() < remaining && state->buffer.size() < PIECE)
        state->buffer.resize(static_cast<size_t>(std::min<uint64_t>(remaining, PIECE)));
    bool in_parameters = true;
    while (remaining > 0 && !stopped) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(remaining, state->buffer.size()));
        const uint8_t* bytes = state->buffer.data();
        if (!source.read_at(at, state->buffer.data(), piece)) {
            fault.set(EResult::ReadError, "the file could not be read (did it change while it was read?)", index,
                      record.offset);
            return false;
        }
        const size_t data = static_cast<size_t>(std::min<uint64_t>(piece, data_left));
        if (crc) {
            computed.append(bytes, data);
            std::memcpy(stored_crc + crc_got, bytes + data, piece - data);
            crc_got += piece - data;
        }
        const size_t skip = in_parameters ? static_cast<size_t>(parameters) : 0;
        in_parameters = false;
        if (decode && decoded == EResult::Success && data > skip)
            decoded = state->stream.feed(bytes + skip, data - skip, sink);
        else if (thumbnail && text && data > skip && !text(reinterpret_cast<const char*>(bytes) + skip, data - skip))
            stopped = true;
        at += piece;
        data_left -= data;
        remaining -= piece;
    }
    if (stopped)
        return true;
    if (crc && std::memcmp(stored_crc, computed.get_bytes().data(), sizeof stored_crc) != 0) {
        fault.set(EResult::InvalidChecksum,
                  std::string("the ") + block_type_name(record.type) + " block's checksum does not match its content",
                  index, record.offset);
        return false;
    }
    if (thumbnail && checks.payload) {
        const EResult result = core::check_thumbnail(record.thumbnail(), record.uncompressed_size);
        if (result != EResult::Success) {
            fault.set(result, thumbnail_reason(result, record.thumbnail()), index, record.offset);
            return false;
        }
    }
    if (decode && decoded == EResult::Success && !state->stream.stopped())
        decoded = state->stream.finish();
    if (decoded != EResult::Success) {
        fault.set(decoded, decode_reason(record, decoded), index, record.offset);
        return false;
    }
    return true;
}

namespace {

constexpr std::chrono::milliseconds REPORT_INTERVAL{20};
// A checking thread takes blocks in runs of up to TAKE_BYTES bytes of file (at least one block) or
// TAKE_BLOCKS blocks: a file of many small blocks is not handed out one lock
// at a time, and the last runs are short enough to share out.
constexpr uint64_t TAKE_BYTES = uint64_t{16} << 10;
constexpr size_t TAKE_BLOCKS = 64;
// The walk hands its blocks over in runs of PUBLISH_BYTES bytes of file or
// PUBLISH_BLOCKS blocks, so that checking starts early and the lock is
// taken rarely.
constexpr uint64_t PUBLISH_BYTES = uint64_t{128} << 10;
constexpr size_t PUBLISH_BLOCKS = 256;
// A whole-file check starts a helper thread per HELPER_BYTES bytes of file
// (up to the threads asked for): a thread costs more to start than a
// smaller share of checking takes.
constexpr uint64_t HELPER_BYTES = uint64_t{256} << 10;
constexpr size_t NONE = SIZE_MAX;

// The blocks to check, handed out in file order to the checking threads
// (slots 0 to slots - 1), and what they found. The table may grow while
// blocks are checked: the walk adds to it under `mutex` (publish), and
// blocks [0, published) are read under it.
class CheckQueue {
public:
    CheckQueue(const BlockTable& table, BlockChecks checks, unsigned slots)
        : table(table), checks(checks), in_flight(slots, NONE) {}

    // Blocks [0, count) may be checked once `add` has grown the table to
    // hold them (both under the lock); `last`: no more come.
    template <typename Add> void publish(const Add& add, size_t count, bool last) {
        const std::lock_guard<std::mutex> lock(mutex);
        add();
        published = count;
        closed = last;
        if (waiting > 0)
            ready.notify_all();
    }

    // No more blocks come (also after a failure to add them).
    void close() noexcept {
        const std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        ready.notify_all();
    }

    // A fault (or a stop) makes the blocks after it worthless: the walk stops too.
    bool stopped() const { return failed.load() || cancel.load(); }
    void stop() {
        cancel = true;
        close();
    }
    bool cancelled() const { return cancel.load(); }

    // The checking of one thread: runs taken in order until none is left.
    // Never lets an exception out; out of memory becomes a fault of the
    // block. `after_run` is called after each run.
    void work(ByteSource& source, unsigned slot, const std::function<void()>& after_run) {
        // Only the length of the G-code text is wanted: MeatPack text is measured, not written.
        BlockChecks counted = checks;
        counted.lengths_only = true;
        size_t index = 0;
        try {
            BlockChecker checker;
            std::vector<BlockRecord> run;
            run.reserve(TAKE_BLOCKS);
            size_t first = 0;
            uint64_t text = 0;
            while (take(slot, text, run, first)) {
                text = 0;
                for (size_t k = 0; k < run.size(); ++k) {
                    index = first + k;
                    if (index >= stop_at.load() || cancel.load())
                        break;
                    Fault fault;
                    uint64_t bytes = 0;
                    const bool ok = checker.check(source, table.header, run[k], index, counted, fault,
                                                  [&](const char*, size_t size) {
                                                      bytes += size;
                                                      return true;
                                                  });
                    if (!ok) {
                        fail(fault, index);
                        break;
                    }
                    if (run[k].is(EBlockType::GCode))
                        text += bytes;
                }
                if (after_run)
                    after_run();
            }
        } catch (const std::bad_alloc&) {
            Fault fault;
            fault.out_of_memory = true;
            fault.reason = "out of memory";
            fail(fault, index);
        }
    }

    // Blocks [0, n) are all checked (or some of them failed).
    size_t checked() {
        const std::lock_guard<std::mutex> lock(mutex);
        size_t n = next;
        for (const size_t first : in_flight)
            n = std::min(n, first);
        return n;
    }

    // What the threads found once they are done.
    const Fault& fault_found() const { return fault; }
    uint64_t text_found() const { return text_bytes; }

private:
    // Notes the last run of `slot` done, with `text` bytes of G-code, and
    // takes the next into `run`, its first block's index into `first`.
    // False when none is left.
    bool take(unsigned slot, uint64_t text, std::vector<BlockRecord>& run, size_t& first) {
        std::unique_lock<std::mutex> lock(mutex);
        text_bytes += text;
        in_flight[slot] = NONE;
        for (;;) {
            if (cancel.load() || next >= stop_at.load())
                return false;
            if (next < published)
                break;
            if (closed)
                return false;
            ++waiting;
            ready.wait(lock);
            --waiting;
        }
        run.clear(); // holds TAKE_BLOCKS: no allocation under the lock
        first = next;
        uint64_t bytes = 0;
        const size_t limit = std::min(published, stop_at.load());
        while (next < limit && run.size() < TAKE_BLOCKS && bytes < TAKE_BYTES) {
            const BlockRecord& record = table.blocks[next++];
            bytes += table.end_of(record) - record.offset;
            run.push_back(record);
        }
        in_flight[slot] = first;
        return true;
    }

    // Keeps the fault of the lowest block.
    void fail(const Fault& found, size_t index) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!fault || index < fault.index || !fault.located) {
            fault = found;
            if (!fault.located) {
                fault.located = true;
                fault.index = index;
            }
        }
        if (index < stop_at.load())
            stop_at = index;
        failed = true;
        ready.notify_all();
    }

    const BlockTable& table;
    const BlockChecks checks;
    std::atomic<size_t> stop_at{NONE}; // blocks from here on are not started
    std::atomic<bool> cancel{false};
    std::atomic<bool> failed{false};
    std::mutex mutex; // guards what follows, and the table's blocks while they are added
    std::condition_variable ready;
    size_t published{0};
    bool closed{false};
    size_t next{0};
    unsigned waiting{0};
    std::vector<size_t> in_flight; // first block of each slot's run, NONE between runs
    uint64_t text_bytes{0};
    Fault fault;
};

// Helper threads 1 to `count`: the caller starts the first, which starts
// the others before it works, so that the caller goes on at once and the
// others wait for one thread's start, not for a chain of them. Joined in
// order: once the first is joined, which of the others started is known.
// Fewer when the system gives fewer.
class Crew {
public:
    Crew(size_t count, std::function<void(unsigned slot)> body) : threads(count), body(std::move(body)) {}
    ~Crew() { join(); }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    void start() {
        if (threads.empty())
            return;
        threads[0].start([this] {
            for (size_t i = 1; i < threads.size(); ++i)
                if (!threads[i].start([this, i] { body(static_cast<unsigned>(i + 1)); }))
                    break;
            body(1);
        });
    }
    void join() {
        for (StartedThread& thread : threads) {
            if (!thread.joinable())
                break;
            thread.join();
        }
    }

private:
    std::vector<StartedThread> threads;
    std::function<void(unsigned slot)> body;
};

// Checks the blocks of `queue` with `helpers` threads beside the calling
// one, which first runs `before` (the walk that fills the queue, or
// nothing) and reports progress. The queue's results are then final.
void run_checks(ByteSource& source, const BlockTable& table, CheckQueue& queue, size_t helpers,
                const std::function<bool(uint64_t done)>& progress, const std::function<void()>& before) {
    size_t reported = 0; // blocks [0, reported) are checked
    auto last_report = std::chrono::steady_clock::now();
    // A report takes the GIL, which a busy Python thread may hold for its
    // whole switch interval, so reports come at most every REPORT_INTERVAL.
    const auto report = [&](bool last) {
        if (!progress)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (!last && now - last_report < REPORT_INTERVAL)
            return;
        reported = queue.checked();
        if (reported == 0)
            return;
        last_report = now;
        if (!progress(table.end_of(table.blocks[reported - 1])))
            queue.stop();
    };
    {
        Crew crew(helpers, [&](unsigned slot) { queue.work(source, slot, nullptr); });
        crew.start();
        try {
            if (before)
                before();
        } catch (...) {
            queue.stop(); // the helpers end, and the crew joins them
            throw;
        }
        queue.work(source, 0, [&] { report(false); });
    }
    if (!queue.cancelled() && !queue.fault_found())
        report(true);
}

// Hands the blocks of the walk over to `queue` in runs as they are found,
// adding them to `table` (whose header is read); stops early once a check
// has failed (its block comes before any the walk would find). A block out
// of order ends the walk: it is added to the table but not handed over.
void walk_into(ByteSource& source, BlockTable& table, CheckQueue& queue, Fault& fault,
               const std::function<void()>& pace) {
    BlockWalk walk(source, table.header, table.file_size);
    std::vector<BlockRecord> run;
    run.reserve(PUBLISH_BLOCKS);
    uint64_t bytes = 0;
    size_t handed = 0;
    const auto add = [&] { table.blocks.insert(table.blocks.end(), run.begin(), run.end()); };
    while (!queue.stopped()) {
        BlockRecord record;
        const BlockWalk::Step step = walk.next(record, fault);
        if (step == BlockWalk::Step::Found || step == BlockWalk::Step::Misplaced) {
            run.push_back(record);
            bytes += table.end_of(record) - record.offset;
        }
        if (step != BlockWalk::Step::Found) {
            queue.publish(add, handed + run.size() - (step == BlockWalk::Step::Misplaced ? 1 : 0), true);
            return;
        }
        if (pace && (handed + run.size()) % PACE_BLOCKS == 0)
            pace();
        if (run.size() == PUBLISH_BLOCKS || bytes >= PUBLISH_BYTES) {
            handed += run.size();
            queue.publish(add, handed, false);
            run.clear();
            bytes = 0;
        }
    }
    queue.close();
}

} // namespace

bool check_blocks(ByteSource& source, const BlockTable& table, size_t count, unsigned threads, BlockChecks checks,
                  const std::function<bool(uint64_t done)>& progress, Fault& fault, CheckOutcome& outcome) {
    // Fewer threads when the source cannot be read concurrently.
    const size_t helpers = source.concurrent() ? std::min<size_t>(std::max(threads, 1u), count) - (count > 0) : 0;
    CheckQueue queue(table, checks, static_cast<unsigned>(helpers + 1));
    queue.publish([] {}, count, true);
    run_checks(source, table, queue, helpers, progress, nullptr);
    outcome.cancelled = queue.cancelled();
    outcome.text_bytes = queue.text_found();
    if (queue.fault_found() && !outcome.cancelled) {
        fault = queue.fault_found();
        return false;
    }
    return true;
}

bool verify_file(ByteSource& source, unsigned threads, BlockChecks checks,
                 const std::function<bool(uint64_t done)>& progress, const std::function<void()>& pace,
                 BlockTable& table, Fault& fault, CheckOutcome& outcome) {
    table.file_size = source.size();
    const EResult header = read_file_header(source, table.header);
    if (header != EResult::Success) {
        fault.result = header;
        fault.reason = std::string(core::translate_result(header));
        return false;
    }
    const uint64_t by_size = table.file_size / HELPER_BYTES;
    const size_t helpers =
        source.concurrent() ? static_cast<size_t>(std::min<uint64_t>(std::max(threads, 1u) - 1, by_size)) : 0;
    CheckQueue queue(table, checks, static_cast<unsigned>(helpers + 1));
    Fault walked;
    run_checks(source, table, queue, helpers, progress, [&] {
        try {
            walk_into(source, table, queue, walked, pace);
        } catch (const std::bad_alloc&) {
            walked = Fault();
            walked.out_of_memory = true;
            walked.reason = "out of memory";
            queue.close();
        }
    });
    outcome.cancelled = queue.cancelled();
    outcome.text_bytes = queue.text_found();
    if (outcome.cancelled)
        return true;
    if (queue.fault_found()) {
        fault = queue.fault_found();
        return false;
    }
    // A block out of order ends the table: only its checksum is checked,
    // and a mismatch there comes before its place.
    const bool misplaced = walked.located && walked.index < table.blocks.size();
    if (misplaced && BlockChecker().check(source, table, static_cast<size_t>(walked.index), {checks.checksum, false},
                                          fault) == false)
        return false;
    if (walked) {
        fault = walked;
        return false;
    }
    return true;
}

bool read_metadata(ByteSource& source, const BlockTable& table, size_t index, size_t limit,
                   binarize::MetadataPairs& pairs, Fault& fault, BlockChecker& checker) {
    std::vector<uint8_t> text;
    bool too_long = false;
    const bool ok = checker.check(source, table, index, {}, fault, [&](const char* piece, size_t size) {
        if (text.size() + size > limit) {
            too_long = true;
            return false;
        }
        text.insert(text.end(), piece, piece + size);
        return true;
    });
    if (!ok)
        return false;
    if (too_long) {
        fault.set(EResult::MetadataDecodingError,
                  std::string("the ") + block_type_name(table.blocks[index].type) + " block holds more than " +
                      std::to_string(limit >> 20) + " MiB of text (real metadata is a few KB)",
                  index, table.blocks[index].offset);
        return false;
    }
    binarize::decode_metadata(text, pairs, core::EMetadataEncodingType::INI);
    return true;
}

bool read_thumbnail(ByteSource& source, const BlockTable& table, size_t index, size_t limit,
                    std::vector<uint8_t>& image, Fault& fault, BlockChecker& checker) {
    const BlockRecord& record = table.blocks[index];
    if (record.uncompressed_size > limit) {
        fault.set(EResult::InvalidThumbnailDataSize,
                  "a thumbnail holds more than " + std::to_string(limit >> 20) + " MiB of image bytes", index,
                  record.offset);
        return false;
    }
    image.clear();
    return checker.check(source, table, index, {}, fault, [&](const char* piece, size_t size) {
        image.insert(image.end(), piece, piece + size);
        return true;
    });
}

GCodeText::GCodeText(const BlockTable& table, bool verify_checksum) : table(table) {
    checks.checksum = verify_checksum;
    checks.payload = true;
    while (index < table.blocks.size() && !table.blocks[index].is(EBlockType::GCode))
        ++index;
}

void GCodeText::appended(size_t before) {
    const auto newest = std::find(pending.rbegin(), pending.rend() - static_cast<long>(before), '\n');
    if (newest != pending.rend() - static_cast<long>(before))
        last_lf = static_cast<size_t>(pending.rend() - newest) - 1;
}

bool GCodeText::fill(ByteSource& source, Fault& fault) {
    const BlockRecord& record = table.blocks[index];
    const core::BlockHeader header = record.header();
    const uint64_t stored = core::block_stored_size(header);
    const size_t before = pending.size();
    if (record.uncompressed_size <= HELD && stored <= HELD) {
        const bool ok = checker.check(source, table, index, checks, fault, [&](const char* piece, size_t size) {
            pending.append(piece, size);
            return true;
        });
        if (!ok) {
            pending.resize(before);
            return false;
        }
        appended(before);
        ++index;
        return true;
    }
    // Checked whole first; then decoded again in slices as its text is
    // handed over (step), which cannot fail: the same bytes passed.
    if (!checker.check(source, table, index, checks, fault))
        return false;
    if (stream.start(header, record.parameter) != EResult::Success) {
        fault.set(EResult::DataUncompressionError, "the file changed while it was read", index, record.offset);
        return false;
    }
    streaming = true;
    at = record.offset + header.get_size() + core::block_parameters_size(EBlockType::GCode);
    remaining = stored;
    return true;
}

bool GCodeText::step(ByteSource& source, Fault& fault) {
    const BlockRecord& record = table.blocks[index];
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(remaining, slice.size()));
    const size_t before = pending.size();
    binarize::CallSink sink([&](const char* text, size_t size) {
        pending.append(text, size);
        return true;
    });
    EResult result = EResult::Success;
    if (!source.read_at(at, slice.data(), piece))
        result = EResult::ReadError;
    else
        result = stream.feed(slice.data(), piece, sink);
    at += piece;
    remaining -= piece;
    if (result == EResult::Success && remaining == 0)
        result = stream.finish();
    if (result != EResult::Success) {
        fault.set(result, "the file changed while it was read", index, record.offset);
        return false;
    }
    appended(before);
    if (remaining == 0) {
        streaming = false;
        ++index;
    }
    return true;
}

bool GCodeText::next(ByteSource& source, std::string& out, Fault& fault, size_t least) {
    least = std::min(least, PIECE);
    out.clear();
    for (;;) {
        if (index >= table.blocks.size()) {
            out.swap(pending);
            last_lf = std::string::npos;
            return true;
        }
        if (pending.size() >= least) {
            if (last_lf != std::string::npos) {
                // The piece keeps the decoded buffer; only the start of a
                // line after its last line feed is copied back, into the
                // buffer `out` held (a caller that hands its buffers back
                // has them reused).
                out.swap(pending);
                pending.assign(out, last_lf + 1, std::string::npos);
                out.resize(last_lf + 1);
                last_lf = std::string::npos;
                return true;
            }
            if (pending.size() > MAX_LINE) {
                fault.set(EResult::GCodeDecodingError,
                          "a G-code line is longer than " + std::to_string(MAX_LINE >> 20) + " MiB", index,
                          table.blocks[index].offset);
                return false;
            }
        }
        if (!(streaming ? step(source, fault) : fill(source, fault)))
            return false;
    }
}

} // namespace zantic::convert

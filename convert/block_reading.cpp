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

bool walk_blocks(ByteSource& source, BlockTable& table, Fault& fault, const std::function<void()>& pace) {
    const uint64_t size = table.file_size;
    core::BlockOrder order;
    ProbeWindow window;
    uint64_t offset = 10;
    while (offset < size) {
        const uint64_t index = table.blocks.size();
        const size_t length = static_cast<size_t>(std::min<uint64_t>(core::BLOCK_PROBE_SIZE, size - offset));
        const bool after_small =
            !table.blocks.empty() && offset - table.blocks.back().offset < ProbeWindow::SMALL_BLOCK;
        const uint8_t* probe = window.at(source, offset, length, after_small);
        if (probe == nullptr) {
            fault.set(EResult::ReadError, "the file could not be read (did it change while it was read?)", index,
                      offset);
            return false;
        }
        core::BlockProbe parsed;
        const EResult result = core::parse_block_probe(probe, length, 0, parsed);
        if (result != EResult::Success) {
            fault.set(result, probe_reason(result, probe), index, offset);
            return false;
        }
        const uint16_t previous = order.previous();
        const bool in_order = order.feed(parsed.header.type) == EResult::Success;
        const uint64_t end = core::block_end(table.header, parsed.header, offset);
        if (end > size) {
            fault.set(EResult::ReadError,
                      std::string("the ") + block_type_name(parsed.header.type) + " block needs " +
                          std::to_string(end - offset) + " bytes but the file ends " + std::to_string(size - offset) +
                          " bytes after its start (truncated file?)",
                      index, offset);
            return false;
        }
        table.blocks.push_back(BlockRecord::from(parsed, offset));
        if (pace && table.blocks.size() % PACE_BLOCKS == 0)
            pace();
        if (!in_order) {
            // The block stays in the table: its checksum is checked before
            // its place, as the library's walk does.
            fault.set(EResult::InvalidBlockType, order_reason(parsed.header.type, previous), index, offset);
            return false;
        }
        offset = end;
    }
    if (order.finish() != EResult::Success) {
        fault.set(EResult::ReadError,
                  std::string("the file ends before its ") + block_type_name(static_cast<unsigned>(order.missing())) +
                      " block (truncated file?)",
                  table.blocks.size(), size);
        return false;
    }
    return true;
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
    const BlockRecord& record = table.blocks[index];
    const core::BlockHeader header = record.header();
    const auto checksum_type = static_cast<core::EChecksumType>(table.header.checksum_type);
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
    binarize::CallSink sink([&](const char* piece, size_t size) {
        if (text && !text(piece, size)) {
            stopped = true;
            return false;
        }
        return true;
    });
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

// Shared state of the threads of check_blocks.
struct Shared {
    std::atomic<size_t> next{0};
    std::atomic<size_t> stop_at; // blocks from here on are not started
    std::atomic<bool> cancel{false};
    std::atomic<uint64_t> text_bytes{0};
    std::vector<std::atomic<uint8_t>> done;
    std::mutex mutex; // guards `fault`
    Fault fault;

    explicit Shared(size_t count) : stop_at(count), done(count) {}

    void fail(const Fault& found, size_t index) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!fault || index < fault.index || !fault.located) {
            fault = found;
            if (!fault.located) {
                fault.located = true;
                fault.index = index;
            }
        }
        size_t seen = stop_at.load();
        while (index < seen && !stop_at.compare_exchange_weak(seen, index)) {
        }
    }
};

// The work of one thread: blocks taken in order from `shared.next`. Never
// lets an exception out; out of memory becomes a fault of the block.
void check_some(ByteSource& source, const BlockTable& table, BlockChecks checks, Shared& shared,
                const std::function<void()>& after_block) {
    try {
        BlockChecker checker;
        for (;;) {
            const size_t index = shared.next.fetch_add(1);
            if (index >= shared.stop_at.load() || shared.cancel.load())
                return;
            Fault fault;
            uint64_t bytes = 0;
            const bool gcode = table.blocks[index].is(EBlockType::GCode);
            const bool ok = checker.check(source, table, index, checks, fault, [&](const char*, size_t size) {
                bytes += size;
                return true;
            });
            if (!ok)
                shared.fail(fault, index);
            else if (gcode)
                shared.text_bytes += bytes;
            shared.done[index].store(1);
            if (after_block)
                after_block();
        }
    } catch (const std::bad_alloc&) {
        Fault fault;
        fault.out_of_memory = true;
        fault.reason = "out of memory";
        shared.fail(fault, shared.next.load());
    }
}

} // namespace

bool check_blocks(ByteSource& source, const BlockTable& table, size_t count, unsigned threads, BlockChecks checks,
                  const std::function<bool(uint64_t done)>& progress, Fault& fault, CheckOutcome& outcome) {
    Shared shared(count);
    size_t reported = 0; // blocks [0, reported) are checked
    auto last_report = std::chrono::steady_clock::now();
    // A report takes the GIL, which a busy Python thread may hold for its
    // whole switch interval, so reports come at most every REPORT_INTERVAL.
    const auto report = [&](bool last) {
        while (reported < count && shared.done[reported].load() != 0)
            ++reported;
        const auto now = std::chrono::steady_clock::now();
        if (!progress || reported == 0 || (!last && now - last_report < REPORT_INTERVAL))
            return;
        last_report = now;
        if (!progress(table.end_of(table.blocks[reported - 1])))
            shared.cancel = true;
    };

    // Helper threads as the conversions start theirs (convert/thread_start.hpp:
    // small stacks, the exception state made at once); fewer when the system
    // gives fewer.
    std::vector<StartedThread> helpers;
    if (!source.concurrent())
        threads = 1;
    helpers.reserve(threads);
    for (unsigned i = 1; i < threads && i < count; ++i) {
        helpers.emplace_back();
        if (!helpers.back().start([&] { check_some(source, table, checks, shared, nullptr); })) {
            helpers.pop_back();
            break;
        }
    }
    check_some(source, table, checks, shared, [&] { report(false); });
    for (StartedThread& helper : helpers)
        helper.join();
    if (!shared.cancel.load() && !shared.fault)
        report(true);
    outcome.cancelled = shared.cancel.load();
    outcome.text_bytes = shared.text_bytes.load();
    if (shared.fault && !outcome.cancelled) {
        fault = shared.fault;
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

bool GCodeText::next(ByteSource& source, std::string& out, Fault& fault) {
    out.clear();
    for (;;) {
        if (index >= table.blocks.size()) {
            out.swap(pending);
            last_lf = std::string::npos;
            return true;
        }
        if (pending.size() >= PIECE) {
            if (last_lf != std::string::npos) {
                out.assign(pending, 0, last_lf + 1);
                pending.erase(0, last_lf + 1);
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

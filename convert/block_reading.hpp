// Reading a binary file block by block for the Python package (and its fuzz
// target): the block table of a whole file read in one
// walk, and the checks and streaming decode of its blocks, from any source
// of bytes at offsets. Every rule comes from core/block_rules.hpp; what this
// adds is the walk over a source, memory bounds and the plain-words reason
// of each fault. Memory is bounded whatever the sizes declared: a block is
// read in pieces of PIECE bytes and decoded by binarize::PayloadStream.
#pragma once

#include "binarize/metadata_blocks.hpp"
#include "binarize/payload_stream.hpp"
#include "core/block_rules.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zantic::convert {

// Bytes at offsets of one file. read_at may be called from several threads
// at once when concurrent() is true; otherwise from one thread at a time.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Exactly `size` bytes at `offset`; false when they cannot be read (the
    // reason is kept by the source).
    virtual bool read_at(uint64_t offset, uint8_t* data, size_t size) = 0;
    virtual uint64_t size() const = 0;
    virtual bool concurrent() const { return true; }
};

// Bytes in memory that stay where they are while the source is used.
class MemorySource final : public ByteSource {
public:
    MemorySource(const uint8_t* data, uint64_t size) : data(data), length(size) {}
    bool read_at(uint64_t offset, uint8_t* out, size_t size) override;
    uint64_t size() const override { return length; }

private:
    const uint8_t* data;
    uint64_t length;
};

// One block as the table keeps it: 24 bytes, so a file of a million blocks
// has a table of 24 MB. Thumbnails are never compressed, so their record
// keeps width and height where other blocks keep the compressed size.
struct BlockRecord {
    uint64_t offset{0};
    uint32_t uncompressed_size{0};
    uint32_t extra{0};      // compressed size, or a thumbnail's width << 16 | height
    uint8_t type{0};        // below BLOCK_TYPE_COUNT
    uint8_t compression{0}; // below COMPRESSION_TYPE_COUNT
    uint16_t parameter{0};  // encoding, or a thumbnail's format

    static BlockRecord from(const core::BlockProbe& probe, uint64_t offset);
    core::BlockHeader header() const;
    core::ThumbnailParams thumbnail() const;
    bool is(core::EBlockType kind) const { return type == static_cast<uint8_t>(kind); }
};

// A fault found while reading, with the block and byte offset it concerns.
struct Fault {
    core::EResult result{core::EResult::Success};
    std::string reason;
    bool located{false}; // `index` and `offset` are known
    uint64_t index{0};
    uint64_t offset{0};
    bool out_of_memory{false};

    explicit operator bool() const { return result != core::EResult::Success || out_of_memory; }
    void set(core::EResult code, std::string why, uint64_t block_index, uint64_t at);
};

// Name of a block type as the enumeration spells it ("GCode", "Thumbnail"...).
const char* block_type_name(unsigned type);

// The file header and every block of a file, in file order.
struct BlockTable {
    core::FileHeader header;
    uint64_t file_size{0};
    std::vector<BlockRecord> blocks;

    uint64_t end_of(const BlockRecord& record) const;
    bool has_gcode() const;
};

// Reads the file header: InvalidMagicNumber, ReadError (cut short) or
// InvalidChecksumType as the file header reader gives them.
core::EResult read_file_header(ByteSource& source, core::FileHeader& header);

// Walks every block from offset 10 to the end, with the header checks, the
// order of the types, that each block lies within the file and that the
// file holds everything up to the slicer metadata. Stops at the first fault
// (filled in); the blocks before it stay in the table, and so does a block
// that lies within the file but out of order (the fault's block), since its
// checksum is checked before its place.
// `pace`, when given, is called every PACE_BLOCKS blocks (a caller that
// holds a lock may let it go once the walk turns out to be long).
inline constexpr size_t PACE_BLOCKS = 1024;
bool walk_blocks(ByteSource& source, BlockTable& table, Fault& fault, const std::function<void()>& pace = nullptr);

// What to check of a block's bytes.
struct BlockChecks {
    bool checksum{true};      // the stored checksum, where the file has checksums
    bool payload{true};       // that the data decodes (metadata and G-code) and the thumbnail rule
    bool lengths_only{false}; // the text of MeatPack G-code reaches the callback as lengths (null text)
};

// Reads one block in pieces and checks it: the checksum first, then its
// parameters and data as the block readers would. `text`, when given, gets
// the decoded text of a metadata or G-code block (a thumbnail's image bytes) piece by
// piece, before the checksum is compared (it may
// return false to stop). Success or a fault for this block.
class BlockChecker {
public:
    // Bytes read from the source at a time.
    static constexpr size_t PIECE = size_t{1} << 20;

    BlockChecker();
    ~BlockChecker();
    BlockChecker(const BlockChecker&) = delete;
    BlockChecker& operator=(const BlockChecker&) = delete;

    using TextTake = std::function<bool(const char* text, size_t size)>;
    bool check(ByteSource& source, const BlockTable& table, size_t index, BlockChecks checks, Fault& fault,
               const TextTake& text = nullptr);
    // The same for block `index` of a file with header `file`, described by
    // `record` (a table that is still growing need not be read).
    bool check(ByteSource& source, const core::FileHeader& file, const BlockRecord& record, size_t index,
               BlockChecks checks, Fault& fault, const TextTake& text = nullptr);

private:
    struct State;
    State* state;
};

// Checks blocks [0, count) of `table` with up to `threads` threads (fewer
// when threads cannot start, or the source cannot be read concurrently).
// The fault reported is the one of the lowest block, as checking them in
// order would find. `progress(done)` is called on the calling thread with
// the end offset of the checked blocks so far; it returns false to stop
// (the result is then a cancel: `cancelled` is set). `text_bytes` counts the
// decoded bytes of the G-code blocks.
struct CheckOutcome {
    bool cancelled{false};
    uint64_t text_bytes{0};
};
bool check_blocks(ByteSource& source, const BlockTable& table, size_t count, unsigned threads, BlockChecks checks,
                  const std::function<bool(uint64_t done)>& progress, Fault& fault, CheckOutcome& outcome);

// The whole check of a file: reads the file header into `table`, walks the
// blocks into it and checks them with up to `threads` threads, which start
// on the blocks the walk has found while it goes on (fewer threads for a
// small file: one per 256 KiB). The fault reported is the one checking in
// file order finds: a fault of the file header (not located), else the
// first of a block's checks and the walk's. A block out of order has only
// its checksum checked, which comes before its place. `progress` as for
// check_blocks; `pace` is called now and then during the walk, on the
// calling thread. On a cancel, `outcome.cancelled` is set and no fault.
bool verify_file(ByteSource& source, unsigned threads, BlockChecks checks,
                 const std::function<bool(uint64_t done)>& progress, const std::function<void()>& pace,
                 BlockTable& table, Fault& fault, CheckOutcome& outcome);

// The pairs of metadata block `index`, checked by `checker`; a text
// above `limit` bytes is MetadataDecodingError (the pairs are held whole).
bool read_metadata(ByteSource& source, const BlockTable& table, size_t index, size_t limit,
                   binarize::MetadataPairs& pairs, Fault& fault, BlockChecker& checker);

// The image of thumbnail block `index`, checked by `checker`; more
// than `limit` bytes is InvalidThumbnailDataSize (the image is held whole).
bool read_thumbnail(ByteSource& source, const BlockTable& table, size_t index, size_t limit,
                    std::vector<uint8_t>& image, Fault& fault, BlockChecker& checker);

// The text of the G-code blocks in pieces that end at a line feed (but the
// last): each block is checked before any of its text is handed over, so a
// faulty block gives a fault and no text. Blocks up to HELD declared bytes are
// decoded once and held; larger ones are checked whole first, then decoded a
// second time as they are handed over, so memory stays bounded.
class GCodeText {
public:
    static constexpr size_t HELD = size_t{8} << 20;
    // A piece handed over is at least this long unless the text ends; no
    // line may be longer than MAX_LINE (GCodeDecodingError).
    static constexpr size_t PIECE = size_t{1} << 20;
    static constexpr size_t MAX_LINE = size_t{16} << 20;

    GCodeText(const BlockTable& table, bool verify_checksum);

    // The next piece into `out` (replacing it), at least `least` bytes long
    // (at most PIECE) unless the text ends; empty at the end. False with
    // `fault` set when a block fails.
    bool next(ByteSource& source, std::string& out, Fault& fault, size_t least = PIECE);

private:
    // Decodes the next block: a held one into `pending`; a larger one is
    // checked and then handed over slice by slice through step().
    bool fill(ByteSource& source, Fault& fault);
    bool step(ByteSource& source, Fault& fault);
    // Notes the last line feed of the text appended from `before` on.
    void appended(size_t before);

    // Stored bytes fed to the decoder at a time in the second pass: 4 KiB
    // expand to at most a few MiB of text, whatever the block declares.
    static constexpr size_t SLICE = 4096;

    const BlockTable& table;
    BlockChecks checks;
    BlockChecker checker;
    size_t index{0};
    std::string pending;               // text decoded and not handed over yet
    size_t last_lf{std::string::npos}; // the last line feed in `pending`
    bool streaming{false};             // block `index` is being handed over by step()
    uint64_t at{0};                    // next stored byte of that block
    uint64_t remaining{0};             // its stored bytes still to feed
    binarize::PayloadStream stream;
    std::vector<uint8_t> slice = std::vector<uint8_t>(SLICE);
};

} // namespace zantic::convert

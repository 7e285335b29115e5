// Metadata blocks: INI text, block bytes on disk, read-back, empty blocks,
// encoding checks.
#include "binarize/metadata_blocks.hpp"

#include "compression/compression.hpp"
#include "core/navigation.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

namespace zantic::test {
namespace {

using binarize::MetadataPairs;
using core::EBlockType;
using core::EChecksumType;
using core::ECompressionType;
using core::EResult;

// Encodes to 37 bytes, 17 for the first line and 20 for the second, each with its equals sign and
// line feed. The tests below use 37 as a fixed number, so it has to change along with these pairs.
const MetadataPairs example_pairs = {{"printer_model", "QK"}, {"nozzle_diameter", "0.4"}};

TEST(MetadataText, EncodesPairsAsKeyEqualsValueLines) {
    Bytes out;
    binarize::encode_metadata(example_pairs, out, core::EMetadataEncodingType::INI);
    EXPECT_EQ(out.size(), 37u);
    EXPECT_EQ(out, bytes_of("printer_model=QK\nnozzle_diameter=0.4\n"));

    // Nothing is escaped or trimmed, and the output is appended to.
    Bytes more = bytes_of("#");
    // The first pair becomes " a =b=c\r" and a line feed, with spaces, equals sign and carriage
    // return kept. The second shows that an empty pair still takes a line of its own, made of just
    // "=".
    binarize::encode_metadata({{" a ", "b=c\r"}, {"", ""}}, more, core::EMetadataEncodingType::INI);
    EXPECT_EQ(more, bytes_of("# a =b=c\r\n=\n"));
}

// The value 1 stands for an encoding other than INI. Both directions leave their output as it was:
// the encoder keeps the one byte already there, and the decoder adds no pairs.
TEST(MetadataText, UnknownEncodingAppendsAndDecodesNothing) {
    const auto other = static_cast<core::EMetadataEncodingType>(1);
    Bytes out = bytes_of("x");
    binarize::encode_metadata(example_pairs, out, other);
    EXPECT_EQ(out, bytes_of("x"));
    MetadataPairs pairs;
    binarize::decode_metadata(bytes_of("a=b\n"), pairs, other);
    EXPECT_TRUE(pairs.empty());
}

TEST(MetadataText, DecodingRules) {
    struct Case {
        const char* name;
        std::string text;
        MetadataPairs expected;
    };
    // Two rules explain the table: a line ends at the line feed alone, and its first equals sign
    // parts key from value. "=" is therefore a pair with two empty strings, while an empty line
    // gives no pair, since it has no equals sign.
    const Case cases[] = {
        {"splits at the first equals sign", "a=b=c\n", {{"a", "b=c"}}},
        {"keeps a carriage return in the value", "k=v\r\n", {{"k", "v\r"}}},
        {"empty key and empty value", "=v\nk=\n=\n", {{"", "v"}, {"k", ""}, {"", ""}}},
        {"skips empty lines and lines without equals", "\nnoequals\nk=v\n\n", {{"k", "v"}}},
        {"decodes a last line without line feed", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
        {"keeps spaces around key and value", " k = v \n", {{" k ", " v "}}},
        {"empty input", "", {}},
        {"a lone line feed", "\n", {}},
    };
    for (const Case& c : cases) {
        MetadataPairs pairs;
        binarize::decode_metadata(bytes_of(c.text), pairs, core::EMetadataEncodingType::INI);
        EXPECT_EQ(pairs, c.expected) << c.name;
    }
}

// Decoded pairs go behind those already in the list. The blocks depend on that when they read into
// raw_data that is not empty.
TEST(MetadataText, DecodingAppendsToExistingPairs) {
    MetadataPairs pairs = {{"old", "1"}};
    binarize::decode_metadata(bytes_of("new=2\n"), pairs, core::EMetadataEncodingType::INI);
    const MetadataPairs expected = {{"old", "1"}, {"new", "2"}};
    EXPECT_EQ(pairs, expected);
}

TEST(MetadataText, RoundTripKeepsOrderButNotEqualsInKeys) {
    // The keys are deliberately not in alphabetical order, so a container or an encoder that
    // sorted them would fail the comparison.
    const MetadataPairs pairs = {{"z", "1"}, {"a", "x = y"}, {"m", ""}, {"", "e"}};
    Bytes text;
    binarize::encode_metadata(pairs, text, core::EMetadataEncodingType::INI);
    MetadataPairs back;
    binarize::decode_metadata(text, back, core::EMetadataEncodingType::INI);
    EXPECT_EQ(back, pairs);

    Bytes broken;
    // A key with an equals sign does not survive: "a=b" and "c" are written as "a=b=c", which
    // reads back as "a" and "b=c". Values may hold equals signs, keys may not.
    binarize::encode_metadata({{"a=b", "c"}}, broken, core::EMetadataEncodingType::INI);
    MetadataPairs split;
    binarize::decode_metadata(broken, split, core::EMetadataEncodingType::INI);
    const MetadataPairs expected = {{"a", "b=c"}};
    EXPECT_EQ(split, expected);
}

// The derived block classes behind one interface for table-driven tests.
struct Kind {
    const char* name;
    EBlockType type;
    std::function<EResult(const MetadataPairs&, FILE*, ECompressionType, EChecksumType)> write;
    std::function<EResult(MetadataPairs&, FILE*, const core::FileHeader&, const core::BlockHeader&)> read;
};

// Each function makes a new block per call, so no state passes from one test step to the next. The
// encoding is left at its default, which the layout test expects to be stored as 0.
template <typename Block> Kind kind_of(const char* name, EBlockType type) {
    return {name, type,
            [](const MetadataPairs& pairs, FILE* f, ECompressionType c, EChecksumType cs) {
                Block block;
                block.raw_data = pairs;
                return block.write(f, c, cs);
            },
            [](MetadataPairs& pairs, FILE* f, const core::FileHeader& fh, const core::BlockHeader& bh) {
                Block block;
                // The caller's pairs go in first because read_data appends to what the block
                // holds.
                block.raw_data = pairs;
                const EResult r = block.read_data(f, fh, bh);
                // Copied back before the result is returned, so after a failure too the caller
                // sees what the block then holds.
                pairs = block.raw_data;
                return r;
            }};
}

// The list is built on the first call and then shared. Tests pick entries by position (0 file, 1
// printer, 2 print, 3 slicer), so the order must not change; one of them writes with entry 2 and
// reads with PrintMetadataBlock.
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = {
        kind_of<binarize::FileMetadataBlock>("file", EBlockType::FileMetadata),
        kind_of<binarize::PrinterMetadataBlock>("printer", EBlockType::PrinterMetadata),
        kind_of<binarize::PrintMetadataBlock>("print", EBlockType::PrintMetadata),
        kind_of<binarize::SlicerMetadataBlock>("slicer", EBlockType::SlicerMetadata),
    };
    return all;
}

// Inflates a zlib stream with zlib itself, as an independent check of the
// stored deflate data.
Bytes zlib_inflate(const Bytes& stream, size_t expected_size) {
    // One spare byte makes a stream that inflates to one byte too many show up as a different
    // length, and keeps the buffer non-empty when the expected size is 0.
    Bytes out(expected_size + 1);
    // On entry the size tells zlib how much room there is, and on return it holds the number of
    // bytes written, to which the vector is then cut.
    uLongf size = static_cast<uLongf>(out.size());
    EXPECT_EQ(uncompress(out.data(), &size, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
    out.resize(size);
    return out;
}

TEST(MetadataBlockBytes, LayoutForEveryCompressionAndKind) {
    const Bytes text = bytes_of("printer_model=QK\nnozzle_diameter=0.4\n");
    for (const Kind& kind : kinds()) {
        for (ECompressionType compression : all_compressions) {
            SCOPED_TRACE(std::string(kind.name) + " " + name_of(compression));
            TempFile file;
            ASSERT_EQ(kind.write(example_pairs, file.get(), compression, EChecksumType::CRC32), EResult::Success);
            const Bytes bytes = file.contents();
            const bool compressed = compression != ECompressionType::none;
            // A compressed block has a second 4-byte size, which moves the encoding parameter from
            // offset 8 to 12 and the data from 10 to 14.
            const size_t header = compressed ? 12 : 8;

            // Ensures that the fields read below exist and that the subtraction for the length of
            // the stored data cannot wrap around.
            ASSERT_GE(bytes.size(), header + 2 + 4);
            EXPECT_EQ(get_le16(bytes, 0), static_cast<uint16_t>(kind.type));
            EXPECT_EQ(get_le16(bytes, 2), static_cast<uint16_t>(compression));
            EXPECT_EQ(get_le32(bytes, 4), 37u);
            EXPECT_EQ(get_le16(bytes, header), 0u) << "encoding parameter";
            const Bytes stored = slice(bytes, header + 2, bytes.size() - header - 2 - 4);
            if (compressed) {
                EXPECT_EQ(get_le32(bytes, 8), stored.size());
                // Comparing with compress_data shows that the block stores its output unchanged,
                // not that the output is right; for Deflate the zlib check below covers that too.
                Bytes expected;
                ASSERT_TRUE(compression::compress_data(text, expected, compression));
                EXPECT_EQ(stored, expected);
            } else {
                EXPECT_EQ(stored, text);
            }
            if (compression == ECompressionType::Deflate) {
                EXPECT_EQ(zlib_inflate(stored, text.size()), text);
            }
            expect_block_crc(bytes, 0, bytes.size());
        }
    }
}

// The encoding, the sizes and the text must be the same for the four classes. The checksum has to
// differ because it also covers the type field.
TEST(MetadataBlockBytes, KindsDifferOnlyInTypeAndChecksum) {
    TempFile reference;
    ASSERT_EQ(kinds()[0].write(example_pairs, reference.get(), ECompressionType::none, EChecksumType::CRC32),
              EResult::Success);
    const Bytes first = reference.contents();
    for (const Kind& kind : kinds()) {
        TempFile file;
        ASSERT_EQ(kind.write(example_pairs, file.get(), ECompressionType::none, EChecksumType::CRC32),
                  EResult::Success);
        const Bytes bytes = file.contents();
        ASSERT_EQ(bytes.size(), first.size());
        // Leaves out the two type bytes in front and the four checksum bytes at the end: of the 51
        // bytes of this block, the 45 from offset 2 on are compared.
        EXPECT_EQ(slice(bytes, 2, bytes.size() - 6), slice(first, 2, first.size() - 6)) << kind.name;
    }
}

TEST(MetadataBlockBytes, NoChecksumMeansNothingAfterTheData) {
    TempFile file;
    ASSERT_EQ(kinds()[1].write(example_pairs, file.get(), ECompressionType::none, EChecksumType::none),
              EResult::Success);
    EXPECT_EQ(file.contents().size(), 8u + 2u + 37u);
}

// Writes a file header and one block, then reads it back through the
// navigation functions; the stream must end at the end of the file.
void expect_read_back(const Kind& kind, const MetadataPairs& pairs, ECompressionType compression,
                      EChecksumType checksum) {
    // The helper returns void because the fatal gtest assertions need that. A failed one ends just
    // this helper, and the calling test goes on with its next combination.
    TempFile file;
    // The header and the write call below must use the same checksum type, because the reader
    // decides from the file header whether a checksum follows the data.
    const core::FileHeader header = file_header_of(checksum);
    ASSERT_EQ(header.write(file.get()), EResult::Success);
    ASSERT_EQ(kind.write(pairs, file.get(), compression, checksum), EResult::Success);
    const long end = file.tell();

    core::FileHeader read_header;
    ASSERT_EQ(core::read_header(file.get(), read_header, nullptr), EResult::Success);
    core::BlockHeader block_header;
    uint8_t buffer[64];
    ASSERT_EQ(core::read_next_block_header(file.get(), read_header, block_header, buffer, sizeof(buffer)),
              EResult::Success);
    EXPECT_EQ(block_header.type, static_cast<uint16_t>(kind.type));
    EXPECT_EQ(block_header.compression, static_cast<uint16_t>(compression));
    // Starts empty because reading appends; with pairs already inside, the comparison would fail.
    MetadataPairs back;
    ASSERT_EQ(kind.read(back, file.get(), read_header, block_header), EResult::Success);
    EXPECT_EQ(back, pairs);
    EXPECT_EQ(file.tell(), end) << "the stream ends at the next block header";
}

TEST(MetadataBlockRead, RoundTripForEveryCompressionChecksumAndKind) {
    MetadataPairs many;
    // 500 pairs share 17 different keys, so key_0 alone occurs 30 times. Repeated keys must be
    // kept as separate pairs in their order, neither merged nor overwritten.
    for (int i = 0; i < 500; ++i)
        many.emplace_back("key_" + std::to_string(i % 17), "value " + std::to_string(i * 7919));
    const MetadataPairs& big = many;
    for (const Kind& kind : kinds())
        for (ECompressionType compression : all_compressions)
            for (EChecksumType checksum : all_checksums)
                for (const MetadataPairs* pairs : {&example_pairs, &big}) {
                    SCOPED_TRACE(std::string(kind.name) + " " + name_of(compression) + " checksum " +
                                 std::to_string(static_cast<int>(checksum)) + " pairs " +
                                 std::to_string(pairs->size()));
                    expect_read_back(kind, *pairs, compression, checksum);
                }
}

TEST(MetadataBlockRead, AppendsToPairsAlreadyHeld) {
    TempFile file;
    ASSERT_EQ(kinds()[2].write(example_pairs, file.get(), ECompressionType::none, EChecksumType::none),
              EResult::Success);
    // Returns to offset 0, where the block header lies, as no file header was written. The same
    // stream has just been written, and it needs repositioning before it can be read.
    std::rewind(file.get());
    core::BlockHeader block_header;
    ASSERT_EQ(block_header.read(file.get()), EResult::Success);
    binarize::PrintMetadataBlock block;
    block.raw_data = {{"first", "0"}};
    ASSERT_EQ(block.read_data(file.get(), file_header_of(EChecksumType::none), block_header), EResult::Success);
    // The old pair comes first and the stored ones follow in file order.
    const MetadataPairs expected = {{"first", "0"}, example_pairs[0], example_pairs[1]};
    EXPECT_EQ(block.raw_data, expected);
}

TEST(MetadataBlockEmpty, WrittenWithZeroSizesAndReadBackForEveryCompression) {
    for (ECompressionType compression : all_compressions) {
        SCOPED_TRACE(name_of(compression));
        TempFile file;
        ASSERT_EQ(kinds()[3].write({}, file.get(), compression, EChecksumType::CRC32), EResult::Success);
        const Bytes bytes = file.contents();
        const bool compressed = compression != ECompressionType::none;
        const size_t header = compressed ? 12 : 8;
        // Gives 14 bytes without compression and 18 with it. Deflate of empty input would normally
        // still produce a few bytes, so the writer has to skip compression when there is nothing
        // to store.
        ASSERT_EQ(bytes.size(), header + 2 + 4) << "no data bytes";
        EXPECT_EQ(get_le16(bytes, 2), static_cast<uint16_t>(compression)) << "requested compression kept";
        EXPECT_EQ(get_le32(bytes, 4), 0u);
        if (compressed) {
            EXPECT_EQ(get_le32(bytes, 8), 0u);
        }
        expect_block_crc(bytes, 0, bytes.size());

        // Nothing stored and nothing promised reads back as an empty block,
        // also for deflate, which has no stream to inflate here.
        expect_read_back(kinds()[3], {}, compression, EChecksumType::CRC32);
    }
}

// Sets the encoding on a block directly, since the functions in Kind offer no way to choose it.
TEST(MetadataBlockEncoding, OtherThanIniRejectedOnWriteAndRead) {
    binarize::PrinterMetadataBlock block;
    block.raw_data = example_pairs;
    block.encoding_type = 1;
    TempFile file;
    EXPECT_EQ(block.write(file.get(), ECompressionType::none, EChecksumType::CRC32),
              EResult::InvalidMetadataEncodingType);
    EXPECT_TRUE(file.contents().empty()) << "nothing written";

    // A stored block whose parameter says 1.
    Bytes stored;
    // Built by hand because write refuses this encoding: the type, compression 0, a size of 4, the
    // encoding value 1 and then four bytes of well-formed text. The encoding is thus the one thing
    // to reject.
    put_le16(stored, static_cast<uint16_t>(EBlockType::PrinterMetadata));
    put_le16(stored, 0);
    put_le32(stored, 4);
    put_le16(stored, 1);
    const Bytes data = bytes_of("a=b\n");
    stored.insert(stored.end(), data.begin(), data.end());
    file.set(stored);
    core::BlockHeader block_header;
    ASSERT_EQ(block_header.read(file.get()), EResult::Success);
    binarize::PrinterMetadataBlock reader;
    EXPECT_EQ(reader.read_data(file.get(), file_header_of(EChecksumType::none), block_header),
              EResult::InvalidMetadataEncodingType);
    EXPECT_EQ(file.tell(), 10) << "right after the two parameter bytes";
    EXPECT_TRUE(reader.raw_data.empty());
}

TEST(MetadataBlockWrite, CompressionOutsideTheEnumerationWritesNothing) {
    TempFile file;
    // The value 4 is refused before the header is written. A check made later, at the compression
    // step, could leave the start of a block in the file.
    EXPECT_EQ(kinds()[0].write(example_pairs, file.get(), static_cast<ECompressionType>(4), EChecksumType::CRC32),
              EResult::InvalidCompressionType);
    EXPECT_TRUE(file.contents().empty());
}

TEST(MetadataBlockRead, CorruptDeflateDataIsAnUncompressionError) {
    Bytes stored;
    put_le16(stored, static_cast<uint16_t>(EBlockType::SlicerMetadata));
    put_le16(stored, static_cast<uint16_t>(ECompressionType::Deflate));
    // The header promises 8 bytes after inflating and 6 stored ones, and six do follow, so the
    // read itself succeeds and the failure comes from inflating. The stream has a normal zlib
    // header, but the next byte announces a block type that deflate reserves as invalid.
    put_le32(stored, 8);
    put_le32(stored, 6);
    put_le16(stored, 0);
    for (uint8_t b : {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF})
        stored.push_back(b);
    TempFile file;
    file.set(stored);
    core::BlockHeader block_header;
    ASSERT_EQ(block_header.read(file.get()), EResult::Success);
    binarize::SlicerMetadataBlock block;
    // A pair held beforehand shows that failed data neither clears the list nor adds to it, so a
    // caller keeps what it had.
    block.raw_data = {{"kept", "1"}};
    EXPECT_EQ(block.read_data(file.get(), file_header_of(EChecksumType::none), block_header),
              EResult::DataUncompressionError);
    const MetadataPairs expected = {{"kept", "1"}};
    EXPECT_EQ(block.raw_data, expected) << "pairs unchanged";
}

TEST(MetadataBlockRead, MissingChecksumBytesAreAReadError) {
    TempFile file;
    ASSERT_EQ(kinds()[1].write(example_pairs, file.get(), ECompressionType::none, EChecksumType::none),
              EResult::Success);
    // Putting the same bytes back leaves the stream at the start, from where the block header is
    // read next.
    file.set(file.contents());
    core::BlockHeader block_header;
    ASSERT_EQ(block_header.read(file.get()), EResult::Success);
    MetadataPairs back;
    // The block was written without a checksum, but this file header announces CRC32. The reader
    // therefore looks for four more bytes after the data, meets the end of the file and must
    // report a read error instead of success.
    EXPECT_EQ(kinds()[1].read(back, file.get(), file_header_of(EChecksumType::CRC32), block_header),
              EResult::ReadError);
}

} // namespace
} // namespace zantic::test

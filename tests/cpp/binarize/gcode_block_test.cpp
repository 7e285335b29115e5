// G-code block: the encoding step, bytes on disk, read-back of every
// compression, checksum and encoding, empty blocks, encoding checks.
#include "binarize/gcode_block.hpp"

#include "compression/compression.hpp"
#include "core/navigation.hpp"
#include "fixtures.hpp"
#include "meatpack/meatpack_decoder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>

namespace zantic::test {
namespace {

using core::EBlockType;
using core::EChecksumType;
using core::ECompressionType;
using core::EGCodeEncodingType;
using core::EResult;

// Checks G-code blocks from text to stored bytes and back. Text is first encoded (plain or
// MeatPack), then compressed, then framed by a header, the encoding parameter and an optional CRC;
// reading undoes these steps in reverse. Some tests compare exact bytes, others write a block and
// read it back, and others call pack, unpack or decode_gcode_text directly, without a file. Most
// loop over all encodings and compressions, since each pair takes its own path. Failing input is
// covered too: wrong enumeration values, cut data, lack of memory and the byte 0xFF.
Bytes hex(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Takes the first part by value and appends to that copy, so shared pieces such as the start bytes
// can be used in many cases.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(EncodeGCode, EncodingsOfSmallTexts) {
    struct Case {
        const char* name;
        std::string text;
        EGCodeEncodingType encoding;
        Bytes expected;
    };
    // Every MeatPack output begins with these six bytes, even for empty text. The three reset
    // bytes end the output only when comments are dropped; the encoding that keeps comments ends
    // without them.
    const Bytes start = hex({0xFF, 0xFF, 0xFB, 0xFF, 0xFF, 0xF7});
    const Bytes reset = hex({0xFF, 0xFF, 0xF9});
    // With comments kept, a comment line stands unpacked between FF FF FA and FF FF FB, after
    // which packing goes on. An encoding value outside the enumeration appends nothing and still
    // returns true, so rejecting it is left to the block's write and read.
    const Case cases[] = {
        {"plain text unchanged", "G1 X1\n;c\nM2", EGCodeEncodingType::none, bytes_of("G1 X1\n;c\nM2")},
        {"no lines, comments dropped", "", EGCodeEncodingType::MeatPack, concat(start, reset)},
        {"no lines, comments kept", "", EGCodeEncodingType::MeatPackComments, start},
        {"comment line dropped", ";FLAVOR\nG28\n", EGCodeEncodingType::MeatPack,
         concat(concat(start, hex({0x2D, 0xC8, 0xCC})), reset)},
        {"comment line kept raw", ";FLAVOR\nG28\n", EGCodeEncodingType::MeatPackComments,
         concat(concat(concat(start, hex({0xFF, 0xFF, 0xFA})), bytes_of(";FLAVOR\n")),
                hex({0xFF, 0xFF, 0xFB, 0x2D, 0xC8, 0xCC}))},
        {"lines handed over one by one", "G28 ; home\nG1 X10.5 Y20 E1.2 F1200\n", EGCodeEncodingType::MeatPack,
         concat(concat(start,
                       hex({0x2D, 0xC8, 0x1D, 0x1E, 0xA0, 0xF5, 0x59, 0x02, 0x1B, 0x2A, 0x1F, 0x46, 0x02, 0xC0, 0xCC})),
                reset)},
        // The unterminated rest is the last line: G1X10 plus one line end.
        {"last line without line feed", "G1 X10", EGCodeEncodingType::MeatPackComments,
         concat(start, hex({0x1D, 0x1E, 0xC0}))},
        {"terminated last line", "G1 X10\n", EGCodeEncodingType::MeatPackComments,
         concat(start, hex({0x1D, 0x1E, 0xC0, 0xCC}))},
        {"other encoding appends nothing", "G1\n", static_cast<EGCodeEncodingType>(3), {}},
    };
    for (const Case& c : cases) {
        // The "#" already in the output shows that encode_gcode appends: it has to survive in
        // front of the encoded bytes.
        Bytes out = bytes_of("#");
        EXPECT_TRUE(binarize::encode_gcode(c.text, out, c.encoding));
        EXPECT_EQ(out, concat(bytes_of("#"), c.expected)) << c.name;
    }
}

// MeatPack drops the spaces and decoding puts them back, so the lines are in the form decoding
// gives: one space before each parameter and a line feed at the end. Only then can a round trip be
// compared for equality. The second string has to stay the first one without its comment line.
const std::string sample_text = "G28\nG1 X10.5 Y20 E1.2 F1200\n;comment line\nM104 S200\nG1 X-5 Z0.3\n";
const std::string sample_without_comments = "G28\nG1 X10.5 Y20 E1.2 F1200\nM104 S200\nG1 X-5 Z0.3\n";

// A G-code block holding the sample text in `encoding`.
binarize::GCodeBlock sample_block(EGCodeEncodingType encoding) {
    binarize::GCodeBlock block;
    block.encoding_type = static_cast<uint16_t>(encoding);
    block.raw_data = sample_text;
    return block;
}

TEST(GCodeBlockBytes, LayoutForEveryCompressionAndEncoding) {
    for (EGCodeEncodingType encoding : all_gcode_encodings)
        for (ECompressionType compression : all_compressions) {
            SCOPED_TRACE(::testing::Message()
                         << "encoding " << static_cast<int>(encoding) << " " << name_of(compression));
            const binarize::GCodeBlock block = sample_block(encoding);
            TempFile file;
            // No file header is written here, so the block starts at offset 0 and the expected
            // bytes need no offset.
            ASSERT_EQ(block.write(file.get(), compression, EChecksumType::CRC32), EResult::Success);
            const Bytes bytes = file.contents();

            Bytes encoded;
            // The reference data comes from the same encoder and compressor that the block uses.
            // This test therefore pins the framing around the data; the encoded bytes themselves
            // are pinned by the EncodeGCode cases.
            binarize::encode_gcode(sample_text, encoded, encoding);
            const bool compressed = compression != ECompressionType::none;
            Bytes stored = encoded;
            if (compressed) {
                ASSERT_TRUE(compression::compress_data(encoded, stored, compression));
            }

            Bytes expected;
            put_le16(expected, static_cast<uint16_t>(EBlockType::GCode));
            put_le16(expected, static_cast<uint16_t>(compression));
            // The uncompressed size counts the encoded bytes, not the characters of the text. The
            // compressed size follows only if there is compression, so data starts at 2 + 2 + 4 +
            // 2 = 10 without compression and at 14 with it.
            put_le32(expected, static_cast<uint32_t>(encoded.size()));
            if (compressed)
                put_le32(expected, static_cast<uint32_t>(stored.size()));
            put_le16(expected, static_cast<uint16_t>(encoding));
            expected.insert(expected.end(), stored.begin(), stored.end());
            // The 4 extra bytes are the CRC. This stops the test before the slice below if the
            // block has the wrong length.
            ASSERT_EQ(bytes.size(), expected.size() + 4);
            EXPECT_EQ(slice(bytes, 0, expected.size()), expected);
            expect_block_crc(bytes, 0, bytes.size());
        }
}

TEST(GCodeBlockRead, RoundTripForEveryCompressionChecksumAndEncoding) {
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "G1 X" + std::to_string(i % 200) + ".5 Y" + std::to_string(i * 37 % 1000) + " E0.0" +
                std::to_string(i % 9) + "\n" + (i % 50 == 0 ? ";layer\n" : "");
    const std::string big = text;
    std::string big_without_comments;
    for (size_t pos = 0; pos < big.size();) {
        // Relies on every line ending in a line feed. Without one, find returns npos, adding 1
        // wraps to 0, and the loop would start again from the beginning for ever.
        const size_t next = big.find('\n', pos) + 1;
        if (big[pos] != ';')
            big_without_comments += big.substr(pos, next - pos);
        pos = next;
    }

    for (EGCodeEncodingType encoding : all_gcode_encodings)
        for (ECompressionType compression : all_compressions)
            for (EChecksumType checksum : all_checksums)
                for (const std::string* text : {&sample_text, &big}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "encoding " << static_cast<int>(encoding) << " " << name_of(compression)
                                 << " checksum " << static_cast<int>(checksum) << " size " << text->size());
                    TempFile file;
                    // The reader learns from the file header whether blocks carry a checksum, so
                    // it must name the same type the block is written with.
                    ASSERT_EQ(file_header_of(checksum).write(file.get()), EResult::Success);
                    binarize::GCodeBlock block;
                    block.encoding_type = static_cast<uint16_t>(encoding);
                    block.raw_data = *text;
                    ASSERT_EQ(block.write(file.get(), compression, checksum), EResult::Success);
                    // Remembers where the block ends. Reading has to stop exactly there, having
                    // consumed the checksum as well, or the next block's header would be read from
                    // the wrong place.
                    const long end = file.tell();

                    core::FileHeader header;
                    // The write left the position at the end of the file and nothing rewinds it
                    // here, so read_header has to go to the start itself. Tests that call
                    // BlockHeader::read directly rewind first.
                    ASSERT_EQ(core::read_header(file.get(), header, nullptr), EResult::Success);
                    core::BlockHeader block_header;
                    uint8_t buffer[2048];
                    ASSERT_EQ(core::read_next_block_header(file.get(), header, block_header, buffer, sizeof(buffer)),
                              EResult::Success);
                    binarize::GCodeBlock back;
                    ASSERT_EQ(back.read_data(file.get(), header, block_header), EResult::Success);
                    EXPECT_EQ(back.encoding_type, static_cast<uint16_t>(encoding));
                    const bool drops_comments = encoding == EGCodeEncodingType::MeatPack;
                    // The loop's text is a pointer that hides the string of the same name above,
                    // so comparing it with &big tells which sample is in use. Only MeatPack
                    // without comments loses lines; the other two encodings return the text whole.
                    const std::string& expected =
                        drops_comments ? (text == &big ? big_without_comments : sample_without_comments) : *text;
                    EXPECT_EQ(back.raw_data, expected);
                    EXPECT_EQ(file.tell(), end);
                }
}

// Running out of memory while packing is not a coding failure: it leaves as
// std::bad_alloc (which the conversions report as out of memory), never as
// DataCompressionError. The probe serves copies of the text but refuses the
// heatshrink match finder's buffer, which holds the text after a history of
// two windows.
TEST(GCodePack, OutOfMemoryInTheCoderIsBadAllocNotACompressionError) {
    for (ECompressionType compression : {ECompressionType::Heatshrink_11_4, ECompressionType::Heatshrink_12_4}) {
        SCOPED_TRACE(name_of(compression));
        binarize::GCodeBlock block;
        block.encoding_type = static_cast<uint16_t>(EGCodeEncodingType::none);
        // Stops at the first line that brings the text to 1 MiB or more. The text must be complete
        // before the probe is armed, because a growing string may ask for more than its final
        // size.
        for (int line = 0; block.raw_data.size() < (size_t{1} << 20); ++line)
            block.raw_data += "G1 X" + std::to_string(line % 200) + " Y" + std::to_string(line % 97) + " E0.5\n";
        binarize::detail::PackedBlock packed;
        // The cap lies between a copy of the text and the match finder's buffer. A window of 2^11
        // bytes makes that buffer at least 4096 bytes longer than the text, and one of 2^12 at
        // least 8192, both above the 1024 allowed here. The probe is declared last, so it is
        // disarmed before the block and the packed data are destroyed.
        AllocationProbe probe(block.raw_data.size() + 1024);
        EXPECT_THROW(static_cast<void>(block.pack(compression, EChecksumType::none, packed)), std::bad_alloc);
    }
}

// A data section decoded where it lies, inside a buffer with other bytes on
// both sides (as a block read whole with its parameters and checksum), gives
// what decoding a vector of just those bytes gives: the same text, and the
// same result for a section cut one byte short. Bytes past the section would
// change the outcome if they were read (a deflate stream must end exactly at
// the end of its input; heatshrink must give exactly the declared size).
TEST(GCodeBlockUnpack, InPlaceEqualsATakenOverCopyForEveryCompressionAndEncoding) {
    for (EGCodeEncodingType encoding : all_gcode_encodings)
        for (ECompressionType compression : all_compressions) {
            SCOPED_TRACE(::testing::Message()
                         << "encoding " << static_cast<int>(encoding) << " " << name_of(compression));
            const binarize::GCodeBlock block = sample_block(encoding);
            binarize::detail::PackedBlock packed;
            ASSERT_EQ(block.pack(compression, EChecksumType::none, packed), EResult::Success);
            // Seven bytes in front put the section at an odd offset, and the bytes behind give a
            // decoder that runs on something to read.
            const Bytes before(7, 0x5A);
            const Bytes after = hex({0x00, 0x80, 0xFF, 0xFF, 0xFB, 'G', '1', 0x0A, 0x11});
            const Bytes held = concat(concat(before, packed.stored), after);
            // With a cut of 1 the header still declares the full size, so header and data
            // disagree.
            for (size_t cut : {size_t{0}, size_t{1}}) {
                const size_t size = packed.stored.size() - cut;
                binarize::GCodeBlock copied;
                const EResult copied_result = copied.unpack(packed.header, packed.encoding,
                                                            Bytes(packed.stored.begin(), packed.stored.end() - cut));
                binarize::GCodeBlock in_place;
                const EResult in_place_result =
                    in_place.unpack(packed.header, packed.encoding, held.data() + before.size(), size);
                // For the cut section no particular result is demanded, only that both ways agree
                // on the result and on whatever text they leave. Success and the exact text are
                // required for the whole section.
                EXPECT_EQ(in_place_result, copied_result) << "cut " << cut;
                EXPECT_EQ(in_place.raw_data, copied.raw_data) << "cut " << cut;
                if (cut == 0) {
                    EXPECT_EQ(in_place_result, EResult::Success);
                    EXPECT_EQ(in_place.raw_data,
                              encoding == EGCodeEncodingType::MeatPack ? sample_without_comments : sample_text);
                }
            }
        }
}

TEST(GCodeText, ReusedBlockAfterBlockGivesEachBlockItsOwnText) {
    // One GCodeText takes blocks of every encoding and compression in turn,
    // large after small and small after large (its buffers grow, and are
    // reused when big enough), with failing blocks in between: each result
    // and text equals decoding the block into a fresh GCodeText.
    struct Stored {
        // Keeps what decode_gcode_text needs, with its own copy of the bytes, because the packed
        // block is gone after each round of the loop.
        core::BlockHeader header;
        uint16_t encoding;
        Bytes bytes;
    };
    std::vector<Stored> blocks;
    // The order matters: 400 lines after 1 make the buffers grow, while 0 and 3 after 400 would
    // show text left over from a larger block.
    const std::vector<size_t> line_counts = {1, 400, 0, 3, 1200, 2};
    for (size_t i = 0; i < line_counts.size(); ++i)
        for (EGCodeEncodingType encoding : all_gcode_encodings)
            for (ECompressionType compression : all_compressions) {
                binarize::GCodeBlock block;
                block.encoding_type = static_cast<uint16_t>(encoding);
                for (size_t line = 0; line < line_counts[i]; ++line)
                    block.raw_data += "G1 X" + std::to_string(line * 7 % 1000) + " Y" + std::to_string(i) +
                                      (line % 5 == 0 ? " ; c\n" : "\n");
                binarize::detail::PackedBlock packed;
                ASSERT_EQ(block.pack(compression, EChecksumType::none, packed), EResult::Success);
                blocks.push_back({packed.header, packed.encoding, packed.stored});
                // The second entry loses its first byte, while its header still declares the full
                // size. An empty section has no byte to lose, and begin() + 1 would then lie past
                // its end.
                if (!packed.stored.empty()) // the same block cut short: a failure in between
                    blocks.push_back(
                        {packed.header, packed.encoding, Bytes(packed.stored.begin() + 1, packed.stored.end())});
            }
    binarize::GCodeText reused;
    size_t failures = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Stored& b = blocks[i];
        binarize::GCodeText fresh;
        const EResult expected =
            binarize::decode_gcode_text(b.header, b.encoding, b.bytes.data(), b.bytes.size(), fresh);
        const EResult got = binarize::decode_gcode_text(b.header, b.encoding, b.bytes.data(), b.bytes.size(), reused);
        ASSERT_EQ(got, expected) << "block " << i;
        // The reused object is kept after a failure, so the next good block also shows that a
        // failed decoding leaves nothing behind that changes a later result.
        if (expected != EResult::Success) {
            ++failures;
            continue;
        }
        EXPECT_EQ(reused.text, fresh.text) << "block " << i;
        EXPECT_EQ(reused.in_stored, fresh.in_stored) << "block " << i;

        // Into a caller's buffer of exactly the room a MeatPack text needs
        // (on the heap, where a sanitizer sees a write past it), and of one
        // byte less, which the decoding must not use.
        const bool compressed = b.header.compression != static_cast<uint16_t>(ECompressionType::none);
        // The bound is computed from the number of MeatPack bytes. For a compressed block that is
        // the header's uncompressed size, since the stored bytes are still compressed; otherwise
        // it is the stored size.
        const size_t needed =
            meatpack::MeatPackDecoder::max_decoded_size(compressed ? b.header.uncompressed_size : b.bytes.size());
        for (const size_t room : {needed, needed - 1}) {
            std::unique_ptr<char[]> into(new char[room]);
            binarize::GCodeText placed;
            ASSERT_EQ(binarize::decode_gcode_text(b.header, b.encoding, b.bytes.data(), b.bytes.size(), placed,
                                                  into.get(), room),
                      EResult::Success)
                << "block " << i;
            EXPECT_EQ(placed.text, fresh.text) << "block " << i;
            const bool meatpack = b.encoding != static_cast<uint16_t>(EGCodeEncodingType::none);
            // Equal pointers mean the text was written into the caller's buffer. That has to
            // happen exactly when the block is MeatPack and the room suffices; with one byte less,
            // or with plain text, decoding still succeeds but the text lies elsewhere.
            EXPECT_EQ(placed.text.data() == into.get(), meatpack && room == needed)
                << "block " << i << " room " << room;
        }
    }
    // Without this the test could pass with no failing block among them, and reuse after a failure
    // would go untested.
    EXPECT_GT(failures, 0u); // the cut blocks did fail somewhere
}

TEST(GCodeBlockRead, AppendsToTextAlreadyHeld) {
    TempFile file;
    binarize::GCodeBlock block;
    block.raw_data = "M2\n";
    ASSERT_EQ(block.write(file.get(), ECompressionType::none, EChecksumType::none), EResult::Success);
    // The file holds only the block, with no file header, so reading starts at offset 0 and the
    // checksum type is handed over separately below.
    std::rewind(file.get());
    core::BlockHeader block_header;
    ASSERT_EQ(block_header.read(file.get()), EResult::Success);
    binarize::GCodeBlock back;
    // Text already in the block has to stay in front of what is read, so a caller who wants only
    // the new block's text must start with an empty one.
    back.raw_data = "M1\n";
    ASSERT_EQ(back.read_data(file.get(), file_header_of(EChecksumType::none), block_header), EResult::Success);
    EXPECT_EQ(back.raw_data, "M1\nM2\n");
}

TEST(GCodeBlockEmpty, WrittenWithZeroSizesAndReadBackForEveryCompression) {
    for (EGCodeEncodingType encoding : all_gcode_encodings)
        for (ECompressionType compression : all_compressions) {
            SCOPED_TRACE(::testing::Message()
                         << "encoding " << static_cast<int>(encoding) << " " << name_of(compression));
            TempFile file;
            ASSERT_EQ(file_header_of(EChecksumType::CRC32).write(file.get()), EResult::Success);
            binarize::GCodeBlock block;
            block.encoding_type = static_cast<uint16_t>(encoding);
            ASSERT_EQ(block.write(file.get(), compression, EChecksumType::CRC32), EResult::Success);
            const Bytes bytes = file.contents();
            // The header is type 2, compression 2 and uncompressed size 4, plus a compressed size
            // of 4 if there is compression: 8 or 12 bytes.
            const size_t header = compression != ECompressionType::none ? 12 : 8;
            // File header 10, block header, encoding 2 and CRC 4 make 24 or 28 bytes, leaving no
            // room for data. Encoding empty text as MeatPack would give start bytes, so a block
            // without text has to skip that step.
            ASSERT_EQ(bytes.size(), 10 + header + 2 + 4);
            // The block begins at offset 10 with its type, which puts the compression at 12, the
            // uncompressed size at 14 and the compressed size, if present, at 18.
            EXPECT_EQ(get_le16(bytes, 12), static_cast<uint16_t>(compression));
            EXPECT_EQ(get_le32(bytes, 14), 0u);
            if (header == 12) {
                EXPECT_EQ(get_le32(bytes, 18), 0u);
            }
            expect_block_crc(bytes, 10, bytes.size() - 10);

            core::FileHeader file_header;
            ASSERT_EQ(core::read_header(file.get(), file_header, nullptr), EResult::Success);
            core::BlockHeader block_header;
            uint8_t buffer[64];
            ASSERT_EQ(core::read_next_block_header(file.get(), file_header, block_header, buffer, sizeof(buffer)),
                      EResult::Success);
            binarize::GCodeBlock back;
            EXPECT_EQ(back.read_data(file.get(), file_header, block_header), EResult::Success);
            EXPECT_TRUE(back.raw_data.empty());
            // An empty block must still be read through to its end, CRC included, even though it
            // yields no text.
            EXPECT_EQ(file.tell(), static_cast<long>(bytes.size()));
        }
}

TEST(GCodeBlockEncoding, AboveMeatPackCommentsRejectedOnWriteAndRead) {
    binarize::GCodeBlock block;
    block.encoding_type = 3;
    block.raw_data = "G1\n";
    TempFile file;
    EXPECT_EQ(block.write(file.get(), ECompressionType::none, EChecksumType::CRC32), EResult::InvalidGCodeEncodingType);
    // The encoding is checked before anything is written, so a refused block leaves no partial
    // header in the file.
    EXPECT_TRUE(file.contents().empty());

    // Since write refuses this encoding, the block is put together by hand: type, compression 0,
    // data size 3, encoding 3, then the three bytes of text.
    Bytes stored;
    put_le16(stored, static_cast<uint16_t>(EBlockType::GCode));
    put_le16(stored, 0);
    put_le32(stored, 3);
    put_le16(stored, 3);
    const Bytes data = bytes_of("G1\n");
    stored.insert(stored.end(), data.begin(), data.end());
    file.set(stored);
    core::BlockHeader block_header;
    ASSERT_EQ(block_header.read(file.get()), EResult::Success);
    binarize::GCodeBlock back;
    EXPECT_EQ(back.read_data(file.get(), file_header_of(EChecksumType::none), block_header),
              EResult::InvalidGCodeEncodingType);
    // Eight bytes of header and two of encoding have been read: the refusal comes right after the
    // parameter, before any data.
    EXPECT_EQ(file.tell(), 10);
    EXPECT_TRUE(back.raw_data.empty());
}

TEST(GCodeBlockWrite, CompressionOutsideTheEnumerationWritesNothing) {
    binarize::GCodeBlock block;
    block.raw_data = "G1\n";
    TempFile file;
    EXPECT_EQ(block.write(file.get(), static_cast<ECompressionType>(9), EChecksumType::CRC32),
              EResult::InvalidCompressionType);
    // As with a wrong encoding, the compression is checked before the first byte goes out.
    EXPECT_TRUE(file.contents().empty());
}

// MeatPack cannot carry the byte 0xFF: packed, "M117 \xff\xffAB" would come
// back as "M117 \xffB", and FF FF FB in a comment would swallow the next
// line. Text holding 0xFF is stored unencoded, whatever encoding was asked
// for, and reads back unchanged; the block's parameter says none.
TEST(GCodeBlockWrite, TextHoldingByteFFIsStoredUnencoded) {
    // The first literal is split because a hexadecimal escape takes in every hex digit that
    // follows: "\xffAB" would be read as one escape. The last text has no final line feed, and
    // none may be added on the way back.
    const std::string texts[] = {
        "M117 \xff\xff"
        "AB\nG1 X1\n",
        ";comment \xff\xff\xfb\nG1 X1 Y2\n",
        "G1 X1\n\xff",
    };
    for (EGCodeEncodingType encoding : all_gcode_encodings)
        for (ECompressionType compression : all_compressions)
            for (const std::string& text : texts) {
                SCOPED_TRACE(::testing::Message() << "encoding " << static_cast<int>(encoding) << " "
                                                  << name_of(compression) << " text " << text.size());
                // Asks for the decision directly; the block read back below then shows that write
                // follows it.
                EXPECT_EQ(binarize::stored_gcode_encoding(text, encoding), EGCodeEncodingType::none);
                TempFile file;
                binarize::GCodeBlock block;
                block.encoding_type = static_cast<uint16_t>(encoding);
                block.raw_data = text;
                ASSERT_EQ(block.write(file.get(), compression, EChecksumType::CRC32), EResult::Success);

                std::rewind(file.get());
                core::BlockHeader block_header;
                ASSERT_EQ(block_header.read(file.get()), EResult::Success);
                binarize::GCodeBlock back;
                ASSERT_EQ(back.read_data(file.get(), file_header_of(EChecksumType::CRC32), block_header),
                          EResult::Success);
                // The encoding comes from the file and not from the request, so a reader does not
                // try to unpack plain text.
                EXPECT_EQ(back.encoding_type, static_cast<uint16_t>(EGCodeEncodingType::none));
                EXPECT_EQ(back.raw_data, text);
            }
}

TEST(EncodeGCode, MeatPackReportsALineItCannotCarry) {
    for (EGCodeEncodingType encoding : {EGCodeEncodingType::MeatPack, EGCodeEncodingType::MeatPackComments}) {
        Bytes out;
        // encode_gcode does not fall back to plain text by itself; it returns false, and choosing
        // another encoding beforehand is the task of stored_gcode_encoding. What the output holds
        // after a failure is not checked.
        EXPECT_FALSE(binarize::encode_gcode("G1 X1\nM117 \xff\xff\n", out, encoding));
    }
    Bytes out;
    EXPECT_TRUE(binarize::encode_gcode("M117 \xff\xff\n", out, EGCodeEncodingType::none));
}

TEST(GCodeBlockWrite, TextWithoutByteFFKeepsTheRequestedEncoding) {
    for (EGCodeEncodingType encoding : all_gcode_encodings) {
        // 0xFE, one below the byte that forces plain storage, changes nothing, and neither does
        // empty text: an empty block keeps the encoding asked for.
        EXPECT_EQ(binarize::stored_gcode_encoding("G1 X1 \xfe\n", encoding), encoding);
        EXPECT_EQ(binarize::stored_gcode_encoding("", encoding), encoding);
    }
}

} // namespace
} // namespace zantic::test

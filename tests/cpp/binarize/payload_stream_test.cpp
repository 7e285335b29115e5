// Streaming payload decoder: the whole-block decoders are its oracle, on a
// table of valid and corrupt data sections of every compression and
// encoding, fed in pieces of 1, 7, 4096 bytes and whole; pieces handed to the
// sink stay bounded; a sink of lengths only gets the text's length; a sink
// can stop the decode; the bytes fed must be the section's; a huge declared
// size allocates nothing large.
#include "binarize/payload_stream.hpp"

#include "binarize/gcode_block.hpp"
#include "compression/compression.hpp"
#include "fixtures.hpp"
#include "fuzz/whole_block.hpp"
#include "support/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zantic::test {
namespace {

using core::EBlockType;
using core::ECompressionType;
using core::EGCodeEncodingType;
using core::EResult;

using Decoded = fuzz::WholeBlockText;

// Decodes `stored` fed in pieces of `piece` bytes (0: whole); every piece the
// sink takes must be within the bound.
Decoded streamed(binarize::PayloadStream& stream, const core::BlockHeader& header, uint16_t encoding,
                 const Bytes& stored, size_t piece) {
    Decoded out;
    size_t largest = 0;
    auto sink = binarize::CallSink([&](const char* text, size_t size) {
        EXPECT_GT(size, 0u);
        largest = std::max(largest, size);
        out.text.append(text, size);
        return true;
    });
    out.result = stream.start(header, encoding);
    const size_t step = piece == 0 ? std::max<size_t>(stored.size(), 1) : piece;
    for (size_t at = 0; at < stored.size() && out.result == EResult::Success; at += step)
        out.result = stream.feed(stored.data() + at, std::min(step, stored.size() - at), sink);
    if (out.result == EResult::Success)
        out.result = stream.finish();
    EXPECT_LE(largest, binarize::PayloadStream::MAX_TEXT_PIECE);
    if (out.result != EResult::Success)
        out.text.clear();
    return out;
}

// G-code-like text of about `size` bytes: moves, comments, blank lines and
// blank-ish lines the line filter cares about.
std::string gcode_text(size_t size, uint64_t seed) {
    Rng rng(seed);
    std::string text;
    while (text.size() < size) {
        switch (rng.below(8)) {
        case 0:
            text += "; layer " + std::to_string(rng.below(1000)) + "\n";
            break;
        case 1:
            text += rng.below(2) == 0 ? "\n" : "  ;  \n";
            break;
        case 2:
            text += "M104 S" + std::to_string(rng.below(300)) + "\n";
            break;
        default:
            text += "G1 X" + std::to_string(rng.below(250)) + "." + std::to_string(rng.below(1000)) + " Y" +
                    std::to_string(rng.below(250)) + " E" + std::to_string(rng.below(100)) + ".5\n";
            break;
        }
    }
    return text;
}

Bytes random_bytes(size_t size, uint64_t seed) {
    Rng rng(seed);
    Bytes out(size);
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(rng.below(256));
    return out;
}

struct Section {
    std::string name;
    core::BlockHeader header;
    uint16_t encoding;
    Bytes stored;
};

// A block of `type` holding `payload` (already encoded) stored with
// `compression`, with sizes as the writer sets them.
Section section_of(std::string name, EBlockType type, ECompressionType compression, uint16_t encoding,
                   const Bytes& payload) {
    Section s{std::move(name), {}, encoding, payload};
    if (compression != ECompressionType::none && !payload.empty()) {
        EXPECT_TRUE(compression::compress_data(payload, s.stored, compression));
    }
    s.header = core::BlockHeader(static_cast<uint16_t>(type), static_cast<uint16_t>(compression),
                                 static_cast<uint32_t>(payload.size()),
                                 compression == ECompressionType::none ? 0 : static_cast<uint32_t>(s.stored.size()));
    return s;
}

Bytes encoded(const std::string& text, EGCodeEncodingType encoding) {
    Bytes out;
    EXPECT_TRUE(binarize::encode_gcode(text, out, encoding));
    return out;
}

// Valid sections of every compression and encoding (small, and larger than
// one expanded piece), then each corrupted in the ways a file can be: sizes
// off by one either way, a declared size far too large, a byte more or less
// in the stream, a flipped byte, nothing stored.
std::vector<Section> sections() {
    std::vector<Section> valid;
    const std::string small = gcode_text(3000, 1);
    const std::string large = gcode_text(200000, 2);
    for (ECompressionType compression : all_compressions) {
        const std::string c = name_of(compression);
        for (EGCodeEncodingType encoding : all_gcode_encodings) {
            const auto e = static_cast<uint16_t>(encoding);
            const std::string n = c + "/encoding " + std::to_string(e);
            valid.push_back(section_of(n + "/small", EBlockType::GCode, compression, e, encoded(small, encoding)));
            valid.push_back(section_of(n + "/large", EBlockType::GCode, compression, e, encoded(large, encoding)));
            // Any bytes at all as a MeatPack stream: signals, escapes, 0xFF.
            valid.push_back(
                section_of(n + "/random payload", EBlockType::GCode, compression, e, random_bytes(70000, 3 + e)));
            // Exactly one expanded piece: the largest section a single feed expands at once.
            valid.push_back(section_of(n + "/one expanded piece", EBlockType::GCode, compression, e,
                                       random_bytes(binarize::PayloadStream::EXPANDED_PIECE, 9 + e)));
        }
        valid.push_back(section_of(c + "/metadata", EBlockType::PrinterMetadata, compression, 0,
                                   bytes_of("printer_model=MK4\nnozzle_diameter=0.4\n")));
        valid.push_back(section_of(c + "/empty", EBlockType::GCode, compression, 1, {}));
    }

    std::vector<Section> all = valid;
    for (const Section& v : valid) {
        auto variant = [&](const char* what) {
            Section s = v;
            s.name += std::string("/") + what;
            all.push_back(s);
            return &all.back();
        };
        variant("bad encoding")->encoding = 3;
        if (v.header.compression == 0) {
            // Stored as is, the declared size is the stored size.
            Section* more = variant("byte more");
            more->stored.push_back('\n');
            more->header.uncompressed_size += 1;
            if (!v.stored.empty()) {
                Section* less = variant("byte less");
                less->stored.pop_back();
                less->header.uncompressed_size -= 1;
            }
            continue;
        }
        variant("declared one more")->header.uncompressed_size += 1;
        if (v.header.uncompressed_size > 0)
            variant("declared one less")->header.uncompressed_size -= 1;
        variant("declared 4 GiB")->header.uncompressed_size = 0xFFFFFFFF;
        variant("declared 0")->header.uncompressed_size = 0;
        Section* longer = variant("trailing byte");
        longer->stored.push_back(0);
        longer->header.compressed_size += 1;
        if (!v.stored.empty()) {
            Section* shorter = variant("last byte cut");
            shorter->stored.pop_back();
            shorter->header.compressed_size -= 1;
            Section* half = variant("half cut");
            half->stored.resize(v.stored.size() / 2);
            half->header.compressed_size = static_cast<uint32_t>(half->stored.size());
            variant("flipped byte")->stored[v.stored.size() / 3] ^= 0x5A;
        }
        Section* nothing = variant("nothing stored");
        nothing->stored.clear();
        nothing->header.compressed_size = 0;
    }
    return all;
}

TEST(PayloadStream, EqualsWholeBlockDecodingForEveryPieceSize) {
    binarize::PayloadStream stream; // one decoder for every block, as readers use it
    size_t failures = 0;
    for (const Section& s : sections()) {
        const Decoded expected = fuzz::whole_block_text(s.header, s.encoding, s.stored);
        failures += expected.result != EResult::Success;
        for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{0}}) {
            if (piece == 1 && s.stored.size() > 20000 && s.header.compression == 0)
                continue; // byte by byte adds nothing over 7 for plain bytes, and takes long
            const Decoded got = streamed(stream, s.header, s.encoding, s.stored, piece);
            EXPECT_EQ(got.result, expected.result) << s.name << ", pieces of " << piece;
            EXPECT_TRUE(got.text == expected.text) << s.name << ", pieces of " << piece << ": " << got.text.size()
                                                   << " bytes, whole block " << expected.text.size();
        }
    }
    // The table holds failing sections of every kind, not only valid ones.
    EXPECT_GT(failures, 100u);
}

// A sink that takes lengths only gets the same result and, in all, the
// length of the text; MeatPack text reaches it as null.
TEST(PayloadStream, ALengthOnlySinkGetsTheTextLength) {
    binarize::PayloadStream stream;
    for (const Section& s : sections()) {
        const Decoded expected = fuzz::whole_block_text(s.header, s.encoding, s.stored);
        for (size_t piece : {size_t{7}, size_t{4096}, size_t{0}}) {
            size_t length = 0;
            const bool meatpack = s.header.type == static_cast<uint16_t>(EBlockType::GCode) &&
                                  s.encoding != static_cast<uint16_t>(EGCodeEncodingType::none);
            auto sink = binarize::CallSink(
                [&](const char* text, size_t size) {
                    EXPECT_EQ(text == nullptr, meatpack) << s.name;
                    length += size;
                    return true;
                },
                false);
            EResult result = stream.start(s.header, s.encoding);
            const size_t step = piece == 0 ? std::max<size_t>(s.stored.size(), 1) : piece;
            for (size_t at = 0; at < s.stored.size() && result == EResult::Success; at += step)
                result = stream.feed(s.stored.data() + at, std::min(step, s.stored.size() - at), sink);
            if (result == EResult::Success)
                result = stream.finish();
            EXPECT_EQ(result, expected.result) << s.name << ", pieces of " << piece;
            if (result == EResult::Success) {
                EXPECT_EQ(length, expected.text.size()) << s.name << ", pieces of " << piece;
            }
        }
    }
}

TEST(PayloadStream, FailuresAreReportedWhereTheContractSays) {
    binarize::PayloadStream stream;
    auto ignore = binarize::CallSink([](const char*, size_t) { return true; });
    const Section text = section_of("t", EBlockType::GCode, ECompressionType::Deflate, 0, bytes_of("G1 X1\n"));

    // Encoding and a heatshrink size no stream could reach: at start.
    EXPECT_EQ(stream.start(text.header, 3), EResult::InvalidGCodeEncodingType);
    core::BlockHeader metadata = text.header;
    metadata.type = static_cast<uint16_t>(EBlockType::SlicerMetadata);
    EXPECT_EQ(stream.start(metadata, 1), EResult::InvalidMetadataEncodingType);
    Section heatshrink = section_of("h", EBlockType::GCode, ECompressionType::Heatshrink_12_4, 0, bytes_of("G1 X1\n"));
    heatshrink.header.uncompressed_size = 0xFFFFFFFF;
    EXPECT_EQ(stream.start(heatshrink.header, 0), EResult::DataUncompressionError);
    // The failure is final until the next start.
    EXPECT_EQ(stream.feed(heatshrink.stored.data(), heatshrink.stored.size(), ignore), EResult::DataUncompressionError);
    EXPECT_EQ(stream.finish(), EResult::DataUncompressionError);

    // Fewer bytes than the section holds: finish; more: the feed that brings them.
    ASSERT_EQ(stream.start(text.header, 0), EResult::Success);
    ASSERT_EQ(stream.feed(text.stored.data(), text.stored.size() - 1, ignore), EResult::Success);
    EXPECT_EQ(stream.finish(), EResult::ReadError);
    ASSERT_EQ(stream.start(text.header, 0), EResult::Success);
    Bytes more = text.stored;
    more.push_back(0);
    EXPECT_EQ(stream.feed(more.data(), more.size(), ignore), EResult::ReadError);
    EXPECT_EQ(stream.finish(), EResult::ReadError);

    // A block after a failed one decodes as if it came first.
    ASSERT_EQ(stream.start(text.header, 0), EResult::Success);
    std::string got;
    auto keep = binarize::CallSink([&](const char* t, size_t n) {
        got.append(t, n);
        return true;
    });
    ASSERT_EQ(stream.feed(text.stored.data(), text.stored.size(), keep), EResult::Success);
    EXPECT_EQ(stream.finish(), EResult::Success);
    EXPECT_EQ(got, "G1 X1\n");
}

TEST(PayloadStream, SinkStopsTheDecode) {
    for (ECompressionType compression : all_compressions) {
        const Section s = section_of("s", EBlockType::GCode, compression, 1,
                                     encoded(gcode_text(400000, 4), EGCodeEncodingType::MeatPack));
        binarize::PayloadStream stream;
        size_t calls = 0;
        auto first_only = binarize::CallSink([&](const char*, size_t) { return ++calls < 2; });
        ASSERT_EQ(stream.start(s.header, s.encoding), EResult::Success);
        EXPECT_EQ(stream.feed(s.stored.data(), s.stored.size(), first_only), EResult::Success) << name_of(compression);
        EXPECT_TRUE(stream.stopped());
        EXPECT_EQ(calls, 2u) << name_of(compression);
        EXPECT_EQ(stream.finish(), EResult::Success);
        EXPECT_LT(stream.expanded_size(), s.header.uncompressed_size) << name_of(compression);
    }
}

// One honest block that expands to 64 MiB from a few hundred KB, and one
// declaring 4 GiB: the decoder's largest allocation stays that of its pieces.
TEST(PayloadStream, MemoryIsBoundedWhateverTheDeclaredSize) {
    const Bytes zeros(size_t{64} << 20, '0');
    Section huge = section_of("huge", EBlockType::GCode, ECompressionType::Deflate, 0, zeros);
    Section declared = huge;
    declared.header.uncompressed_size = 0xFFFFFFFF;
    for (const Section* s : {&huge, &declared}) {
        uint64_t text = 0;
        auto count = binarize::CallSink([&](const char*, size_t n) {
            text += n;
            return true;
        });
        AllocationProbe probe(size_t{1} << 20);
        binarize::PayloadStream stream;
        ASSERT_EQ(stream.start(s->header, s->encoding), EResult::Success);
        for (size_t at = 0; at < s->stored.size(); at += 65536)
            ASSERT_EQ(stream.feed(s->stored.data() + at, std::min<size_t>(65536, s->stored.size() - at), count),
                      EResult::Success);
        EXPECT_EQ(stream.finish(), EResult::Success);
        EXPECT_EQ(text, zeros.size());
        EXPECT_LE(probe.largest(), binarize::PayloadStream::MAX_TEXT_PIECE);
    }
}

} // namespace
} // namespace zantic::test

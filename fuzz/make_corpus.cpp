// Writes the seed corpora of the fuzz targets into <corpus folder>/<target>/
// from one small ASCII G-code file in the slicer's conventions (made by
// tools/make_sample.py). The binary seeds are the library's own output for
// every combination of checksum, G-code encoding and compression, so each
// target starts from well-formed input of every shape and the fuzzer mutates
// from there. Every seed begins with the parameter bytes its target takes
// first (see the target's source).
//
//     fuzz_make_corpus SAMPLE.gcode CORPUS_FOLDER
#include "binarize/gcode_block.hpp"
#include "compression/compression.hpp"
#include "compression/heatshrink_block.hpp"
#include "convert/ascii_to_binary.hpp"
#include "fuzz/fuzz_input.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace zantic;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Set once by main before the first seed is written; write_seed reads it for each path.
fs::path corpus_root;

// Writes the parameters and then the payload with nothing between them, because FuzzInput takes
// parameters from the front and treats the rest as payload. A parameter list of the wrong length
// would therefore shift the payload. A seed of the same name is replaced; other files in the
// folder stay.
void write_seed(const std::string& target, const std::string& name, const Bytes& params, const Bytes& payload) {
    const fs::path folder = corpus_root / target;
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(params.data()), static_cast<std::streamsize>(params.size()));
    out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    // A failed open shows here too, since the writes on such a stream leave it in a failed state.
    FUZZ_CHECK(out.good());
}

Bytes to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The byte order must match FuzzInput::take_u32, least significant first: 300 becomes 44, 1, 0, 0.
Bytes u32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Holds the settings as raw bytes, so that loops can count through them; library_config casts them
// to the library's enumerations.
struct Config {
    uint8_t checksum;
    uint8_t encoding;
    uint8_t gcode_compression;
    uint8_t metadata_compression;

    binarize::BinarizerConfig library_config() const {
        binarize::BinarizerConfig config;
        const auto metadata = static_cast<core::ECompressionType>(metadata_compression);
        // The initialiser goes by position: the four metadata kinds share one compression and the
        // G-code comes last.
        config.compression = {metadata, metadata, metadata, metadata,
                              static_cast<core::ECompressionType>(gcode_compression)};
        config.gcode_encoding = static_cast<core::EGCodeEncodingType>(encoding);
        config.checksum = static_cast<core::EChecksumType>(checksum);
        return config;
    }
    // Spells out all four settings, for example c1e2g3m0, so no two configurations share a file
    // name within a target.
    std::string name() const {
        return "c" + std::to_string(checksum) + "e" + std::to_string(encoding) + "g" +
               std::to_string(gcode_compression) + "m" + std::to_string(metadata_compression);
    }
};

// Aborts unless the strict conversion succeeds, so the sample has to follow the conventions that
// conversion needs. bytes() closes the memory stream first, which brings its buffer and length up
// to date.
Bytes binarize_text(const std::string& text, const Config& config) {
    fuzz::MemoryInput in(text);
    fuzz::MemoryOutput out;
    FUZZ_CHECK(convert::from_ascii_to_binary(*in.file(), *out.file(), config.library_config()) ==
               core::EResult::Success);
    return out.bytes();
}

// The G-code lines of the sample (no comment sections), for the codec seeds.
std::string gcode_part(const std::string& text, size_t limit) {
    std::string out;
    size_t pos = 0;
    // The limit is tested before each line and lines stay whole, so the result can pass it by up
    // to 98 bytes.
    while (pos < text.size() && out.size() < limit) {
        size_t lf = text.find('\n', pos);
        // Makes lf the position just after the newline, or the end of the text for a last line
        // without one. Either way it lies beyond pos, so the loop advances.
        lf = lf == std::string::npos ? text.size() : lf + 1;
        const std::string line = text.substr(pos, lf - pos);
        // rfind with position 0 tests only for a prefix. The size includes the newline, so a line
        // of 98 characters plus newline is kept and a longer one is dropped. Short comment lines
        // with other beginnings stay in.
        if (line.rfind("; thumbnail", 0) != 0 && line.rfind("; iVBOR", 0) != 0 && line.size() < 100)
            out += line;
        pos = lf;
    }
    return out;
}

void binary_seeds(const std::string& text) {
    // 24 configurations; each of the four binary targets takes a different
    // half of them so that every target sees every encoding and compression
    // while the corpus stays small.
    std::vector<Config> configs;
    // Compression varies fastest, so i = 12 * checksum + 4 * encoding + compression. Even indexes
    // have G-code compression 0 or 2 with metadata 1 or 3, odd ones 1 or 3 with 2 or 0. Either
    // half thus meets all four types only because the metadata type is shifted by one; reordering
    // the loops or dropping the shift would break that.
    for (uint8_t checksum = 0; checksum < 2; ++checksum)
        for (uint8_t encoding = 0; encoding < 3; ++encoding)
            for (uint8_t compression = 0; compression < 4; ++compression)
                configs.push_back({checksum, encoding, compression, static_cast<uint8_t>((compression + 1) % 4)});
    for (size_t i = 0; i < configs.size(); ++i) {
        const Config& config = configs[i];
        const Bytes binary = binarize_text(text, config);
        const std::string name = config.name();
        if (i % 2 == 0)
            write_seed("validity", name, {1, static_cast<uint8_t>(i % 5), 0}, binary);
        // The third parameter wraps to a byte: i = 7 gives 259, stored as 3.
        if (i % 2 == 1)
            write_seed("block_walk", name, {0, 1, static_cast<uint8_t>(i * 37), static_cast<uint8_t>(i % 6)}, binary);
        if (i % 2 == 1)
            write_seed("block_read", name, {1}, binary);
        // Picks indexes 0, 6, 12 and 18. The leading 2 sets these apart from the text seeds of the
        // same target, which begin with 0 or 1 in analysis_seeds.
        if (i % 6 == 0)
            write_seed("analyse", "binary-" + name, {2}, binary);
        // The two conditions are independent over the even indexes, so all four pairs occur: i = 0
        // gives 0 and 255, 2 gives 1 and 0, 4 gives 0 and 0, 6 gives 1 and 255.
        if (i % 2 == 0)
            write_seed("binary_to_ascii", name,
                       {static_cast<uint8_t>(i % 4 != 0), static_cast<uint8_t>(i % 3 ? 0 : 255)}, binary);
    }
}

void ascii_seeds(const std::string& text) {
    // Parameters: five compressions, encoding, metadata encoding, checksum,
    // output capacity in units of 64 bytes (0 for unlimited).
    write_seed("ascii_to_binary", "defaults", {0, 0, 0, 1, 3, 2, 0, 1, 0}, to_bytes(text));
    write_seed("ascii_to_binary", "plain", {0, 0, 0, 0, 0, 0, 0, 0, 0}, to_bytes(text));
    write_seed("ascii_to_binary", "heatshrink", {2, 3, 2, 3, 2, 1, 0, 1, 0}, to_bytes(text));
    // Same settings as "defaults" except for the capacity: 40 * 64 = 2560 bytes here and 255 * 64
    // = 16320 in the next seed. Whether the output fits depends on the size of the sample, so a
    // much smaller or larger one can change what these two exercise.
    write_seed("ascii_to_binary", "device-fills-up", {0, 0, 0, 1, 3, 2, 0, 1, 40}, to_bytes(text));
    write_seed("ascii_to_binary", "device-has-room", {0, 0, 0, 1, 3, 2, 0, 1, 255}, to_bytes(text));
}

void writer_seeds(const std::string& gcode) {
    const Bytes metadata = to_bytes("printer_model=QK1\nnozzle_diameter=0.4\n");
    // The payload has two parts, the metadata lines and the G-code, with a single zero byte
    // between them.
    const Bytes payload = concat(concat(metadata, {0}), to_bytes(gcode));
    // Parameters: encoding, compression, checksum, block limit, piece size.
    write_seed("binarizer", "plain", {0, 0, 1, 15, 4}, payload);
    write_seed("binarizer", "meatpack-heatshrink", {2, 3, 1, 3, 40}, payload);
    write_seed("checksum", "gcode", {7, 1, 0, 0}, to_bytes(gcode));
}

void analysis_seeds(const std::string& text, const std::string& gcode) {
    write_seed("analyse", "text", {0, 63}, to_bytes(gcode));
    write_seed("analyse", "file", {1}, to_bytes(text));
    // Parameters: five compressions, encoding, checksum.
    write_seed("lenient_to_binary", "slicer-conventions", {0, 0, 0, 1, 3, 2, 1}, to_bytes(text));
    // The target reduces these seven bytes modulo 5 (five times), 4 and 3. All values here are in
    // the valid range, so the target demands that the conversion succeeds even for this bare
    // G-code.
    write_seed("lenient_to_binary", "no-conventions", {1, 1, 1, 1, 1, 1, 0}, to_bytes(gcode));
}

void codec_seeds(const std::string& gcode) {
    const Bytes plain = to_bytes(gcode);
    const Bytes small = to_bytes(gcode.substr(0, 300));
    for (uint8_t type = 1; type < 4; ++type) {
        Bytes stored;
        FUZZ_CHECK(compression::compress_data(plain, stored, static_cast<core::ECompressionType>(type)));
        const std::string name = "type" + std::to_string(type);
        write_seed("decompress", name, concat({static_cast<uint8_t>(type - 1)}, u32(plain.size())), stored);
        write_seed("compress_round_trip", name, {type}, small);
    }
    write_seed("compress_round_trip", "none", {0}, small);
    write_seed("compress_round_trip", "stream12", {4, 1, 7, 33}, small);

    // Payload decoding in memory: G-code (1) and metadata (0), each stored as
    // the conversion stores it by default.
    for (uint8_t type = 0; type < 4; ++type) {
        Bytes packed;
        binarize::encode_gcode(gcode, packed, core::EGCodeEncodingType::MeatPackComments);
        Bytes stored = packed;
        if (type != 0)
            FUZZ_CHECK(compression::compress_data(packed, stored, static_cast<core::ECompressionType>(type)));
        write_seed("buffer_blocks", "gcode" + std::to_string(type), concat({1, type, 2}, u32(packed.size())), stored);
    }
    {
        const Bytes ini = to_bytes("printer_model = MK4\nnozzle_diameter = 0.4\nfilament_type = PLA\n");
        Bytes stored;
        FUZZ_CHECK(compression::compress_data(ini, stored, core::ECompressionType::Deflate));
        write_seed("buffer_blocks", "metadata-deflate", concat({0, 1, 0}, u32(ini.size())), stored);
        write_seed("buffer_blocks", "metadata", concat({0, 0, 0}, u32(ini.size())), ini);
    }

    // Streaming decoder: window 12 (choice 8), lookahead 4 (choice 1).
    Bytes stream;
    FUZZ_CHECK(compression::heatshrink_compress_block(plain.data(), plain.size(), 12, stream));
    write_seed("decompress", "stream12", {3, 8, 1, 16, 31, 63}, stream);

    // The streaming payload decoder: G-code (1) of each encoding, compressed
    // by the target itself with its true size declared (0xFFFFFFFF), fed in
    // pieces of 7 bytes; and metadata (0) stored as is.
    for (uint8_t compression = 0; compression < 4; ++compression)
        for (uint8_t encoding = 0; encoding < 3; ++encoding) {
            Bytes packed;
            binarize::encode_gcode(gcode.substr(0, 1500), packed, static_cast<core::EGCodeEncodingType>(encoding));
            write_seed("payload_stream", "gcode-c" + std::to_string(compression) + "e" + std::to_string(encoding),
                       concat({1, compression, encoding, 1}, concat(u32(0xFFFFFFFF), {7, 0})), packed);
        }
    write_seed("payload_stream", "metadata", concat({0, 0, 0, 0}, concat(u32(0), {0, 0})),
               to_bytes("printer_model=MK4\nnozzle_diameter=0.4\n"));

    for (uint8_t encoding = 1; encoding < 3; ++encoding) {
        Bytes packed;
        binarize::encode_gcode(gcode, packed, static_cast<core::EGCodeEncodingType>(encoding));
        write_seed("meatpack_decode", "encoding" + std::to_string(encoding), {0}, packed);
    }
    for (uint8_t encoding = 0; encoding < 3; ++encoding)
        write_seed("meatpack_round_trip", "encoding" + std::to_string(encoding),
                   {encoding, static_cast<uint8_t>(encoding + 1), 1}, small);
}

} // namespace

// Exits with 2 for wrong usage and 1 for an unusable sample; a failed FUZZ_CHECK aborts, leaving
// the seeds written so far in place.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SAMPLE.gcode CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened also reads as empty text, so this one test covers both cases.
    if (text.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    // Has to come before the seed functions, which all write below this folder.
    corpus_root = argv[2];
    binary_seeds(text);
    ascii_seeds(text);
    codec_seeds(gcode_part(text, 4096));
    analysis_seeds(text, gcode_part(text, 4096));
    writer_seeds(gcode_part(text, 2048));
    return 0;
}

// MeatPack benchmark: the encoder and decoder on G-code split as the binarizer splits it.
//
// Usage: bench_meatpack FILE [repetitions, default 5] [encode|decode]
// The last argument times only that direction (for `perf stat`). The file's
// text is cut at line ends into blocks of at most 65536 bytes (the
// binarizer's G-code cache); each block is encoded with the flags of the
// default encoding (MeatPackComments: OmitWhitespace) the way the G-code
// block writer does, and decoded back. Figures are the best of the
// repetitions with the spread (worst / best - 1), in MB/s by wall time and
// by the thread's processor time (the steadier figure on a busy machine), and
// in time-stamp-counter cycles per text byte (encode) and per packed byte
// (decode, and the length-only pass of the whole-file check). The digest line covers every packed stream and decoded
// text, so two builds that print the same digest produced the same bytes.

#include "meatpack/meatpack_decoder.hpp"
#include "meatpack/meatpack_encoder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__) || defined(_M_X64)
#include <x86intrin.h>
#define ZANTIC_HAVE_TSC 1
#endif

namespace {

using zantic::meatpack::MeatPackDecoder;
using zantic::meatpack::MeatPackEncoder;

constexpr size_t BLOCK_SIZE = 65536; // the binarizer's G-code cache

// Whole text at once where the encoder offers it, line by line otherwise (an
// older revision built for comparison).
template <typename Encoder>
auto encode_lines(Encoder& e, std::string_view text, std::vector<uint8_t>& out, int)
    -> decltype(e.encode_text(text, out), void()) {
    e.encode_text(text, out);
}

template <typename Encoder> void encode_lines(Encoder& e, std::string_view text, std::vector<uint8_t>& out, long) {
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t lf = text.find('\n', pos);
        const size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
        e.encode_line(text.substr(pos, next - pos), out);
        pos = next;
    }
}

std::vector<std::string_view> split_blocks(std::string_view text) {
    std::vector<std::string_view> blocks;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = std::min(text.size(), pos + BLOCK_SIZE);
        if (end < text.size()) {
            const size_t lf = text.rfind('\n', end - 1);
            if (lf != std::string_view::npos && lf >= pos)
                end = lf + 1;
        }
        blocks.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return blocks;
}

struct Timing {
    double wall_best = 1e30, wall_worst = 0, cpu_best = 1e30, cpu_worst = 0;
    unsigned long long tsc_best = ~0ull;
};

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename Run> Timing time_runs(int repetitions, Run run) {
    Timing t;
    for (int i = 0; i < repetitions; ++i) {
        const auto wall0 = std::chrono::steady_clock::now();
        const double cpu0 = thread_seconds();
#if ZANTIC_HAVE_TSC
        const unsigned long long tsc0 = __rdtsc();
#endif
        run();
#if ZANTIC_HAVE_TSC
        t.tsc_best = std::min(t.tsc_best, __rdtsc() - tsc0);
#endif
        const double cpu = thread_seconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        t.wall_best = std::min(t.wall_best, wall);
        t.wall_worst = std::max(t.wall_worst, wall);
        t.cpu_best = std::min(t.cpu_best, cpu);
        t.cpu_worst = std::max(t.cpu_worst, cpu);
    }
    return t;
}

void report(const char* name, const Timing& t, size_t bytes, const char* per) {
    std::printf("  %-8s %8.1f MB/s wall (spread %4.1f %%)  %8.1f MB/s cpu (spread %4.1f %%)", name,
                static_cast<double>(bytes) / t.wall_best / 1e6, 100 * (t.wall_worst / t.wall_best - 1),
                static_cast<double>(bytes) / t.cpu_best / 1e6, 100 * (t.cpu_worst / t.cpu_best - 1));
#if ZANTIC_HAVE_TSC
    std::printf("  %5.2f tsc cycles per %s byte", static_cast<double>(t.tsc_best) / static_cast<double>(bytes), per);
#endif
    std::printf("\n");
}

uint64_t fnv1a(uint64_t h, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_meatpack FILE [repetitions] [encode|decode]\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const char* only = argc > 3 ? argv[3] : "";
    const std::vector<std::string_view> blocks = split_blocks(text);

    std::vector<std::vector<uint8_t>> packed(blocks.size());
    auto encode_all = [&] {
        for (size_t b = 0; b < blocks.size(); ++b) {
            packed[b].clear();
            MeatPackEncoder encoder(MeatPackEncoder::OmitWhitespace);
            encoder.initialize(packed[b]);
            encode_lines(encoder, blocks[b], packed[b], 0);
            encoder.finalize(packed[b]);
        }
    };
    std::string decoded;
    uint64_t decoded_digest = 0;
    size_t decoded_size = 0;
    auto decode_all = [&] {
        decoded_digest = 0xCBF29CE484222325ull;
        decoded_size = 0;
        for (const auto& p : packed) {
            decoded.clear();
            MeatPackDecoder::decode(p, decoded);
            decoded_size += decoded.size();
            decoded_digest = fnv1a(decoded_digest, decoded.data(), decoded.size());
        }
    };
    size_t counted = 0;
    auto length_all = [&] {
        counted = 0;
        for (const auto& p : packed) {
            MeatPackDecoder::State state;
            counted += MeatPackDecoder::piece_length(p.data(), p.size(), state);
        }
    };

    const bool timed_encode = std::strcmp(only, "decode") != 0;
    const bool timed_decode = std::strcmp(only, "encode") != 0;
    Timing encode_timing, decode_timing;
    if (timed_encode)
        encode_timing = time_runs(repetitions, encode_all);
    else
        encode_all();
    size_t packed_size = 0;
    uint64_t packed_digest = 0xCBF29CE484222325ull;
    for (const auto& p : packed) {
        packed_size += p.size();
        packed_digest = fnv1a(packed_digest, p.data(), p.size());
    }
    Timing length_timing;
    if (timed_decode) {
        decode_timing = time_runs(repetitions, decode_all);
        length_timing = time_runs(repetitions, length_all);
    } else {
        decode_all();
    }

    std::printf("%zu text bytes in %zu blocks, %zu packed bytes; best of %d\n", text.size(), blocks.size(), packed_size,
                repetitions);
    if (timed_encode)
        report("encode", encode_timing, text.size(), "text");
    if (timed_decode)
        report("decode", decode_timing, packed_size, "packed");
    if (timed_decode) {
        report("length", length_timing, packed_size, "packed");
        if (counted != decoded_size)
            std::printf("  the length pass counted %zu bytes, not the decoded %zu\n", counted, decoded_size);
    }
    std::printf("  digest packed %016llx decoded %016llx\n", static_cast<unsigned long long>(packed_digest),
                static_cast<unsigned long long>(decoded_digest));
    return 0;
}

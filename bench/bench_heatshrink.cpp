// Heatshrink block benchmark: the block coders on G-code split as the binarizer splits it.
//
// Usage: bench_heatshrink FILE [repetitions, default 5] [compress|decompress]
// The last argument times only that direction (for `perf stat`, whose
// cycle counts leave out time taken by other processes on a busy machine).
// The file's text is cut at line ends into blocks of at most 65536 bytes (the
// binarizer's G-code cache); each block is also MeatPack-encoded, as files
// with that encoding store it. For both windows (11/4, 12/4) and both inputs
// (plain text, MeatPack) every block is compressed and decompressed through
// compress_data/decompress_data, the path the binarizer takes. Figures are
// the best of the repetitions with the spread (worst / best - 1), in MB/s of
// uncompressed bytes by wall time and by the thread's processor time (which
// leaves out the time other processes hold the core, on a busy machine the
// steadier figure), and in time-stamp-counter cycles per uncompressed byte.
// The digest line covers every compressed stream, so two builds that print
// the same digest wrote the same bytes.

#include "compression/compression.hpp"
#include "meatpack/meatpack_encoder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

using zantic::core::ECompressionType;
using Bytes = std::vector<uint8_t>;

// The binarizer's G-code cache size: the most text one G-code block holds.
constexpr size_t BLOCK_TEXT = 65536;

std::vector<std::string> split_blocks(const std::string& text) {
    std::vector<std::string> blocks;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = std::min(text.size(), begin + BLOCK_TEXT);
        if (end < text.size()) {
            const size_t line_end = text.rfind('\n', end - 1);
            if (line_end != std::string::npos && line_end >= begin)
                end = line_end + 1;
        }
        blocks.push_back(text.substr(begin, end - begin));
        begin = end;
    }
    return blocks;
}

Bytes meatpack_encode(const std::string& text) {
    zantic::meatpack::MeatPackEncoder encoder(zantic::meatpack::MeatPackEncoder::OmitWhitespace);
    Bytes out;
    encoder.initialize(out);
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        end = end == std::string::npos ? text.size() : end + 1;
        encoder.encode_line(std::string_view(text).substr(begin, end - begin), out);
        begin = end;
    }
    encoder.finalize(out);
    return out;
}

struct Timing {
    double best_seconds{1e30};
    double worst_seconds{0};
    double best_cpu_seconds{1e30};
    double best_cycles{1e30};
};

double thread_cpu_seconds() {
#if defined(CLOCK_THREAD_CPUTIME_ID)
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
#else
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
#endif
}

template <typename Run> Timing time_runs(int repetitions, Run run) {
    Timing t;
    for (int i = 0; i < repetitions; ++i) {
#ifdef ZANTIC_HAVE_TSC
        const uint64_t c0 = __rdtsc();
#endif
        const double cpu_start = thread_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        t.best_cpu_seconds = std::min(t.best_cpu_seconds, thread_cpu_seconds() - cpu_start);
#ifdef ZANTIC_HAVE_TSC
        t.best_cycles = std::min(t.best_cycles, static_cast<double>(__rdtsc() - c0));
#endif
        t.best_seconds = std::min(t.best_seconds, took.count());
        t.worst_seconds = std::max(t.worst_seconds, took.count());
    }
    return t;
}

void fail(const char* what) {
    std::fprintf(stderr, "bench_heatshrink: %s\n", what);
    std::exit(1);
}

void report(const char* what, size_t bytes, const Timing& t) {
    std::printf("  %-12s %8.1f MB/s  spread %5.1f %%  %8.1f MB/s of processor time", what,
                static_cast<double>(bytes) / 1e6 / t.best_seconds, 100.0 * (t.worst_seconds / t.best_seconds - 1.0),
                static_cast<double>(bytes) / 1e6 / t.best_cpu_seconds);
#ifdef ZANTIC_HAVE_TSC
    std::printf("  %5.2f cycles/byte", t.best_cycles / static_cast<double>(bytes));
#endif
    std::printf("\n");
}

uint64_t fnv1a(uint64_t h, const Bytes& bytes) {
    for (uint8_t b : bytes)
        h = (h ^ b) * 0x100000001B3ull;
    return h;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        fail("usage: bench_heatshrink FILE [repetitions]");
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string only = argc > 3 ? argv[3] : "";
    const int compress_runs = only == "decompress" ? 1 : repetitions;
    const int decompress_runs = only == "compress" ? 1 : repetitions;
    std::ifstream in(argv[1], std::ios::binary);
    if (!in)
        fail("cannot open the input file");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::vector<Bytes> plain_blocks;
    std::vector<Bytes> packed_blocks;
    for (const std::string& block : split_blocks(text)) {
        plain_blocks.emplace_back(block.begin(), block.end());
        packed_blocks.push_back(meatpack_encode(block));
    }
    const std::pair<const char*, const std::vector<Bytes>*> inputs[] = {{"text", &plain_blocks},
                                                                        {"MeatPack", &packed_blocks}};
    const std::pair<const char*, ECompressionType> types[] = {{"11/4", ECompressionType::Heatshrink_11_4},
                                                              {"12/4", ECompressionType::Heatshrink_12_4}};

    std::printf("%zu bytes of text in %zu blocks; best of %d\n", text.size(), plain_blocks.size(), repetitions);
    uint64_t digest = 0xCBF29CE484222325ull;
    for (const auto& [input_name, blocks] : inputs) {
        size_t total = 0;
        for (const Bytes& b : *blocks)
            total += b.size();
        for (const auto& [type_name, type] : types) {
            std::vector<Bytes> streams(blocks->size());
            const Timing compress = time_runs(compress_runs, [&] {
                for (size_t i = 0; i < blocks->size(); ++i)
                    if (!zantic::compression::compress_data((*blocks)[i], streams[i], type))
                        fail("compress_data failed");
            });
            size_t stored = 0;
            for (const Bytes& s : streams) {
                stored += s.size();
                digest = fnv1a(digest, s);
            }
            Bytes back;
            const Timing decompress = time_runs(decompress_runs, [&] {
                for (size_t i = 0; i < blocks->size(); ++i)
                    if (!zantic::compression::decompress_data(streams[i], back, type, (*blocks)[i].size()))
                        fail("decompress_data failed");
            });
            for (size_t i = 0; i < blocks->size(); ++i)
                if (!zantic::compression::decompress_data(streams[i], back, type, (*blocks)[i].size()) ||
                    back != (*blocks)[i])
                    fail("round trip changed a block");
            std::printf("%s, heatshrink %s: %zu -> %zu bytes\n", input_name, type_name, total, stored);
            report("compress", total, compress);
            report("decompress", total, decompress);
        }
    }
    std::printf("digest of every stream %016llx\n", static_cast<unsigned long long>(digest));
    return 0;
}

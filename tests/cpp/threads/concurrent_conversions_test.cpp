// Conversions running at once on many threads, as the user layer runs them
// with the GIL released: each must give exactly the bytes it gives alone, and
// a cancellation, also one decided on another thread, stops only its own
// conversion. Built like every test program, and once more under
// ThreadSanitizer, which must find no race in the library.
#include "binarize/binarizer.hpp"
#include "convert/ascii_to_binary.hpp"
#include "convert/binary_to_ascii.hpp"
#include "support/temp_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zantic;
using test::TempFile;

std::string sample_text() {
    std::ifstream in(ZANTIC_SAMPLE_GCODE, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The sample with its first layer repeated until the text is about `size`
// bytes, so that a conversion reports progress several times.
std::string long_text(size_t size) {
    const std::string text = sample_text();
    const size_t first = text.find(";LAYER_CHANGE");
    const size_t second = text.find(";LAYER_CHANGE", first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return {};
    const std::string layer = text.substr(first, second - first);
    std::string out = text.substr(0, second);
    while (out.size() + text.size() < size)
        out += layer;
    return out + text.substr(second);
}

binarize::BinarizerConfig config_number(unsigned n) {
    binarize::BinarizerConfig config = binarize::conversion_config();
    config.gcode_encoding = static_cast<core::EGCodeEncodingType>(n % 3);
    config.compression.gcode = static_cast<core::ECompressionType>(n % 4);
    config.checksum = static_cast<core::EChecksumType>(n / 4 % 2);
    return config;
}

struct Converted {
    convert::ConversionOutcome to_binary;
    convert::ConversionOutcome to_ascii;
    test::Bytes binary;
    test::Bytes ascii;
};

Converted convert_both_ways(const std::string& text, const binarize::BinarizerConfig& config,
                            const convert::ConversionOptions& options) {
    Converted result;
    TempFile in(text);
    TempFile binary;
    result.to_binary = convert::from_ascii_to_binary(*in, *binary, config, options);
    result.binary = binary.contents();
    std::rewind(binary.get());
    TempFile ascii;
    result.to_ascii = convert::from_binary_to_ascii(*binary, *ascii, true, options);
    result.ascii = ascii.contents();
    return result;
}

constexpr unsigned CONFIGS = 8;
constexpr unsigned THREADS_PER_CONFIG = 3;

TEST(ConcurrentConversions, EachGivesTheBytesItGivesAlone) {
    const std::string text = sample_text();
    ASSERT_FALSE(text.empty());
    std::vector<Converted> alone;
    for (unsigned n = 0; n < CONFIGS; ++n) {
        alone.push_back(convert_both_ways(text, config_number(n), {}));
        ASSERT_TRUE(alone.back().to_binary.succeeded() && alone.back().to_ascii.succeeded()) << "config " << n;
    }

    std::vector<Converted> together(CONFIGS * THREADS_PER_CONFIG);
    std::atomic<unsigned> progress_calls{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < together.size(); ++i)
        threads.emplace_back([&, i] {
            convert::ConversionOptions options;
            // Some with worker threads of their own, some with a progress callback.
            options.threads = 1 + i % 3;
            if (i % 2)
                options.progress = [&](uint64_t, uint64_t) { return ++progress_calls, true; };
            together[i] = convert_both_ways(text, config_number(i % CONFIGS), options);
        });
    for (auto& thread : threads)
        thread.join();

    for (unsigned i = 0; i < together.size(); ++i) {
        const Converted& expected = alone[i % CONFIGS];
        EXPECT_TRUE(together[i].to_binary.succeeded()) << "conversion " << i;
        EXPECT_TRUE(together[i].to_ascii.succeeded()) << "conversion " << i;
        EXPECT_EQ(together[i].binary, expected.binary) << "conversion " << i;
        EXPECT_EQ(together[i].ascii, expected.ascii) << "conversion " << i;
    }
    EXPECT_GT(progress_calls.load(), 0u);
}

// One conversion is cancelled in the middle by a decision taken on another
// thread; conversions beside it finish unharmed.
TEST(ConcurrentConversions, CancelDecidedOnAnotherThreadStopsOnlyItsConversion) {
    const std::string text = long_text(3 << 20);
    ASSERT_GT(text.size(), 2 * convert::PROGRESS_STEP);
    // Stored as it is, so that the binary file is as long as the text and its
    // conversion back reports progress as often.
    const binarize::BinarizerConfig config = config_number(0);
    const Converted reference = convert_both_ways(text, config, {});
    ASSERT_TRUE(reference.to_binary.succeeded());

    for (const bool to_binary : {true, false}) {
        SCOPED_TRACE(to_binary ? "ASCII to binary" : "binary to ASCII");
        std::atomic<bool> first_report{false};
        std::atomic<bool> stop{false};
        convert::ConversionOptions cancelling;
        cancelling.threads = 2;
        // The first report goes on; the second waits for the main thread's
        // stop and then cancels, in the middle of the input.
        cancelling.progress = [&](uint64_t, uint64_t) {
            if (!first_report.exchange(true))
                return true;
            while (!stop)
                std::this_thread::yield();
            return false;
        };
        convert::ConversionOutcome cancelled;
        Converted beside;
        std::thread cancelled_thread([&] {
            TempFile in(to_binary ? text : std::string(reference.binary.begin(), reference.binary.end()));
            TempFile out;
            cancelled = to_binary ? convert::from_ascii_to_binary(*in, *out, config, cancelling)
                                  : convert::from_binary_to_ascii(*in, *out, true, cancelling);
        });
        std::thread beside_thread([&] { beside = convert_both_ways(text, config, {}); });
        while (!first_report)
            std::this_thread::yield();
        stop = true;
        cancelled_thread.join();
        beside_thread.join();

        EXPECT_TRUE(cancelled.cancelled);
        EXPECT_EQ(cancelled.result, core::EResult::WriteError);
        EXPECT_TRUE(beside.to_binary.succeeded() && beside.to_ascii.succeeded());
        EXPECT_EQ(beside.binary, reference.binary);
        EXPECT_EQ(beside.ascii, reference.ascii);
    }
}

} // namespace

// Fuzz target: the MeatPack decoder on any byte stream.
//
// Parameter: the length of a text prefix already in the output string.
// Payload: prefix, then the stream.
// Properties: decoding never fails or over-reads; it appends to the text
// without touching what was there, and what it appends does not depend on
// that text; each stream byte gives at most two characters and each
// character at most one restored space, so the text grows by at most four
// bytes per stream byte. Decoding into a caller's buffer of exactly
// max_decoded_size bytes gives the same text and writes nothing past it.
#include "fuzz/fuzz_input.hpp"
#include "meatpack/meatpack_decoder.hpp"

#include <memory>
#include <string>

namespace {

constexpr size_t MAX_GROWTH_PER_BYTE = 4;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zantic;
    fuzz::FuzzInput input(data, size);
    const size_t prefix_choice = input.take_byte() % 8;
    const size_t prefix_size = std::min(prefix_choice, input.rest_size());
    const std::string prefix(reinterpret_cast<const char*>(input.rest()), prefix_size);
    const uint8_t* stream = input.rest() + prefix_size;
    const size_t stream_size = input.rest_size() - prefix_size;

    std::string alone;
    meatpack::MeatPackDecoder::decode(stream, stream_size, alone);
    FUZZ_CHECK(alone.size() <= MAX_GROWTH_PER_BYTE * stream_size);

    std::string appended = prefix;
    meatpack::MeatPackDecoder::decode(stream, stream_size, appended);
    FUZZ_CHECK(appended.compare(0, prefix.size(), prefix) == 0);
    FUZZ_CHECK(appended.compare(prefix.size(), std::string::npos, alone) == 0);

    const size_t room = meatpack::MeatPackDecoder::max_decoded_size(stream_size);
    const std::unique_ptr<char[]> out(new char[room]);
    const size_t length = meatpack::MeatPackDecoder::decode_into(stream, stream_size, out.get());
    FUZZ_CHECK(length <= room && alone.compare(0, std::string::npos, out.get(), length) == 0);
    return 0;
}

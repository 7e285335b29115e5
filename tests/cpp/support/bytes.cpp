// zlib's CRC-32 for the byte builders: see bytes.hpp.
#include "bytes.hpp"

#include <zlib.h>

#include <stdexcept>

namespace zantic::test {

uint32_t zlib_crc(const Bytes& bytes) { return zlib_crc(bytes, 0, bytes.size()); }

uint32_t zlib_crc(const Bytes& bytes, size_t from, size_t count) {
    if (from > bytes.size() || count > bytes.size() - from)
        throw std::out_of_range("zlib_crc: range outside the bytes");
    return static_cast<uint32_t>(crc32(0L, bytes.data() + from, static_cast<uInt>(count)));
}

} // namespace zantic::test

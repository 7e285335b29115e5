// The per-block CRC-32 accumulator. The running value is kept as the four
// little-endian bytes the file stores, so appending is one crc32_update
// (core/crc32.hpp) between a load and a store of those bytes.
#include "core/checksum.hpp"

#include "core/byte_order.hpp"
#include "core/crc32.hpp"
#include "core/headers.hpp"

namespace zantic::core {

Checksum::Checksum(EChecksumType type) : type(type), size(checksum_size(type)) {}

void Checksum::append(const void* data, size_t data_size) {
    if (data == nullptr || data_size == 0 || type != EChecksumType::CRC32)
        return;
    store_le32(checksum.data(), crc32_update(load_le32(checksum.data()), data, data_size));
}

void Checksum::append(const std::vector<uint8_t>& data) {
    if (!data.empty())
        append(data.data(), data.size());
}

EResult Checksum::read(FILE* file) {
    if (size == 0)
        return EResult::Success;
    return read_from_file(file, checksum.data(), size) ? EResult::Success : EResult::ReadError;
}

EResult Checksum::write(FILE* file) const {
    if (size == 0)
        return EResult::Success;
    return write_to_file(file, checksum.data(), size) ? EResult::Success : EResult::WriteError;
}

bool Checksum::matches(const Checksum& other) const { return checksum == other.checksum; }

} // namespace zantic::core

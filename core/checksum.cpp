// CRC-32 (reflected polynomial 0xEDB88320, preset and final complement) of a
// block, kept as four little-endian bytes.
//
// The plain rule is bitwise: XOR each byte into the low bits of the register,
// then eight times shift right and XOR the polynomial when a 1 fell out. The
// code below computes the same value by slicing-by-8: TABLES[0][b] is the
// register after those eight steps starting from b alone, and TABLES[k][b] is
// TABLES[0] applied k more times to a zero byte, so eight input bytes combine
// in one step. The tests keep the bitwise rule as the oracle.
#include "core/checksum.hpp"

#include "core/headers.hpp"

namespace zantic::core {

namespace {

constexpr uint32_t POLYNOMIAL = 0xEDB88320u;

struct CrcTables {
    uint32_t entry[8][256];
};

constexpr CrcTables make_tables() {
    CrcTables tables{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t reg = byte;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg >> 1) ^ ((reg & 1u) ? POLYNOMIAL : 0u);
        tables.entry[0][byte] = reg;
    }
    for (int slice = 1; slice < 8; ++slice)
        for (uint32_t byte = 0; byte < 256; ++byte) {
            const uint32_t prev = tables.entry[slice - 1][byte];
            tables.entry[slice][byte] = (prev >> 8) ^ tables.entry[0][prev & 0xFFu];
        }
    return tables;
}

constexpr CrcTables TABLES = make_tables();

uint32_t load_le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void store_le32(uint8_t* bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

// Advances the (uncomplemented) CRC register over `size` bytes.
uint32_t crc32_update(uint32_t reg, const uint8_t* data, size_t size) {
    const auto& t = TABLES.entry;
    while (size >= 8) {
        const uint32_t lo = load_le32(data) ^ reg;
        const uint32_t hi = load_le32(data + 4);
        reg = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^ t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
        data += 8;
        size -= 8;
    }
    while (size-- > 0)
        reg = (reg >> 8) ^ t[0][(reg ^ *data++) & 0xFFu];
    return reg;
}

} // namespace

Checksum::Checksum(EChecksumType type) : type(type), size(checksum_size(type)) {}

void Checksum::append(const void* data, size_t data_size) {
    if (data == nullptr || data_size == 0 || type != EChecksumType::CRC32)
        return;
    const uint32_t reg = ~load_le32(checksum.data());
    store_le32(checksum.data(), ~crc32_update(reg, static_cast<const uint8_t*>(data), data_size));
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

// CRC-32: the portable slicing-by-8 kernel and the choice of kernel.
//
// The plain rule is bitwise: XOR each byte into the low 8 bits of the
// register, then eight times shift right and XOR the polynomial 0xEDB88320
// when a 1 fell out. The register starts as the complement of the CRC so far
// and is complemented again at the end.
//
// Slicing-by-8 computes the same register eight bytes at a time.
// TABLE[0][b] is the register after the eight steps of one byte starting
// from b alone, and TABLE[k][b] is TABLE[0][b] followed by k zero bytes.
// Because the steps are linear over XOR, the register after eight bytes is
// the XOR of eight lookups, one per byte (the first four XORed with the
// register). The tail of fewer than eight bytes takes one byte at a time.
//
// The kernel is chosen on the first call and kept in a function-local static
// (initialised once, safely across threads). Every kernel gives the same
// values; the tests hold each to the bitwise rule.
#include "core/crc32.hpp"

#include "core/byte_order.hpp"
#include "core/crc32_kernels.hpp"
#include "core/portable_switch.hpp"

namespace zantic::core {

namespace detail {

namespace {

constexpr int SLICES = 8; // bytes combined per step of the portable kernel

struct CrcTables {
    uint32_t entry[SLICES][256];
};

constexpr CrcTables make_tables() {
    CrcTables tables{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t reg = byte;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg >> 1) ^ ((reg & 1u) ? CRC32_POLYNOMIAL : 0u);
        tables.entry[0][byte] = reg;
    }
    for (int slice = 1; slice < SLICES; ++slice)
        for (uint32_t byte = 0; byte < 256; ++byte) {
            const uint32_t prev = tables.entry[slice - 1][byte];
            tables.entry[slice][byte] = (prev >> 8) ^ tables.entry[0][prev & 0xFFu];
        }
    return tables;
}

constexpr CrcTables TABLES = make_tables();

} // namespace

uint32_t crc32_register_portable(uint32_t reg, const uint8_t* data, size_t size) {
    const auto& t = TABLES.entry;
    while (size >= SLICES) {
        const uint32_t lo = load_le32(data) ^ reg;
        const uint32_t hi = load_le32(data + 4);
        reg = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^ t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
        data += SLICES;
        size -= SLICES;
    }
    while (size-- > 0)
        reg = (reg >> 8) ^ t[0][(reg ^ *data++) & 0xFFu];
    return reg;
}

} // namespace detail

namespace {

using Kernel = uint32_t (*)(uint32_t, const uint8_t*, size_t);

Crc32Kernel choose_kernel() {
#if ZANTIC_CRC32_CARRYLESS
    if (!core::portable_forced() && detail::cpu_has_carryless_multiply())
        return Crc32Kernel::CarrylessMultiply;
#else
#endif
    return Crc32Kernel::Portable;
}

Kernel kernel_of(Crc32Kernel kernel) {
#if ZANTIC_CRC32_CARRYLESS
    if (kernel == Crc32Kernel::CarrylessMultiply && detail::cpu_has_carryless_multiply())
        return detail::crc32_register_carryless;
#else
    (void)kernel;
#endif
    return detail::crc32_register_portable;
}

} // namespace

bool crc32_kernel_available(Crc32Kernel kernel) {
    switch (kernel) {
    case Crc32Kernel::Portable:
        return true;
    case Crc32Kernel::CarrylessMultiply:
#if ZANTIC_CRC32_CARRYLESS
        return detail::cpu_has_carryless_multiply();
#else
        return false;
#endif
    }
    return false;
}

Crc32Kernel crc32_selected_kernel() {
    static const Crc32Kernel selected = choose_kernel();
    return selected;
}

uint32_t crc32_update_with(Crc32Kernel kernel, uint32_t crc, const void* data, size_t size) {
    if (size == 0)
        return crc;
    return ~kernel_of(kernel)(~crc, static_cast<const uint8_t*>(data), size);
}

uint32_t crc32_update(uint32_t crc, const void* data, size_t size) {
    static const Kernel kernel = kernel_of(crc32_selected_kernel());
    if (size == 0)
        return crc;
    return ~kernel(~crc, static_cast<const uint8_t*>(data), size);
}

} // namespace zantic::core

// Walking a binary file block by block. Every seek target is a block's
// recorded position plus its 32-bit sizes; it is computed in 64 bits and a
// target outside the range of `long` is a failed seek, so a corrupt size can
// never wrap a target backwards and every walk moves strictly forward.
#include "core/navigation.hpp"

#include "core/block_rules.hpp"
#include "core/checksum.hpp"

#include <climits>

namespace zantic::core {

namespace {

// `base + extra` as a file offset; false when it is negative or beyond LONG_MAX.
bool offset_after(long base, uint64_t extra, long& target) {
    if (base < 0)
        return false;
    const uint64_t sum = static_cast<uint64_t>(base) + extra;
    if (sum < extra || sum > static_cast<uint64_t>(LONG_MAX))
        return false;
    target = static_cast<long>(sum);
    return true;
}

// Seek from the start of the file, judged by the seek call's own result.
bool seek_to(FILE* file, long base, uint64_t extra) {
    long target = 0;
    return offset_after(base, extra, target) && fseek(file, target, SEEK_SET) == 0;
}

// A block skip. Besides the seek's own result, a stream whose error indicator
// is set afterwards (also from an earlier failure) fails the skip.
EResult skip_to(FILE* file, long base, uint64_t extra) {
    if (!seek_to(file, base, extra) || ferror(file) != 0)
        return EResult::ReadError;
    return EResult::Success;
}

bool has_buffer(const uint8_t* buffer, size_t buffer_size) { return buffer != nullptr && buffer_size > 0; }

// Verifies the block whose header was just read and returns to its parameters.
EResult verify_and_return(FILE* file, const FileHeader& file_header, const BlockHeader& block_header,
                          uint8_t* cs_buffer, size_t cs_buffer_size) {
    const EResult result = verify_block_checksum(file, file_header, block_header, cs_buffer, cs_buffer_size);
    if (!seek_to(file, block_header.position, block_header.get_size()))
        return EResult::ReadError;
    return result;
}

// The block-order walk of is_valid_binary_gcode, from offset 0; the caller
// restores the position.
EResult check_contents_of(FILE* file, uint8_t* cs_buffer, size_t cs_buffer_size) {
    if (fseek(file, 0, SEEK_END) != 0)
        return EResult::ReadError;
    const long file_size = ftell(file);
    if (file_size < 0)
        return EResult::ReadError;
    rewind(file);

    FileHeader file_header;
    EResult result = file_header.read(file, nullptr);
    if (result != EResult::Success)
        return result;

    BlockHeader block_header;
    BlockOrder order;
    // Each skip lands at least one whole header further on, so the loop ends:
    // either exactly at the end of the file, or at a header read that fails.
    for (;;) {
        if ((result = read_next_block_header(file, file_header, block_header, cs_buffer, cs_buffer_size)) !=
            EResult::Success)
            return result;
        if ((result = order.feed(block_header.type)) != EResult::Success)
            return result;
        if ((result = skip_block(file, file_header, block_header)) != EResult::Success)
            return result;
        const long offset = ftell(file);
        if (offset < 0)
            return EResult::ReadError;
        if (offset == file_size)
            return order.finish();
    }
}

EResult check_file(FILE* file, bool check_contents, uint8_t* cs_buffer, size_t cs_buffer_size) {
    rewind(file);
    uint32_t magic = 0;
    if (!read_le32(file, magic))
        return EResult::ReadError;
    if (magic != MAGIC)
        return EResult::InvalidMagicNumber;
    if (!check_contents)
        return EResult::Success;
    return check_contents_of(file, cs_buffer, cs_buffer_size);
}

} // namespace

EResult read_header(FILE* file, FileHeader& header, const uint32_t* max_version) {
    rewind(file);
    return header.read(file, max_version);
}

EResult read_next_block_header(FILE* file, const FileHeader& file_header, BlockHeader& block_header, uint8_t* cs_buffer,
                               size_t cs_buffer_size) {
    const EResult result = block_header.read(file);
    if (result != EResult::Success || !has_buffer(cs_buffer, cs_buffer_size))
        return result;
    return verify_and_return(file, file_header, block_header, cs_buffer, cs_buffer_size);
}

EResult read_next_block_header(FILE* file, const FileHeader& file_header, BlockHeader& block_header, EBlockType type,
                               uint8_t* cs_buffer, size_t cs_buffer_size) {
    const long start = ftell(file);
    if (start < 0)
        return EResult::ReadError;
    for (;;) {
        const EResult result = block_header.read(file);
        if (result != EResult::Success) {
            if (feof(file) == 0)
                return result;
            return fseek(file, start, SEEK_SET) == 0 ? EResult::BlockNotFound : EResult::ReadError;
        }
        if (is_type(block_header, type)) {
            if (!has_buffer(cs_buffer, cs_buffer_size))
                return EResult::Success;
            return verify_and_return(file, file_header, block_header, cs_buffer, cs_buffer_size);
        }
        const EResult skipped = skip_block(file, file_header, block_header);
        if (skipped != EResult::Success)
            return skipped;
    }
}

EResult verify_block_checksum(FILE* file, const FileHeader& file_header, const BlockHeader& block_header,
                              uint8_t* buffer, size_t buffer_size) {
    if (!has_buffer(buffer, buffer_size))
        return EResult::InvalidBuffer;
    const auto checksum_type = static_cast<EChecksumType>(file_header.checksum_type);
    if (checksum_type == EChecksumType::none)
        return EResult::Success;
    if (!seek_to(file, block_header.position, block_header.get_size()))
        return EResult::ReadError;

    Checksum computed(checksum_type);
    append_header_bytes(computed, block_header);

    uint64_t remaining = block_payload_size(block_header);
    while (remaining > 0) {
        const size_t piece = remaining < buffer_size ? static_cast<size_t>(remaining) : buffer_size;
        if (!read_from_file(file, buffer, piece))
            return EResult::ReadError;
        computed.append(buffer, piece);
        remaining -= piece;
    }

    Checksum stored(checksum_type);
    if (stored.read(file) != EResult::Success)
        return EResult::ReadError;
    return computed.matches(stored) ? EResult::Success : EResult::InvalidChecksum;
}

EResult skip_block_content(FILE* file, const FileHeader& file_header, const BlockHeader& block_header) {
    return skip_to(file, ftell(file), block_content_size(file_header, block_header));
}

EResult skip_block(FILE* file, const FileHeader& file_header, const BlockHeader& block_header) {
    return skip_to(file, block_header.position,
                   block_header.get_size() + block_content_size(file_header, block_header));
}

EResult is_valid_binary_gcode(FILE* file, bool check_contents, uint8_t* cs_buffer, size_t cs_buffer_size) {
    const long entry = ftell(file);
    if (entry < 0)
        return EResult::ReadError;
    const EResult result = check_file(file, check_contents, cs_buffer, cs_buffer_size);
    if (fseek(file, entry, SEEK_SET) != 0)
        return result == EResult::Success ? EResult::ReadError : result;
    return result;
}

} // namespace zantic::core

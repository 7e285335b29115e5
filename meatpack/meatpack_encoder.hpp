// MeatPack encoder: cleans G-code lines and packs them into 4-bit codes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zantic::binarize {

class MeatPackEncoder {
public:
    enum Flags : uint8_t {
        OmitWhitespace = 1,
        RemoveComments = 2,
    };

    explicit MeatPackEncoder(uint8_t flags);

    // Builds the lookup tables when needed, then appends the EnablePacking
    // signal and, with OmitWhitespace, the EnableNoSpaces signal.
    void initialize(std::vector<uint8_t>& out);

    // Appends the packed form of one line (normally ending with its LF).
    void encode_line(std::string_view line, std::vector<uint8_t>& out);

    // With RemoveComments appends the ResetAll signal; otherwise nothing.
    void finalize(std::vector<uint8_t>& out);

private:
    uint8_t flags;
    bool packing_active{false};
};

} // namespace zantic::binarize

// MeatPack decoder: unpacks a MeatPack stream and restores G-line spaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zantic::meatpack {

class MeatPackDecoder {
public:
    // Appends the decoded text of `payload` to `text`. Never fails: bytes that
    // break the format decode to whatever the rules produce. A space is put
    // back in front of each parameter letter of a line that starts with 'G',
    // and repeated line ends collapse to one; both look only at the text this
    // call produces. An empty payload appends nothing. Output grows with the
    // text actually produced (about two to four times the payload).
    static void decode(const uint8_t* payload, size_t size, std::string& text);
    static void decode(const std::vector<uint8_t>& payload, std::string& text);

    // Most bytes decode_into writes for a payload of `size` bytes (about four
    // times the payload; the text itself is usually about twice).
    static size_t max_decoded_size(size_t size);

    // Writes the decoded text of `payload` from `out`, which must have room
    // for max_decoded_size(size) bytes, and returns its length: the text
    // decode would append, in a buffer the caller need not fill first.
    static size_t decode_into(const uint8_t* payload, size_t size, char* out);

    // Where a payload fed in pieces stands between two of them: the signal
    // and packing state and the writer state of the text tidying.
    // Default-constructed, it is the start of a payload.
    struct State {
        bool command_pending{false};
        bool single_ff{false};
        bool no_spaces{false};
        bool packing{false};
        uint8_t writer_state{0};
        unsigned whole_pending{0};
        int16_t deferred{-1}; // a character waiting for its whole byte; -1: none
    };

    // decode_into for one piece of a payload, `state` being where the pieces
    // before it left the payload (updated to where this one leaves it). The
    // texts of the pieces, one after the other, are the text of the whole
    // payload for any split; what the last piece holds back (see decode) is
    // dropped by simply stopping. `out` needs max_decoded_size(size) bytes.
    static size_t decode_piece_into(const uint8_t* piece, size_t size, char* out, State& state);

    // The length decode_piece_into gives for the piece, with `state` left
    // as it leaves it, without writing the text (meatpack_length.cpp).
    static size_t piece_length(const uint8_t* piece, size_t size, State& state);
};

} // namespace zantic::meatpack

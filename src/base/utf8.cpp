/*
 * Decodes one code point at a time and validates a text by decoding it from end to end. The lead
 * byte sets the length, and the decoder then checks the remaining bytes and the resulting value.
 */
#include "base/utf8.hpp"

namespace qm {

// `at` must be below bytes.size(), since the lead byte is read unchecked.
DecodedCodePoint decode_utf8_at(std::string_view bytes, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = utf8_sequence_length(lead);
    char32_t value;
    char32_t minimum;
    if (length == 2) {
        value = lead & 0x1F, minimum = 0x80;
    } else if (length == 3) {
        value = lead & 0x0F, minimum = 0x800;
    } else if (length == 4) {
        value = lead & 0x07, minimum = 0x10000;
    } else {
        // A length of 1 for a byte from 0x80 up means a stray continuation byte or an impossible
        // lead.
        return {};
    }
    if (bytes.size() - at < length)
        return {};
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80)
            return {};
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    // The minimum refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return {};
    return {value, length};
}

std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 1;
}

bool valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        auto decoded = decode_utf8_at(bytes, at);
        if (decoded.length == 0)
            return false;
        at += decoded.length;
    }
    return true;
}

} // namespace qm

#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// The one rule for every text we take from outside (the settings file, Tor's
// output).

#include <cstddef>
#include <string_view>

namespace qm {

// One code point decoded at `at`; length 0 when the bytes there are not
// well-formed UTF-8.
struct DecodedCodePoint {
    char32_t code_point = 0;
    std::size_t length = 0;
};

DecodedCodePoint decode_utf8_at(std::string_view bytes, std::size_t at);

// How many bytes the sequence that starts with `lead` announces: 2 to 4 for
// a lead byte of a multi-byte form, 1 for any other byte.
std::size_t utf8_sequence_length(unsigned char lead);

bool valid_utf8(std::string_view bytes);

} // namespace qm

// UTF-8 decoding shared by the text writers (log quoting, JSON).
#pragma once

#include <cstddef>
#include <string_view>

struct Utf8Rune {
    char32_t rune;
    std::size_t length;  // 0: the byte at the position starts no valid sequence
};

// Decodes the sequence at text[i]; overlong forms, surrogates and values past U+10FFFF are
// invalid.
Utf8Rune decodeUtf8(std::string_view text, std::size_t i);

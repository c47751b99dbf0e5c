// Character classes of Unicode text, for the checks the command line makes without a regex library.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk {

bool isUnicodeLetter(char32_t c);  // \p{L}
bool isUnicodeDecimal(char32_t c); // \p{Nd}
bool isUnicodeNumber(char32_t c);  // \p{N}

// Decodes the UTF-8 character at pos into out and moves pos past it. A byte that does not start
// a well-formed character is stepped over alone and false returned.
bool nextCodePoint(std::string_view s, size_t& pos, char32_t& out);

} // namespace vesk

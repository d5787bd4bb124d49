#pragma once
// Code points of UTF-8 text, for rules that count characters rather than bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qva::files {

// Marks a byte that is not part of well-formed UTF-8 (overlong forms, surrogates and values past
// U+10FFFF included): decodeUTF8 gives it for each such byte.
inline constexpr char32_t invalidByte = 0xFFFD;

// The code points of text; every ill-formed byte becomes invalidByte.
std::u32string decodeUTF8(std::string_view text);
std::string encodeUTF8(std::u32string_view text);
// The simple Unicode lower-case mapping of one code point (itself when it has none).
char32_t lowerCodePoint(char32_t c);
// text lower-cased character by character, as UTF-8.
std::string lowerUTF8(std::string_view text);
// White space as Unicode defines it (White_Space): the ASCII blanks and controls, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isUnicodeSpace(char32_t c);

}  // namespace qva::files

#pragma once
// UTF-8 checks and repairs, and the UTF-16 conversions, in plain code: for text that arrives from viewers
// and files and must be well-formed before it is logged, sent as JSON or handed to Windows.

#include <string>
#include <string_view>

namespace qva {
// True when text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view text);
// The text with every ill-formed byte sequence replaced by U+FFFD.
std::string toValidUTF8(std::string_view text);
// UTF-8 to UTF-16; ill-formed bytes become U+FFFD.
std::u16string toUTF16(std::string_view utf8);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string fromUTF16(std::u16string_view utf16);
}  // namespace qva

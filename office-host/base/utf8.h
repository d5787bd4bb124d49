#pragma once
#include <string>
#include <string_view>

namespace qva {
// True when text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view text);
// The text with every ill-formed byte sequence replaced by U+FFFD.
std::string toValidUTF8(std::string_view text);
}  // namespace qva

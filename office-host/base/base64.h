#pragma once
// Standard Base64: the alphabet with '+' and '/', '=' padding, no line breaks written.

#include <string>
#include <string_view>

#include "base/errors.h"

namespace qva {

std::string base64Encode(std::string_view bytes);
// Strict padded decoding; line breaks (CR, LF) in the input are skipped.
// Errors read "illegal base64 data at input byte N".
Result<std::string> base64Decode(std::string_view text);

}  // namespace qva

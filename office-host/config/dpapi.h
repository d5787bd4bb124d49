#pragma once
// Machine-bound protection of the gateway token: CryptProtectData in machine scope on Windows, so the
// service and the agent can both read it and a copy taken elsewhere cannot. The Linux development build
// uses a secret-box under a random key kept owner-only in the stand-ins' folder.

#include <string>
#include <string_view>

#include "base/errors.h"

namespace qva {

// Protects plain and returns it as standard Base64.
Result<std::string> dpapiEncrypt(std::string_view plain);
// Decodes Base64 text and unprotects it.
Result<std::string> dpapiDecrypt(std::string_view text);

}  // namespace qva

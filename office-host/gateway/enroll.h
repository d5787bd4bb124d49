#pragma once
// Enrollment with a code from the practice's admin console: --enroll and installation.

#include <chrono>
#include <string>

#include "base/errors.h"
#include "gateway/seams.h"

namespace qva {

// Every enrollment and provisioning call, from connecting to reading the whole answer: a person
// waits at the console or the setup dialogue, and a slow link still gets through.
inline constexpr std::chrono::seconds enrollTimeout{30};

// POST /agent/enroll with the code; after a 200 answer, protects the token and writes a fresh
// config.json at configPath, then prints "Enrolled practice %q. Config written: %s". Nothing is
// written when any step fails.
Result<void> doEnroll(const std::string& gateway, const std::string& code, const std::string& configPath,
                      const GatewaySeams& seams = {});

}  // namespace qva

#pragma once
// The Linux development build replaces machine facilities that only Windows has (the machine-bound key
// of token protection, the single-instance lock, the displays) with small stand-ins kept in one folder:
// $QUELMAR_DEV_DIR, else $XDG_STATE_HOME/quelmar-veraduz-azirer, else ~/.local/state/quelmar-veraduz-azirer.
// Tests and the demo point QUELMAR_DEV_DIR at a folder of their own.
#ifndef _WIN32
#include <string>

#include "base/errors.h"

namespace qva {
// The stand-ins' folder, created owner-only if missing.
Result<std::string> standInDir();
}  // namespace qva
#endif

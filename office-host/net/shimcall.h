#pragma once
// Turns what the shim hands back into values of ours. Internal to the net layer.

#include <string>

#include "base/errors.h"
#include "net/headers.h"
#include "net/shim.h"

namespace qva::net::detail {

// The Error for a failed shim call: takes (and frees) its text, answers the sentinel its code
// names, and carries none of `headers`' values.
Error shimError(int code, char* text, const Headers& headers = {});

// Takes (and frees) bytes the shim handed out.
std::string takeBytes(qvaBytes& bytes);

}  // namespace qva::net::detail

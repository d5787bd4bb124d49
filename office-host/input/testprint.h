#pragma once
// GoogleTest prints input records through describe(), so a failed comparison shows them readably.
#include <ostream>

#include "input/inputrecords.h"

namespace qva::input {

inline void PrintTo(const WinInput& r, std::ostream* os) { *os << describe(r); }

}  // namespace qva::input

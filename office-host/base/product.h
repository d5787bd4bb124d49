#pragma once
// Names by which the system knows this program, shared by the roles that create, open or run them.

#include <string_view>

namespace qva {

// The Windows service: registered by setup, run by `--service`, queried by `--start`.
inline constexpr std::string_view serviceName = "QuelmarVeraduzAzirerService";

}  // namespace qva

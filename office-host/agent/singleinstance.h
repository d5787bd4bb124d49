#pragma once
// At most one agent per computer: a named mutex on Windows, a file lock in the stand-ins' folder on Linux.

namespace qva {

enum class InstanceClaim { claimed, refused };

// Refused only when another agent holds the name. Any other failure is logged and counts as claimed:
// the agent carries on without the lock. The claim lasts until the process ends.
InstanceClaim claimHostInstance();

}  // namespace qva

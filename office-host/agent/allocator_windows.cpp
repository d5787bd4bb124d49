#include "agent/allocator.h"

namespace qva {

// The process heap maps blocks of this size on their own and releases them on free.
void returnLargeBlocksToTheSystem() {}

}  // namespace qva

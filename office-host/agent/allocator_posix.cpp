#include "agent/allocator.h"

#include <malloc.h>

namespace qva {

namespace {
// Above this, a block is a mapping of its own. Well under one frame buffer, well over the JPEG tiles
// and messages that come and go every pass.
constexpr int mappedBlockBytes = 1 << 20;
}  // namespace

void returnLargeBlocksToTheSystem() { (void)mallopt(M_MMAP_THRESHOLD, mappedBlockBytes); }

}  // namespace qva

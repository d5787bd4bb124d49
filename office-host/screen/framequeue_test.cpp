#include "screen/framequeue.h"

#include <gtest/gtest.h>

#include <vector>

namespace qva {
namespace {

// The rule the capturers rely on: the slot of the newest image is never the next one written, and the
// one before it is written by the capture after next.
TEST(FrameQueueTest, TheNewestImageStaysIntactUntilTheCaptureAfterNext) {
  FrameQueue<std::vector<int>> queue;
  std::vector<int>* published[4] = {};
  for (int capture = 0; capture < 4; ++capture) {
    std::vector<int>& slot = queue.next();
    if (capture > 0) EXPECT_NE(&slot, published[capture - 1]) << "capture " << capture << " wrote the newest image";
    if (capture > 1) EXPECT_EQ(&slot, published[capture - 2]) << "capture " << capture;
    slot.assign(1, capture);
    queue.publish();
    published[capture] = &slot;
  }
  EXPECT_EQ(published[2]->front(), 2);
  EXPECT_EQ(published[3]->front(), 3);
  EXPECT_EQ(&queue.slots()[0], published[0]);
  EXPECT_EQ(&queue.slots()[1], published[1]);
}

TEST(FrameQueueTest, AnUnpublishedCaptureIsWrittenAgain) {
  // A capture that fails after taking its slot does not publish it: the newest image is still safe.
  FrameQueue<int> queue;
  int& first = queue.next();
  queue.publish();
  int& failed = queue.next();
  EXPECT_NE(&failed, &first);
  EXPECT_EQ(&queue.next(), &failed);
}

}  // namespace
}  // namespace qva

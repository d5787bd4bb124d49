#pragma once
// The two capture buffers of a capturer. A capture writes into the slot that does not hold the newest
// image, so the image handed out last stays intact while the next one is taken and compared with it:
// an image is valid until the capture after next. No allocation while the size stays the same.

#include <array>

namespace qva {

template <class Slot>
class FrameQueue {
 public:
  // Where the next capture goes: never the slot of the newest image.
  Slot& next() { return slots_[next_]; }
  // The slot from next() now holds the newest image; the other one is written next.
  void publish() { next_ ^= 1; }
  // Both slots, for releasing them.
  std::array<Slot, 2>& slots() { return slots_; }

 private:
  std::array<Slot, 2> slots_{};
  int next_ = 0;
};

}  // namespace qva

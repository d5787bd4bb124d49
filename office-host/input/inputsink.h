#pragma once
// Where input records go: SendInput on Windows, a recorder in the Linux development build, fakes
// in tests. One call takes a whole batch, so records meant to arrive together (a move and then a
// button at the same place) are handed to the system in one piece.

#include <memory>
#include <span>

#include "input/inputrecords.h"

namespace qva::input {

class InputSink {
 public:
  virtual ~InputSink() = default;
  // Injects the records in order. Refusals by the system are not reported: nothing could be done
  // about them, and the viewer sees the outcome on the screen.
  virtual void send(std::span<const WinInput> records) = 0;
};

// The machine's input: SendInput on Windows, the development recorder (inputrecorder_posix.h) on Linux.
std::unique_ptr<InputSink> systemInputSink();

}  // namespace qva::input

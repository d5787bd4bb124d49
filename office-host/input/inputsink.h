#pragma once
// Where input records go: SendInput on Windows, a recorder in the Linux development build, fakes
// in tests. One call takes a whole batch, so records meant to arrive together (a move and then a
// button at the same place) are handed to the system in one piece.

#include <memory>
#include <span>
#include <vector>

#include "input/inputrecords.h"

namespace qva::input {

class InputSink {
 public:
  virtual ~InputSink() = default;
  // Injects the records in order. Refusals by the system are not reported: nothing could be done
  // about them, and the viewer sees the outcome on the screen.
  virtual void send(std::span<const WinInput> records) = 0;
};

// The machine's input: SendInput on Windows, the development recorder below on Linux.
std::unique_ptr<InputSink> systemInputSink();

#ifndef _WIN32
// The Linux development build's stand-in records the batches it is sent, process-wide (the most
// recent 65,536 of them).
// If the file "input-log" exists in the stand-ins' folder (base/standins.h), each batch is also
// appended to it, one line per record: "<call> <index>/<count> <describe(record)>", where <call>
// counts batches from 1 in this process. An end-to-end test creates the file empty to read what
// the agent injected; without the file nothing is written, so a developer's folder does not grow.
std::vector<std::vector<WinInput>> recordedInputs();
void clearRecordedInputs();
#endif

}  // namespace qva::input

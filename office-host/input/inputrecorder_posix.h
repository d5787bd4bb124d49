#pragma once
// The Linux development build's input sink records the batches it is sent, process-wide (the most
// recent 65,536 of them).
// If the file "input-log" exists in the stand-ins' folder (base/standins.h), each batch is also
// appended to it, one line per record: "<call> <index>/<count> <describe(record)>", where <call>
// counts batches from 1 in this process. An end-to-end test creates the file empty to read what
// the agent injected; without the file nothing is written, so a developer's folder does not grow.
#ifndef _WIN32
#include <vector>

#include "input/inputrecords.h"

namespace qva::input {

std::vector<std::vector<WinInput>> recordedInputs();
void clearRecordedInputs();

}  // namespace qva::input
#endif

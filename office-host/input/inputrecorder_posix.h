#pragma once
// The Linux development build's input sink records the batches it is sent, process-wide (the most
// recent 65,536 of them).
// If the file "input-log" exists in the stand-ins' folder (base/standins.h), each batch is also
// appended to it, one line per record: "<call> <index>/<count> <describe(record)>", where <call>
// counts batches from 1 in this process. An end-to-end test creates the file empty to read what
// the agent injected; without the file nothing is written, so a developer's folder does not grow.
// Each absolute move also sets the process's injected pointer (screen/injectedpointer_posix.h), which
// the virtual screen paints when its scene asks for a pointer.
#ifndef _WIN32
#include <memory>
#include <optional>
#include <vector>

#include "input/inputrecords.h"
#include "input/inputsink.h"
#include "input/mousemap.h"
#include "screen/injectedpointer_posix.h"

namespace qva::input {

std::vector<std::vector<WinInput>> recordedInputs();
void clearRecordedInputs();

// Where a record puts the pointer, in virtual-desktop pixels: for an absolute move, the pixel that
// mouseEventIn maps to the record's coordinates in `space` (over the desktop with VIRTUALDESK, else over
// the display); none for any other record. Relative moves are not followed.
std::optional<PointerPosition> injectedPosition(const WinInput& record, const PointerSpace& space);

// The recording sink, keeping `pointer` at the last absolute move it was sent, placed over `displays`
// (display 0 and the desktop, as pointer events are built). systemInputSink() is this over the
// machine's displays and the process's injected pointer.
std::unique_ptr<InputSink> newRecordingSink(std::unique_ptr<Displays> displays, InjectedPointer& pointer);

}  // namespace qva::input
#endif

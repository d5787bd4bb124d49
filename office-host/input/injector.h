#pragma once
// Replays the viewer's pointer and keyboard events on this computer. The injector keeps no state
// between events: it does not track what is held down and releases nothing when a viewer leaves.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "input/inputsink.h"
#include "screen/displays.h"

namespace qva::input {

// One message on the `input` channel. Kinds: "mm" move, "md"/"mu" button down/up, "w" wheel,
// "kd"/"ku" key down/up; "clip" belongs to the clipboard and never reaches injectInput.
struct InputEvent {
  std::string T;
  double X = 0;         // fraction across the streamed display, 0 left edge, 1 right edge
  double Y = 0;         // fraction down the streamed display, 0 top edge, 1 bottom edge
  std::int64_t B = 0;   // button: 1 middle, 2 right, anything else left
  double DY = 0;        // wheel movement, positive towards the user
  std::string Code;     // physical key name ("KeyA", "ShiftLeft")

  template <class V>
  void fields(V& v) {
    v("t", T);
    v("x", X);
    v("y", Y);
    v("b", B);
    v("dy", DY);
    v("code", Code);
  }
};

// Reads an event with the JSON reading rules: missing keys are zero, a wrong type anywhere (or a
// fraction or out-of-range number for `b`) makes the whole message unreadable.
Result<InputEvent> parseInputEvent(std::string_view text);

// Injects one event at the streamed display `display` (out of range means display 0). Unknown
// kinds, and keys without a virtual-key code, inject nothing.
void injectInput(const InputEvent& event, int display, Displays& displays, InputSink& sink);

// Longest key name that is remembered and reported; real names are under 20 bytes.
inline constexpr std::size_t maxReportedKeyName = 64;
// Most distinct key names remembered per process; the browsers define under 200 names in all.
inline constexpr std::size_t maxReportedKeys = 1024;

// Reports a key name without a virtual-key code: logged once per name per process, whatever
// session sends it. Empty and "Unidentified" names are not reported. Names longer than
// maxReportedKeyName are not reported, and after maxReportedKeys names one last line says that
// no more will be: a viewer can neither fill the memory nor flood the log.
void noteUnmappedKey(std::string_view code);

// Forgets the names already reported, for tests that need a fresh process's behaviour.
void forgetUnmappedKeys();

}  // namespace qva::input

#pragma once
// The last absolute pointer position the development build's input stand-in injected, in
// virtual-desktop pixels: the input sink (input/inputsink_posix.cpp) writes it, the virtual screen
// (capture_posix.cpp) reads it to paint a scene's stand-in pointer. It lives here, below both, because
// the input library already depends on the screen library and never the other way round.
#ifndef _WIN32
#include <mutex>
#include <optional>

#include "screen/virtualscreen.h"

namespace qva {

class InjectedPointer {
 public:
  void set(PointerPosition p);
  // None until the first set().
  std::optional<PointerPosition> last() const;

 private:
  mutable std::mutex mu_;
  std::optional<PointerPosition> last_;  // guarded by mu_
};

// The process's one instance, shared by every session's input sink and capturer; it lives as long as
// the process.
InjectedPointer& injectedPointer();

}  // namespace qva
#endif

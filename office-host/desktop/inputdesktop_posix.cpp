// The development build's input desktop: the file "input-desktop-name" in the stand-ins' folder names it,
// so that tests and the demo can play a switch to "Winlogon" or "Screen-saver". Without the file the
// user's own desktop, "Default", has the input.
#include "base/fs.h"
#include "base/standins.h"
#include "base/system.h"
#include "desktop/inputdesktop.h"

namespace qva {

Result<std::string> inputDesktopName() {
  auto dir = standInDir();
  if (!dir) return fail(wrap(dir.error(), "input desktop"));
  const std::string path = fs::join(*dir, "input-desktop-name");
  auto text = fs::readFile(path, 4096);
  if (!text) {
    if (text.error().is(errNotExist())) return std::string("Default");
    return fail(wrap(text.error(), "input desktop"));
  }
  // Written with echo or by hand: a trailing line end is not part of the name.
  std::string name = std::move(*text);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

}  // namespace qva

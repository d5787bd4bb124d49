/*
 * Opens whichever desktop has the input at the moment of the call, asks for its name and closes
 * the handle on both outcomes.
 */
#include <windows.h>

#include <cwchar>
#include <iterator>

#include "base/system.h"
#include "base/wide.h"
#include "desktop/inputdesktop.h"

namespace qva {

Result<std::string> inputDesktopName() {
  HDESK desk = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (desk == nullptr) return fail(wrap(lastSystemError(), "OpenInputDesktop"));
  wchar_t name[256] = {};
  DWORD needed = 0;
  // The size is in bytes, 512 for 256 characters; a longer name fails here instead of being cut.
  if (!GetUserObjectInformationW(desk, UOI_NAME, name, sizeof(name), &needed)) {
    Error err = lastSystemError();  // taken before CloseDesktop can overwrite the last error
    CloseDesktop(desk);
    return fail(wrap(err, "GetUserObjectInformation(UOI_NAME)"));
  }
  CloseDesktop(desk);
  return narrow(std::wstring_view(name, wcsnlen(name, std::size(name))));
}

}  // namespace qva

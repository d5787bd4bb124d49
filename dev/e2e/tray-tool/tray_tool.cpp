// The person at the office computer using the tray, for the end-to-end test under Wine:
//   qva-tray-tool.exe exit yes|no SECONDS
//       waits up to SECONDS for the agent's tray window, opens its menu as the shell would (a right
//       click on the icon), chooses the last item ("Exit Quelmar Veraduz Azirer") with the keyboard,
//       and answers the question that follows with Yes or No
// Exit 0 on success, 1 on failure (with a line on standard error), 2 on bad arguments.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "qva-tray-tool: %s (error %lu)\n", what, GetLastError());
  return 1;
}

template <class F>
HWND waitFor(int seconds, F find) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (HWND w = find()) return w;
    Sleep(50);
  }
  return nullptr;
}

void key(HWND w, UINT vk) {
  PostMessageW(w, WM_KEYDOWN, vk, 1);
  PostMessageW(w, WM_KEYUP, vk, 0xC0000001);
}

int exitWith(bool yes, int seconds) {
  HWND tray = waitFor(seconds, [] { return FindWindowW(L"QuelmarVeraduzAzirerTray", L"QuelmarVeraduzAzirerTray"); });
  if (!tray) return fail("no tray window");
  // The icon's callback in its classic form: lParam is the mouse message.
  PostMessageW(tray, WM_APP + 1, 1, WM_RBUTTONUP);
  HWND menu = waitFor(seconds, [] {
    HWND m = FindWindowW(L"#32768", nullptr);
    return m && IsWindowVisible(m) ? m : nullptr;
  });
  if (!menu) return fail("the menu did not open");
  // Up from no selection is the last item: Exit.
  key(menu, VK_UP);
  key(menu, VK_RETURN);
  HWND box = waitFor(seconds, [] { return FindWindowW(L"#32770", L"Quelmar Veraduz Azirer"); });
  if (!box) return fail("no question");
  const int id = yes ? IDYES : IDNO;
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, id)));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wcscmp(argv[1], L"exit") == 0 &&
      (std::wcscmp(argv[2], L"yes") == 0 || std::wcscmp(argv[2], L"no") == 0)) {
    return exitWith(std::wcscmp(argv[2], L"yes") == 0, _wtoi(argv[3]));
  }
  std::fprintf(stderr, "usage: qva-tray-tool.exe exit yes|no SECONDS\n");
  return 2;
}

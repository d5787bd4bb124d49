// The person at the office computer using the tray, for the end-to-end test under Wine:
//   qva-tray-tool.exe exit yes|no SECONDS
//       waits up to SECONDS for the agent's tray window, opens its menu as the shell would (a right
//       click on the icon), chooses the last item ("Exit Quelmar Veraduz Azirer") with the keyboard,
//       and answers the question that follows with Yes or No
//   qva-tray-tool.exe menu SECONDS OUT.bmp
//       opens the menu the same way, saves the screen with the menu open as a 24-bit BMP, and closes
//       the menu again (Escape)
// Exit 0 on success, 1 on failure (with a line on standard error), 2 on bad arguments.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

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

// Right-clicks the icon as the shell reports it and returns the menu's window once it shows.
HWND openMenu(int seconds) {
  HWND tray = waitFor(seconds, [] { return FindWindowW(L"QuelmarVeraduzAzirerTray", L"QuelmarVeraduzAzirerTray"); });
  if (!tray) return nullptr;
  // The icon's callback in its classic form: lParam is the mouse message.
  PostMessageW(tray, WM_APP + 1, 1, WM_RBUTTONUP);
  return waitFor(seconds, [] {
    HWND m = FindWindowW(L"#32768", nullptr);
    return m && IsWindowVisible(m) ? m : nullptr;
  });
}

// The whole screen as a bottom-up 24-bit BMP.
bool saveScreen(const wchar_t* path) {
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  BITMAPINFOHEADER info{};
  info.biSize = sizeof info;
  info.biWidth = w;
  info.biHeight = h;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  const DWORD stride = (static_cast<DWORD>(w) * 3 + 3) & ~3u;
  std::vector<unsigned char> pixels(static_cast<size_t>(stride) * h);
  const int rows = GetDIBits(mem, bmp, 0, h, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  if (rows != h) return false;
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
  FILE* f = _wfopen(path, L"wb");
  if (!f) return false;
  const bool ok = std::fwrite(&file, sizeof file, 1, f) == 1 && std::fwrite(&info, sizeof info, 1, f) == 1 &&
                  std::fwrite(pixels.data(), pixels.size(), 1, f) == 1;
  return std::fclose(f) == 0 && ok;
}

int menuShot(int seconds, const wchar_t* path) {
  HWND menu = openMenu(seconds);
  if (!menu) return fail("the menu did not open");
  Sleep(500);  // let it paint
  const bool saved = saveScreen(path);
  key(menu, VK_ESCAPE);
  return saved ? 0 : fail("could not save the screen");
}

int exitWith(bool yes, int seconds) {
  HWND menu = openMenu(seconds);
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
  if (argc == 4 && std::wcscmp(argv[1], L"menu") == 0) return menuShot(_wtoi(argv[2]), argv[3]);
  std::fprintf(stderr, "usage: qva-tray-tool.exe exit yes|no SECONDS | menu SECONDS OUT.bmp\n");
  return 2;
}

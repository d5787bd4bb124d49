// A window for end-to-end tests of input injection under Wine: it covers the primary display, takes
// the focus, and appends what reaches it to a log file, one line each:
//   ready W H            once the window is up and focused (the primary display's size)
//   down X Y / up X Y    left button, client coordinates (the window sits at 0,0)
//   char C               a typed character, as its UTF-16 code in decimal
//   keydown V / keyup V  a key pressed or released, as its virtual-key code in decimal
// It ends by itself after the given number of seconds. With a geometry it is a small window there
// instead, for tests that watch the screen change.
//   qva-input-probe.exe LOGFILE SECONDS [X Y W H]
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

FILE* logFile = nullptr;

void note(const char* text) {
  std::fputs(text, logFile);
  std::fputc('\n', logFile);
  std::fflush(logFile);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  char line[64];
  switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
      std::snprintf(line, sizeof line, "%s %d %d", msg == WM_LBUTTONDOWN ? "down" : "up",
                    static_cast<int>(static_cast<short>(LOWORD(lp))), static_cast<int>(static_cast<short>(HIWORD(lp))));
      note(line);
      return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
      std::snprintf(line, sizeof line, "%s %u", msg == WM_KEYDOWN ? "keydown" : "keyup", static_cast<unsigned>(wp));
      note(line);
      return 0;
    case WM_CHAR:
      std::snprintf(line, sizeof line, "char %u", static_cast<unsigned>(wp));
      note(line);
      return 0;
    case WM_TIMER:
      PostQuitMessage(0);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 && argc != 7) {
    std::fputs("usage: qva-input-probe LOGFILE SECONDS [X Y W H]\n", stderr);
    return 2;
  }
  logFile = _wfopen(argv[1], L"ab");
  if (!logFile) return 1;
  const UINT seconds = static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10));

  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszClassName = L"QvaInputProbe";
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  RegisterClassW(&wc);
  int x = 0, y = 0, w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  if (argc == 7) {
    x = static_cast<int>(std::wcstol(argv[3], nullptr, 10));
    y = static_cast<int>(std::wcstol(argv[4], nullptr, 10));
    w = static_cast<int>(std::wcstol(argv[5], nullptr, 10));
    h = static_cast<int>(std::wcstol(argv[6], nullptr, 10));
  }
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"input probe", WS_POPUP | WS_VISIBLE, x, y, w, h,
                              nullptr, nullptr, wc.hInstance, nullptr);
  if (!hwnd) return 1;
  SetForegroundWindow(hwnd);
  SetFocus(hwnd);
  SetTimer(hwnd, 1, seconds * 1000, nullptr);
  UpdateWindow(hwnd);
  char line[64];
  std::snprintf(line, sizeof line, "ready %d %d", w, h);
  note(line);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  std::fclose(logFile);
  return 0;
}

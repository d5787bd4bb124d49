// Stands in for the agent in the launcher's tests: writes its command line and the desktop it was
// started on, in UTF-8, one a line, to "<its own path>.txt", then waits to be ended (at most a minute).
#include <windows.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  if (!text) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain() {
  wchar_t self[MAX_PATH];
  const DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return 2;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  const std::string text = utf8(GetCommandLineW()) + "\n" + utf8(startup.lpDesktop) + "\n" +
                           std::to_string(session) + "\n" + (GetConsoleWindow() ? "console" : "no console") + "\n";
  const std::wstring out = std::wstring(self) + L".txt";
  const std::wstring tmp = out + L".new";
  HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
  MoveFileExW(tmp.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING);
  Sleep(60'000);
  return 0;
}

// What setup_wine_test.py asks of Windows itself, from outside the program, under Wine:
//   qva-setup-tool.exe wait-box CAPTION SECONDS   waits up to SECONDS for a message box (dialog class
//       #32770) with that caption; exit 0 once it is there, 1 if it never came
//   qva-setup-tool.exe answer CAPTION ok|cancel SECONDS OUTFILE   as qva-desk-tool's answer, but looks on
//       every desktop of every window station: under Wine the windows of any thread but the first of a
//       program the service launched on winsta0\default land on the service's own hidden window station
//       (measured), where no person could see them; it prints where it found the box
//   qva-setup-tool.exe shortcut FILE.lnk...       reads shortcuts through the shell's IShellLinkW and
//       prints one JSON line for each: target, arguments, workingDir, icon, iconIndex, description, showCmd
//   qva-setup-tool.exe acl FILE                   prints the file's DACL as the system reports it (SDDL)
//   qva-setup-tool.exe elevation                  prints this process's TokenElevation and TokenElevationType
// Texts are printed in UTF-8. Exit 0 on success, 1 on failure (with a line on standard error), 2 on bad
// arguments.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// A JSON string: the few escapes a path or a description can need.
std::string quoted(const std::wstring& s) {
  std::string out = "\"";
  for (const char c : narrow(s)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int fail(const char* what, unsigned long code) {
  std::fprintf(stderr, "qva-setup-tool: %s (error 0x%lx)\n", what, code);
  return 1;
}

bool writeFile(const wchar_t* path, const std::string& data) {
  FILE* f = _wfopen(path, L"wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

int waitBox(const wchar_t* caption, int seconds) {
  for (int waited = 0; waited <= seconds * 10; ++waited) {
    if (FindWindowW(L"#32770", caption)) return 0;
    Sleep(100);
  }
  return fail("no message box with that caption", 0);
}

struct Search {
  const wchar_t* caption;
  HWINSTA station = nullptr;
  HWND box = nullptr;
  std::wstring where;
};

BOOL CALLBACK searchDesktop(LPWSTR name, LPARAM extra) {
  auto* s = reinterpret_cast<Search*>(extra);
  HDESK desk = OpenDesktopW(name, 0, FALSE, GENERIC_ALL);
  if (!desk) return TRUE;
  // This thread has no windows, so it may move to the desktop it looks at.
  if (SetThreadDesktop(desk)) s->box = FindWindowW(L"#32770", s->caption);
  if (s->box) {
    s->where += name;
    return FALSE;  // stay on that desktop to read and press the box
  }
  CloseDesktop(desk);
  return TRUE;
}

BOOL CALLBACK searchStation(LPWSTR name, LPARAM extra) {
  auto* s = reinterpret_cast<Search*>(extra);
  HWINSTA station = OpenWindowStationW(name, FALSE, GENERIC_ALL);
  if (!station) return TRUE;
  if (SetProcessWindowStation(station)) {
    s->where = std::wstring(name) + L"\\";
    EnumDesktopsW(station, searchDesktop, extra);
  }
  return s->box ? FALSE : TRUE;
}

int answer(const wchar_t* caption, const wchar_t* button, int seconds, const wchar_t* outFile) {
  const int id = std::wcscmp(button, L"ok") == 0 ? IDOK : std::wcscmp(button, L"cancel") == 0 ? IDCANCEL : 0;
  if (id == 0) return 2;
  Search search{caption};
  for (int waited = 0; waited <= seconds * 5 && !search.box; ++waited) {
    EnumWindowStationsW(searchStation, reinterpret_cast<LPARAM>(&search));
    if (!search.box) Sleep(200);
  }
  if (!search.box) return fail("no message box with that caption on any desktop", 0);
  // A message box's text is the static control 0xFFFF.
  wchar_t text[4096] = {};
  GetDlgItemTextW(search.box, 0xFFFF, text, 4096);
  if (!writeFile(outFile, narrow(text))) return fail("cannot write the output file", GetLastError());
  HWND control = GetDlgItem(search.box, id);
  if (!control) return fail("the box has no such button", 0);
  PostMessageW(search.box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
  std::printf("%s\n", narrow(search.where).c_str());
  return 0;
}

int shortcut(const wchar_t* file) {
  IShellLinkW* link = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                        reinterpret_cast<void**>(&link));
  if (FAILED(hr)) return fail("CoCreateInstance(ShellLink)", static_cast<unsigned long>(hr));
  IPersistFile* persist = nullptr;
  hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist));
  if (FAILED(hr)) return fail("QueryInterface(IPersistFile)", static_cast<unsigned long>(hr));
  hr = persist->Load(file, STGM_READ);
  if (FAILED(hr)) return fail("IPersistFile::Load", static_cast<unsigned long>(hr));
  wchar_t target[MAX_PATH] = {}, args[4096] = {}, dir[MAX_PATH] = {}, icon[MAX_PATH] = {}, desc[4096] = {};
  int iconIndex = -1, show = -1;
  link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH);
  link->GetArguments(args, 4096);
  link->GetWorkingDirectory(dir, MAX_PATH);
  link->GetIconLocation(icon, MAX_PATH, &iconIndex);
  link->GetDescription(desc, 4096);
  link->GetShowCmd(&show);
  std::printf("{\"target\":%s,\"arguments\":%s,\"workingDir\":%s,\"icon\":%s,\"iconIndex\":%d,\"description\":%s,"
              "\"showCmd\":%d}\n",
              quoted(target).c_str(), quoted(args).c_str(), quoted(dir).c_str(), quoted(icon).c_str(), iconIndex,
              quoted(desc).c_str(), show);
  persist->Release();
  link->Release();
  return 0;
}

int shortcuts(int count, wchar_t** files) {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return fail("CoInitializeEx", static_cast<unsigned long>(hr));
  int status = 0;
  for (int i = 0; i < count && status == 0; ++i) status = shortcut(files[i]);
  CoUninitialize();
  return status;
}

int acl(const wchar_t* file) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD got = GetNamedSecurityInfoW(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                          nullptr, nullptr, &sd);
  if (got != ERROR_SUCCESS) return fail("GetNamedSecurityInfoW", got);
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                            nullptr)) {
    LocalFree(sd);
    return fail("ConvertSecurityDescriptorToStringSecurityDescriptorW", GetLastError());
  }
  std::printf("%s\n", narrow(text).c_str());
  LocalFree(text);
  LocalFree(sd);
  return 0;
}

int elevation() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail("OpenProcessToken", GetLastError());
  TOKEN_ELEVATION elevated{};
  TOKEN_ELEVATION_TYPE type{};
  DWORD size = 0;
  const BOOL a = GetTokenInformation(token, TokenElevation, &elevated, sizeof elevated, &size);
  const BOOL b = GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size);
  CloseHandle(token);
  if (!a || !b) return fail("GetTokenInformation", GetLastError());
  std::printf("{\"elevated\":%lu,\"type\":%d}\n", elevated.TokenIsElevated, static_cast<int>(type));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wcscmp(argv[1], L"wait-box") == 0) return waitBox(argv[2], _wtoi(argv[3]));
  if (argc == 6 && std::wcscmp(argv[1], L"answer") == 0) return answer(argv[2], argv[3], _wtoi(argv[4]), argv[5]);
  if (argc >= 3 && std::wcscmp(argv[1], L"shortcut") == 0) return shortcuts(argc - 2, argv + 2);
  if (argc == 3 && std::wcscmp(argv[1], L"acl") == 0) return acl(argv[2]);
  if (argc == 2 && std::wcscmp(argv[1], L"elevation") == 0) return elevation();
  std::fprintf(stderr,
               "usage: qva-setup-tool.exe wait-box CAPTION SECONDS | answer CAPTION ok|cancel SECONDS OUTFILE | "
               "shortcut FILE.lnk... | acl FILE | elevation\n");
  return 2;
}

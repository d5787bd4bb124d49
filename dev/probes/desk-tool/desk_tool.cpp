// What a person at the office computer does, for end-to-end tests under Wine:
//   qva-desk-tool.exe answer CAPTION ok|cancel SECONDS OUTFILE
//       waits up to SECONDS for a top-level window with that caption, writes the text of its message
//       (UTF-8) to OUTFILE, then presses its OK or Cancel button; exit 1 if none showed up
//   qva-desk-tool.exe clip-set INFILE    puts the UTF-8 text of INFILE on the clipboard, as it stands
//   qva-desk-tool.exe clip-get OUTFILE   writes the clipboard's text to OUTFILE in UTF-8 (empty if none)
// Exit 0 on success, 1 on failure (with a line on standard error), 2 on bad arguments.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool readFile(const wchar_t* path, std::string& out) {
  FILE* f = _wfopen(path, L"rb");
  if (!f) return false;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

bool writeFile(const wchar_t* path, const std::string& data) {
  FILE* f = _wfopen(path, L"wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

int fail(const char* what) {
  std::fprintf(stderr, "qva-desk-tool: %s (error %lu)\n", what, GetLastError());
  return 1;
}

bool openClipboard() {
  for (int i = 0; i < 50; ++i) {
    if (OpenClipboard(nullptr)) return true;
    Sleep(20);
  }
  return false;
}

int answer(const wchar_t* caption, const wchar_t* button, int seconds, const wchar_t* outFile) {
  const int id = std::wcscmp(button, L"ok") == 0 ? IDOK : std::wcscmp(button, L"cancel") == 0 ? IDCANCEL : 0;
  if (id == 0) return 2;
  HWND box = nullptr;
  for (int waited = 0; waited < seconds * 10 && !box; ++waited) {
    box = FindWindowW(nullptr, caption);
    if (!box) Sleep(100);
  }
  if (!box) return fail("no window with that caption");
  // A message box's text is the static control 0xFFFF.
  wchar_t text[4096] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 4096);
  if (!writeFile(outFile, narrow(text))) return fail("cannot write the output file");
  HWND control = GetDlgItem(box, id);
  if (!control) return fail("the window has no such button");
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
  return 0;
}

int clipSet(const wchar_t* inFile) {
  std::string data;
  if (!readFile(inFile, data)) return fail("cannot read the input file");
  const std::wstring text = widen(data);
  if (!openClipboard()) return fail("OpenClipboard");
  EmptyClipboard();
  const SIZE_T bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!mem) {
    CloseClipboard();
    return fail("GlobalAlloc");
  }
  void* p = GlobalLock(mem);
  std::memcpy(p, text.c_str(), bytes);
  GlobalUnlock(mem);
  if (!SetClipboardData(CF_UNICODETEXT, mem)) {
    GlobalFree(mem);
    CloseClipboard();
    return fail("SetClipboardData");
  }
  CloseClipboard();
  return 0;
}

int clipGet(const wchar_t* outFile) {
  if (!openClipboard()) return fail("OpenClipboard");
  std::wstring text;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      text.assign(p, wcsnlen(p, GlobalSize(h) / sizeof(wchar_t)));
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  if (!writeFile(outFile, narrow(text))) return fail("cannot write the output file");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 6 && std::wcscmp(argv[1], L"answer") == 0) return answer(argv[2], argv[3], _wtoi(argv[4]), argv[5]);
  if (argc == 3 && std::wcscmp(argv[1], L"clip-set") == 0) return clipSet(argv[2]);
  if (argc == 3 && std::wcscmp(argv[1], L"clip-get") == 0) return clipGet(argv[2]);
  std::fprintf(stderr, "usage: qva-desk-tool.exe answer CAPTION ok|cancel SECONDS OUTFILE | clip-set INFILE | clip-get OUTFILE\n");
  return 2;
}

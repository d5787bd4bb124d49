#include <windows.h>

#include <cwctype>

#include "base/system.h"
#include "base/wide.h"
#include "net/testsupport/process.h"

namespace qva::net::testing {

namespace {

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes escape only in front of a quote, so a run there is doubled, plus one for the
    // quote itself: one backslash and a quote become three backslashes and a quote. Elsewhere a
    // run is copied unchanged.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  // A run at the end is doubled too, or it would escape the closing quote.
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

bool sameName(std::wstring_view entry, const std::wstring& name) {
  // The '=' must follow the name directly, so PATH does not match PATHEXT=...
  if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::towupper(entry[i]) != std::towupper(name[i])) return false;
  return true;
}

// Whether `program` is a Windows image ("MZ" header) rather than a host (Linux) program.
bool isWindowsImage(const std::wstring& program) {
  HANDLE file = CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return true;  // let CreateProcessW report what is wrong
  char magic[2] = {};
  DWORD read = 0;
  const bool mz = ReadFile(file, magic, sizeof magic, &read, nullptr) && read == 2 && magic[0] == 'M' && magic[1] == 'Z';
  CloseHandle(file);
  return mz;
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                                         const std::vector<std::pair<std::string, std::string>>& env) {
  std::wstring block;
  if (wchar_t* current = GetEnvironmentStringsW()) {
    for (const wchar_t* e = current; *e; e += wcslen(e) + 1) {
      std::wstring_view entry(e);
      bool replaced = false;
      for (const auto& [name, value] : env) replaced = replaced || sameName(entry, widen(name));
      if (!replaced) block.append(entry).push_back(L'\0');
    }
    FreeEnvironmentStringsW(current);
  }
  for (const auto& [name, value] : env) block.append(widen(name + "=" + value)).push_back(L'\0');
  block.push_back(L'\0');

  const std::wstring image = widen(program);
  std::wstring commandLine = quoteArg(image);
  for (const auto& arg : args) commandLine += L" " + quoteArg(widen(arg));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      block.data(), nullptr, &startup, &info))
    return fail(wrap(lastSystemError(), "start " + program));
  // Wine starts a host program with fork and exec and reports success without filling in `info`:
  // what is there is whatever its stack held, often the number of a handle this process still
  // uses (a Go runtime event, a socket). Closing or waiting on it broke those owners at random, so
  // such a program is only started, never watched or closed (Windows refuses a non-image anyway).
  if (!isWindowsImage(image)) return ChildProcess(0);
  CloseHandle(info.hThread);
  return ChildProcess(reinterpret_cast<std::intptr_t>(info.hProcess));
}

// The source gives up its handle, so only one object closes it.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : id_(other.id_), ended_(other.ended_) { other.id_ = 0; }

ChildProcess::~ChildProcess() {
  if (id_ == 0) return;
  auto process = reinterpret_cast<HANDLE>(id_);
  if (!ended_ && WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 5000);
  }
  CloseHandle(process);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (id_ == 0) return std::nullopt;
  auto process = reinterpret_cast<HANDLE>(id_);
  if (WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return std::nullopt;
  // Set only once the exit code is read; after a timeout the caller can wait again.
  ended_ = true;
  return static_cast<int>(code);
}

std::string hostPath(std::string_view linuxPath) {
  // Wine maps drive Z: to the Linux root.
  std::string out = "Z:";
  for (char c : linuxPath) out.push_back(c == '/' ? '\\' : c);
  return out;
}

}  // namespace qva::net::testing

#include <windows.h>

#include "base/fs.h"
#include "base/system.h"
#include "base/wide.h"

namespace qva::fs {

static Error opError(std::string_view op, const std::string& path) {
  return wrap(lastSystemError(), std::string(op) + " " + path);
}

static HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Every open shares read, write and delete, so other processes may read, append or rotate the file.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Result<std::string> readFile(const std::string& path, std::int64_t maxBytes) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(opError("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      Error err = opError("read", path);
      CloseHandle(h);
      return fail(err);
    }
    if (n == 0) break;
    if (static_cast<std::int64_t>(out.size()) + n > maxBytes) {
      CloseHandle(h);
      return fail("read " + path + ": file too large");
    }
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

Result<void> writeFile(const std::string& path, std::string_view data) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(opError("open", path));
  while (!data.empty()) {
    DWORD n = 0;
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    if (!WriteFile(h, data.data(), chunk, &n, nullptr) || n == 0) {
      Error err = opError("write", path);
      CloseHandle(h);
      return fail(err);
    }
    data.remove_prefix(n);
  }
  if (!CloseHandle(h)) return fail(opError("close", path));
  return {};
}

Result<void> makeDirs(const std::string& path) {
  std::wstring w = widen(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(wrap(systemError(ERROR_DIRECTORY), "mkdir " + path));
  }
  std::string parent = dirName(path);
  if (parent != path && parent != ".") {
    if (auto r = makeDirs(parent); !r) return r;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return fail(opError("mkdir", path));
  return {};
}

Result<void> removeFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) return fail(opError("remove", path));
  return {};
}

Result<void> renameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return fail(wrap(lastSystemError(), "rename " + from + " " + to));
  return {};
}

Result<std::int64_t> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return fail(opError("stat", path));
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

bool exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

Result<std::string> exePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(wrap(lastSystemError(), "GetModuleFileName"));
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    if (buf.size() >= 32768) return fail("GetModuleFileName: path too long");
    buf.resize(buf.size() * 2);
  }
}

Result<AppendFile> AppendFile::open(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end, even with other writers.
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES, shareAll, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(opError("open", path));
  return AppendFile(reinterpret_cast<std::intptr_t>(h), path);
}

void AppendFile::close() {
  if (handle_ != -1) CloseHandle(asHandle(handle_));
  handle_ = -1;
}

Result<std::size_t> AppendFile::write(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    std::size_t left = data.size() - done;
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    if (!WriteFile(asHandle(handle_), data.data() + done, chunk, &n, nullptr) || n == 0) return fail(opError("write", path_));
    done += n;
  }
  return done;
}

Result<std::int64_t> AppendFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(asHandle(handle_), &size)) return fail(opError("stat", path_));
  return static_cast<std::int64_t>(size.QuadPart);
}

}  // namespace qva::fs

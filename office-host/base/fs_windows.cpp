#include <windows.h>
#include <sddl.h>

#include <utility>

#include "base/fs.h"
#include "base/fs_replace.h"
#include "base/system.h"
#include "base/wide.h"

namespace qva::fs {

// Call this straight after the failing Win32 call, since another API call may overwrite the
// thread's last error.
static Error opError(std::string_view op, const std::string& path) {
  return wrap(lastSystemError(), std::string(op) + " " + path);
}

static HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Every open shares read, write and delete, so other processes may read, append or rotate the file.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Reads until end of file instead of asking for the size first, so a file that grows meanwhile is
// still held to maxBytes.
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
    // Checked before appending, so out never exceeds the limit, while a file of exactly maxBytes
    // passes. With maxBytes 100000, a first read of 65536 leaves room for 34464 more; one byte
    // beyond that fails.
    if (static_cast<std::int64_t>(out.size()) + n > maxBytes) {
      CloseHandle(h);
      return fail("read " + path + ": file too large");
    }
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

// CREATE_ALWAYS empties an existing file at open, so a failed write leaves partial content and the
// old data is gone. Other processes may read the file meanwhile but not write or delete it.
Result<void> writeFile(const std::string& path, std::string_view data) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(opError("open", path));
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so larger data goes in pieces of at most 1 GiB: 2.5 GiB is
    // offered as 1, 1 and 0.5.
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

// Creates missing parents first by recursion, stopping at a directory that exists, at "." or at a
// path that is its own parent. An existing non-directory in the way is an error.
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
  // Another process may create the directory after the check above, so finding it already there
  // counts as success.
  if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return fail(opError("mkdir", path));
  return {};
}

Result<void> removeFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) return fail(opError("remove", path));
  return {};
}

// Replaces an existing target file. Copying is not allowed as a fallback, so a move to another
// volume fails.
Result<void> renameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return fail(wrap(lastSystemError(), "rename " + from + " " + to));
  return {};
}

Result<std::int64_t> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return fail(opError("stat", path));
  // The high half is widened before the shift, because shifting a 32-bit DWORD by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

// True for directories too; a failed query, such as one denied access, reads as false.
bool exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

Result<std::string> exePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(wrap(lastSystemError(), "GetModuleFileName"));
    // A truncated path returns the full buffer size, so only a smaller count proves that it
    // fitted. The buffer doubles from 260 to 33280 characters before giving up.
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
  // -1 is INVALID_HANDLE_VALUE as an integer and marks a closed file, which makes a repeated close
  // harmless.
  if (handle_ != -1) CloseHandle(asHandle(handle_));
  handle_ = -1;
}

// On failure, written (which may be null) still receives the number of bytes that reached the
// file, so a caller can tell a partial append from none.
Result<std::size_t> AppendFile::write(std::string_view data, std::size_t* written) {
  std::size_t done = 0;
  auto count = [&] {
    if (written) *written = done;
  };
  while (done < data.size()) {
    DWORD n = 0;
    std::size_t left = data.size() - done;
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    const BOOL ok = WriteFile(asHandle(handle_), data.data() + done, chunk, &n, nullptr);
    done += n;
    if (!ok || n == 0) {
      Error err = ok ? Error("write " + path_ + ": nothing written") : opError("write", path_);
      count();
      return fail(err);
    }
  }
  count();
  return done;
}

Result<void> AppendFile::truncate() {
  // The append handle has no right to set the end of the file (that right would let writes land
  // anywhere); a second handle does it, sharing like every other open.
  HANDLE h = CreateFileW(widen(path_).c_str(), GENERIC_WRITE, shareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(opError("truncate", path_));
  const BOOL ok = SetEndOfFile(h);  // a new handle stands at offset 0
  Error err = ok ? Error("") : opError("truncate", path_);
  CloseHandle(h);
  if (!ok) return fail(err);
  return {};
}

// Asks the open handle, not the path, so the answer stays with this file even after a rename.
Result<std::int64_t> AppendFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(asHandle(handle_), &size)) return fail(opError("stat", path_));
  return static_cast<std::int64_t>(size.QuadPart);
}

namespace detail {

namespace {

// The account this thread writes as: the impersonated one if any, else the process's.
Result<std::wstring> writerSid() {
  HANDLE token = nullptr;
  // TRUE makes the access check use the process's identity, as an impersonated account may lack
  // the right to open its own token.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return fail(wrap(lastSystemError(), "open token"));
  // The first query is expected to fail and only reports the needed size, which varies with the
  // SID's length.
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size ? size : 1, '\0');
  const BOOL ok = GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  Error err = ok ? Error("") : wrap(lastSystemError(), "token user");
  CloseHandle(token);
  if (!ok) return fail(err);
  LPWSTR text = nullptr;
  // The SID pointer points into buf, so buf must outlive this conversion.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
    return fail(wrap(lastSystemError(), "token user"));
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// The writer's Administrators group is enabled (an elevated administrator, or a service's SYSTEM): the
// token this thread writes with, impersonated or not.
bool writesAsAdministrator() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) return false;
  BOOL member = FALSE;
  return CheckTokenMembership(nullptr, sid, &member) && member;
}

Result<std::wstring> adminsOnlySddl() {
  auto sid = writerSid();
  if (!sid) return fail(sid.error());
  return widen(protectedAclSddl(narrow(*sid), writesAsAdministrator()));
}

}  // namespace

// The file stays closed to others until close(), as the share mode is 0. A failure to build the
// ACL returns before anything is created, so no file appears with default permissions instead.
Result<NewFile> NewFile::create(const std::string& path, FileAccess access) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (access == FileAccess::adminsOnly) {
    auto sddl = adminsOnlySddl();
    if (!sddl) return fail(wrap(sddl.error(), "create " + path));
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &sd, nullptr))
      return fail(wrap(lastSystemError(), "create " + path));
  }
  SECURITY_ATTRIBUTES attrs{sizeof attrs, sd, FALSE};
  // CREATE_NEW never opens a file that is already there; the ACL is the file's from its first moment.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, sd ? &attrs : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  Error err = h == INVALID_HANDLE_VALUE ? opError("create", path) : Error("");
  if (sd) LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return fail(err);
  return NewFile(reinterpret_cast<std::intptr_t>(h), path);
}

Result<void> NewFile::write(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    if (!WriteFile(asHandle(handle_), data.data(), chunk, &n, nullptr) || n == 0) return fail(opError("write", path_));
    data.remove_prefix(n);
  }
  return {};
}

Result<void> NewFile::flush() {
  if (!FlushFileBuffers(asHandle(handle_))) return fail(opError("flush", path_));
  return {};
}

Result<void> NewFile::close() {
  if (handle_ == -1) return {};
  // The handle is forgotten before closing, so even a failed close is never retried on a handle
  // value the system may have reused.
  HANDLE h = asHandle(std::exchange(handle_, -1));
  if (!CloseHandle(h)) return fail(opError("close", path_));
  return {};
}

bool alreadyExists(const Error& err) {
  return err.code() == ERROR_FILE_EXISTS || err.code() == ERROR_ALREADY_EXISTS;
}

// Write-through makes the call return only once the move is on disk. Only access-denied and
// sharing errors are retried; others fail at once. Fifty attempts have 49 pauses of 10 ms between
// them, so giving up takes roughly half a second or more.
Result<void> renameDurably(const std::string& from, const std::string& to) {
  // Another writer replacing the same file at the same moment, or a reader that opened it without
  // delete sharing, makes the replacement fail for a moment: try again briefly, then give up with
  // the old file in place.
  constexpr int attempts = 50;
  constexpr DWORD pauseMs = 10;
  const std::wstring wfrom = widen(from), wto = widen(to);
  for (int i = 1;; ++i) {
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD code = GetLastError();
    if (i == attempts || (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION))
      return fail(wrap(systemError(code), "rename " + from + " " + to));
    Sleep(pauseMs);
  }
}

}  // namespace detail

}  // namespace qva::fs

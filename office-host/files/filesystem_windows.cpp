// The file-system calls with the Windows API; codes are Win32 error codes.
#include <windows.h>

#include "base/system.h"
#include "base/wide.h"
#include "files/filesystem.h"
#include "files/paths.h"

namespace qva::files {
namespace {

// Call this directly after the failing call, before another API call can replace the thread's last
// error.
Error lastError(std::string_view op, std::string_view path) { return pathError(op, path, GetLastError()); }

std::chrono::system_clock::time_point fromFileTime(const FILETIME& ft) {
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High
  // 1 and low 5 give 4294967301.
  return fromFileTimeTicks((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// Owns the handle and closes it on destruction. Hold it through a pointer: a copy would close the
// same handle twice.
class WindowsReadFile final : public ReadFile {
 public:
  explicit WindowsReadFile(HANDLE h) : h_(h) {}
  ~WindowsReadFile() override { CloseHandle(h_); }
  Result<std::size_t> read(std::span<char> buf) override {
    DWORD got = 0;
    // ReadFile takes a 32-bit length. Without the cap, a buffer of exactly 4 GiB would be cast to
    // 0, and the 0 bytes read would look like the end of the file. A capped read is merely short,
    // which callers must expect anyway.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    // At the end of a file ReadFile succeeds with got at 0, which is the end mark read() promises.
    if (!::ReadFile(h_, buf.data(), want, &got, nullptr)) return fail(wrap(lastSystemError(), "read"));
    return static_cast<std::size_t>(got);
  }

 private:
  HANDLE h_;
};

class WindowsFileSystem final : public FileSystem {
 public:
  Result<FileInfo> stat(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return fail(lastError("stat", path));
    FileInfo info;
    info.dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Folders report 0; for files the two 32-bit halves are joined as in fromFileTime.
    info.size = info.dir ? 0 : static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    info.modified = fromFileTime(data.ftLastWriteTime);
    return info;
  }

  Result<std::vector<std::string>> readDir(const std::string& path) override {
    std::wstring pattern = widen(path);
    // The search needs a pattern for the contents, since the bare path would find the folder
    // itself. "C:\a" becomes "C:\a\*", and "C:\" becomes "C:\*" without a doubled backslash.
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW fd{};
    // FindExInfoBasic leaves out the short 8.3 names, which are not used here. The first entry is
    // already in fd when this returns, hence the do-while below.
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    std::vector<std::string> names;
    if (h == INVALID_HANDLE_VALUE) {
      // A drive root with nothing on it has not even "." to find.
      if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;
      return fail(lastError("open", path));
    }
    do {
      std::wstring_view n = fd.cFileName;
      if (n != L"." && n != L"..") names.push_back(narrow(n));
    } while (FindNextFileW(h, &fd));
    // Read before FindClose can change it. The loop also stops on a real failure, and only
    // ERROR_NO_MORE_FILES means that the list is complete.
    const DWORD code = GetLastError();
    FindClose(h);
    if (code != ERROR_NO_MORE_FILES) return fail(pathError("readdir", path, code));
    return names;
  }

  Result<void> makeDir(const std::string& path) override {
    if (!CreateDirectoryW(widen(path).c_str(), nullptr)) return fail(lastError("mkdir", path));
    return {};
  }

  Result<void> createNew(const std::string& path, std::string_view data) override {
    // CREATE_NEW fails on anything already there, a link included; nothing is followed.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // Nothing has been made at this point, so there is nothing to remove.
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
    DWORD wrote = 0;
    // Empty data needs no write: creating the file was the whole job.
    const BOOL ok = data.empty() || WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &wrote, nullptr);
    // Kept now because marking the file for deletion and closing the handle may both replace it;
    // it has a meaning only when ok is false.
    const DWORD code = GetLastError();
    if (!ok) {
      // Removed through the handle: the file just made, never one put under the name since.
      FILE_DISPOSITION_INFO gone{TRUE};
      // Needs the DELETE access asked for at creation. The file disappears once the handle is
      // closed, so this must come before CloseHandle.
      SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    }
    CloseHandle(h);
    if (!ok) return fail(pathError("write", path, code));
    return {};
  }

  Result<void> remove(const std::string& path) override {
    // Deletes files only; a folder is refused. For a symbolic link, the link goes and its target
    // stays.
    if (!DeleteFileW(widen(path).c_str())) return fail(lastError("remove", path));
    return {};
  }

  Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) override {
    // Sharing all three kinds of access lets other programs read, write, rename or delete the file
    // while it is open here. Leaving one out would make the open fail where a program already
    // holds the file with that access.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
    return std::unique_ptr<ReadFile>(std::make_unique<WindowsReadFile>(h));
  }

  std::optional<std::int64_t> diskFree(const std::string& path) override {
    // The API would stop at an embedded NUL and answer for a shorter path.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    ULARGE_INTEGER avail{};
    // The first result is what the calling user may use, quotas included, which can be less than
    // the volume's total free space.
    if (!GetDiskFreeSpaceExW(widen(path).c_str(), &avail, nullptr, nullptr)) return std::nullopt;
    return static_cast<std::int64_t>(avail.QuadPart);
  }
};

}  // namespace

// Built on the first call and kept until the program ends; it has no fields, so threads can share
// it.
FileSystem& systemFileSystem() {
  static WindowsFileSystem fs;
  return fs;
}

bool isLocalPath(const std::string& path) {
  // The type is passed on as GetDriveType's plain number, the numbering that driveRemovable and
  // driveCdrom follow.
  return isLocalWindowsPath(path, [](const std::string& root) { return static_cast<int>(GetDriveTypeW(widen(root).c_str())); });
}

bool isAccessDeniedCode(std::uint32_t code) { return code == ERROR_ACCESS_DENIED; }
bool isNotFoundCode(std::uint32_t code) {
  // ERROR_BAD_NETPATH is included so that a server that cannot be found counts as a missing path.
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH;
}
// Both are needed: CreateFileW with CREATE_NEW reports ERROR_FILE_EXISTS, while CreateDirectoryW
// reports ERROR_ALREADY_EXISTS.
bool isAlreadyExistsCode(std::uint32_t code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }
// Must stay a code that isAccessDeniedCode accepts, as AgentLocalOnly refuses with it.
std::uint32_t accessDeniedCode() { return ERROR_ACCESS_DENIED; }
std::uint32_t notFoundCode() { return ERROR_FILE_NOT_FOUND; }
std::uint32_t alreadyExistsCode() { return ERROR_ALREADY_EXISTS; }

}  // namespace qva::files

// The removal's file system on Windows: attributes are those of the entry itself, so a junction or a
// symbolic link shows as a reparse point and is removed as one (RemoveDirectoryW for a folder link,
// DeleteFileW for a file link), never entered.
#include <windows.h>

#include <fmt/format.h>

#include "base/system.h"
#include "base/wide.h"
#include "setup/removal.h"

namespace qva::setup {
namespace {

Error opError(std::string_view op, const std::string& path) {
  return wrap(lastSystemError(), fmt::format("{} {}", op, path));
}

TreeOps::Kind kindFromAttributes(DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return TreeOps::Kind::link;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return TreeOps::Kind::dir;
  return TreeOps::Kind::file;
}

class WindowsTreeOps final : public TreeOps {
 public:
  Result<Kind> kindOf(const std::string& path) override {
    const DWORD attrs = GetFileAttributesW(widen(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail(opError("look at", path));
    return kindFromAttributes(attrs);
  }

  Result<std::vector<Entry>> list(const std::string& dir) override {
    // A folder that has become a link meanwhile is not listed through.
    auto kind = kindOf(dir);
    if (!kind) return fail(kind.error());
    if (*kind != Kind::dir) return fail(fmt::format("read {}: not a folder", dir));
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW(widen(dir + "\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return fail(opError("read", dir));
    std::vector<Entry> entries;
    do {
      const std::wstring_view name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      entries.push_back({narrow(name), kindFromAttributes(data.dwFileAttributes)});
    } while (FindNextFileW(find, &data));
    const DWORD last = GetLastError();
    FindClose(find);
    if (last != ERROR_NO_MORE_FILES) return fail(wrap(systemError(last), fmt::format("read {}", dir)));
    return entries;
  }

  Result<void> removeFile(const std::string& path) override {
    const std::wstring w = widen(path);
    if (DeleteFileW(w.c_str())) return {};
    // A read-only file is deleted once it is no longer read-only.
    if (GetLastError() == ERROR_ACCESS_DENIED) {
      const DWORD attrs = GetFileAttributesW(w.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
          SetFileAttributesW(w.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) && DeleteFileW(w.c_str()))
        return {};
      SetLastError(ERROR_ACCESS_DENIED);
    }
    return fail(opError("remove", path));
  }

  Result<void> removeEmptyDir(const std::string& dir) override {
    if (!RemoveDirectoryW(widen(dir).c_str())) return fail(opError("remove", dir));
    return {};
  }

  Result<void> removeLink(const std::string& path) override {
    const std::wstring w = widen(path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail(opError("remove", path));
    // A folder link or junction is removed as a folder: the link goes, its target stays untouched.
    const BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
    if (!ok) return fail(opError("remove", path));
    return {};
  }
};

}  // namespace

TreeOps& nativeTreeOps() {
  static WindowsTreeOps ops;
  return ops;
}

}  // namespace qva::setup

// Windows .part files: opened with FILE_FLAG_OPEN_REPARSE_POINT, so a link or junction under the name
// is opened as itself and refused rather than followed; refused too when the file has a second name.
// Nobody else may write, rename or delete it while we hold it (no sharing but reading), and the rename
// (never replacing) and the removal go through the handle, not the name.
#include <windows.h>

#include <cstddef>
#include <mutex>
#include <vector>

#include "base/system.h"
#include "base/wide.h"
#include "desktop/notify.h"
#include "files/receive.h"
#include "files/fileops_windows.h"

namespace qva::files {
namespace {

class WindowsPartFile final : public PartFile {
 public:
  WindowsPartFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WindowsPartFile() override { discard(); }

  Result<void> write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (h_ == INVALID_HANDLE_VALUE) return fail("write " + path_ + ": the file was discarded");
    while (!data.empty()) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      DWORD done = 0;
      if (!::WriteFile(h_, data.data(), want, &done, nullptr)) return fail(opError("write", path_));
      data.remove_prefix(done);
    }
    return {};
  }

  Result<void> endWriting() override {
    std::lock_guard lock(mu_);
    if (h_ == INVALID_HANDLE_VALUE) return fail("close " + path_ + ": the file was discarded");
    return {};
  }

  Result<void> rename(const std::string& finalPath) override {
    std::lock_guard lock(mu_);
    if (h_ == INVALID_HANDLE_VALUE) return fail("rename " + path_ + ": the file was discarded");
    const std::wstring to = widen(finalPath);
    std::vector<std::byte> buf(offsetof(FILE_RENAME_INFO, FileName) + (to.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::copy(to.begin(), to.end(), info->FileName);
    info->FileName[to.size()] = L'\0';
    if (!SetFileInformationByHandle(h_, FileRenameInfo, info, static_cast<DWORD>(buf.size())))
      return fail(opError("rename", path_));
    renamed_ = true;
    return {};
  }

  void discard() override {
    std::lock_guard lock(mu_);
    if (h_ == INVALID_HANDLE_VALUE) return;
    if (!renamed_) {
      FILE_DISPOSITION_INFO gone{TRUE};
      SetFileInformationByHandle(h_, FileDispositionInfo, &gone, sizeof gone);
    }
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  std::mutex mu_;  // one call at a time: a discard from another thread waits for a write under way
  HANDLE h_;
  std::string path_;
  bool renamed_ = false;
};

class WindowsPartFiles final : public PartFileSystem {
 public:
  Result<std::unique_ptr<PartFile>> create(const std::string& path) override {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(opError("open", path));
    auto refuse = [&](Error err) -> Result<std::unique_ptr<PartFile>> {
      CloseHandle(h);
      return fail(std::move(err));
    };
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return refuse(opError("open", path));
    if (GetFileType(h) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
      return refuse(Error("open " + path + ": not a plain file"));
    if (info.nNumberOfLinks > 1) return refuse(Error("open " + path + ": the file has another name"));
    // Emptied only now that it is known to be ours alone.
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) return refuse(opError("truncate", path));
    return std::unique_ptr<PartFile>(std::make_unique<WindowsPartFile>(h, path));
  }
};

class TrayNotices final : public NoticeSink {
 public:
  void show(std::string_view title, std::string_view body) override { notifyDesktop(title, body); }
};

}  // namespace

PartFileSystem& partFileSystem() {
  static WindowsPartFiles parts;
  return parts;
}

std::shared_ptr<NoticeSink> desktopNotices() { return std::make_shared<TrayNotices>(); }

}  // namespace qva::files

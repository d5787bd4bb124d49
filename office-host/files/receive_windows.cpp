// Windows .part files: made with CREATE_NEW and FILE_FLAG_OPEN_REPARSE_POINT, so a link or junction
// under the name is opened as itself, never followed. Nobody else may write, rename or delete it while
// we hold it (no sharing but reading): a second transfer's open of the same name fails with a sharing
// violation, which is how a name in use is told. On volumes with named streams it is marked with the
// stream "<file>:<partMarkName>"; a name already there is taken over only when it is a plain file with
// one name that carries the mark and that nobody holds (a leftover of an agent that ended mid-transfer).
// Without named streams (FAT, exFAT, Wine) nothing is marked and a leftover is never taken over. The
// rename (never replacing) and the removal go through the handle, not the name.
#include <windows.h>

#include <cstddef>
#include <mutex>
#include <vector>

#include "base/system.h"
#include "base/wide.h"
#include "desktop/notify.h"
#include "files/receive.h"
#include "files/fileops_windows.h"
#include "files/filesystem.h"

namespace qva::files {
namespace {

std::string markStream(const std::string& path) { return path + ":" + std::string(partMarkName); }

class WindowsPartFile final : public PartFile {
 public:
  WindowsPartFile(HANDLE h, std::string path, bool marked) : h_(h), path_(std::move(path)), marked_(marked) {}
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
    // On the disk before it is called saved.
    if (!FlushFileBuffers(h_)) return fail(opError("close", path_));
    return {};
  }

  Result<void> rename(const std::string& finalPath) override {
    std::lock_guard lock(mu_);
    if (h_ == INVALID_HANDLE_VALUE) return fail("rename " + path_ + ": the file was discarded");
    // The saved file is the user's, not a leftover of ours. The name is ours while we hold the file.
    if (marked_) DeleteFileW(widen(markStream(path_)).c_str());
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
  bool marked_;
  bool renamed_ = false;
};

class WindowsPartFiles final : public PartFileSystem {
 public:
  Result<std::unique_ptr<PartFile>> create(const std::string& path) override {
    const std::wstring wide = widen(path);
    HANDLE h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      bool marked = false;
      if (namedStreams(h)) {
        HANDLE m = CreateFileW(widen(markStream(path)).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m != INVALID_HANDLE_VALUE) {
          CloseHandle(m);
          marked = true;
        }
      }
      return std::unique_ptr<PartFile>(std::make_unique<WindowsPartFile>(h, path, marked));
    }
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return fail(pathError("open", path, code));

    // Something has the name. Opened as itself, with nothing cut; held elsewhere (a transfer under way,
    // or the user's program) or not ours to open, it is somebody else's.
    h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD open = GetLastError();
      if (open == ERROR_SHARING_VIOLATION || open == ERROR_ACCESS_DENIED || isNotFoundCode(open))
        return fail(errPartTaken());
      return fail(pathError("open", path, open));
    }
    auto taken = [&]() -> Result<std::unique_ptr<PartFile>> {
      CloseHandle(h);
      return fail(errPartTaken());
    };
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
      Error err = opError("open", path);
      CloseHandle(h);
      return fail(err);
    }
    if (GetFileType(h) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        info.nNumberOfLinks > 1)
      return taken();
    if (!namedStreams(h) || GetFileAttributesW(widen(markStream(path)).c_str()) == INVALID_FILE_ATTRIBUTES) return taken();
    // Ours, and held by nobody: emptied only now.
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
      Error err = opError("truncate", path);
      CloseHandle(h);
      return fail(err);
    }
    return std::unique_ptr<PartFile>(std::make_unique<WindowsPartFile>(h, path, true));
  }

 private:
  static constexpr DWORD access = GENERIC_WRITE | DELETE;

  static bool namedStreams(HANDLE h) {
    DWORD flags = 0;
    return GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
           (flags & FILE_NAMED_STREAMS) != 0;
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

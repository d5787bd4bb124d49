// Windows outbox calls. Outbox files are opened with FILE_FLAG_OPEN_REPARSE_POINT and delete access,
// in a folder that is not itself a link or junction (a name-surrogate reparse point: cloud-sync
// placeholders and deduplicated files are files like any other, see isLinkReparseTag); the removal after the viewer's receipt goes through
// that handle, once the outbox path and the file's name there are seen to name the very folder and file
// held open (by volume and file index).
#include <windows.h>

#include "base/fs.h"
#include "base/system.h"
#include "base/wide.h"
#include "files/outbox.h"
#include "files/fileops_windows.h"
#include "files/filesystem.h"
#include "files/paths.h"

namespace qva::files {
namespace {

// Other programs may go on reading, writing, renaming or deleting the file while it is held open.
// The name can therefore come to mean another file during a transfer, which is why removeIfSame
// looks it up again.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Two files are the same when the volume serial number and both halves of the 64-bit file index
// match; the index alone is unique only within one volume.
struct FileId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileId&) const = default;
};

// Whether an open handle is a link: a reparse point whose tag is a name surrogate.
bool isLinkHandle(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return true;  // unknown: not trusted
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkReparseTag(tag.ReparseTag);
}

// Opens path itself (never what a link points to), for reading attributes, and tells its identity.
Result<FileId> identityOf(const std::string& path, bool folder) {
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0), nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(opError("open", path));
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info);
  Error err = opError("stat", path);
  const bool link = ok && isLinkHandle(h);
  CloseHandle(h);
  if (!ok) return fail(err);
  if (link) return fail(Error(path + " is a link"));
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// Identifies what the handle already holds and does no link check of its own; open does that for
// files to be removed.
Result<FileId> identityOf(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fail(opError("stat", path));
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// Owns the handle until destruction. The identities are those seen at opening and stay fixed, so
// removeIfSame can compare them with what the path names later.
class WindowsSourceFile final : public SourceFile {
 public:
  WindowsSourceFile(HANDLE h, std::string path, FileId file, FileId folder, bool forDelete)
      : h_(h), path_(std::move(path)), file_(file), folder_(folder), forDelete_(forDelete) {}
  ~WindowsSourceFile() override { CloseHandle(h_); }

  Result<std::size_t> read(std::span<char> buf) override {
    // A successful read that leaves got at 0 is the end of the file.
    DWORD got = 0;
    if (!::ReadFile(h_, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) return fail(opError("read", path_));
    return static_cast<std::size_t>(got);
  }

  Result<void> removeIfSame() override {
    if (!forDelete_) return fail("remove " + path_ + ": not opened for removal");
    // A junction put in the folder's place fails inside identityOf as a link; another ordinary
    // folder gets through there but has a different FileId and is refused on the next lines.
    auto folder = identityOf(parentPath(path_), true);
    if (!folder) return fail(folder.error());
    if (!(*folder == folder_)) return fail("remove " + path_ + ": the outbox folder was replaced");
    auto named = identityOf(path_, false);
    if (!named) return fail(named.error());
    if (!(*named == file_)) return fail("remove " + path_ + ": it was replaced by another file");
    // The deletion goes through h_, not the name, and needs the DELETE access that open requests
    // only when forDelete is set.
    FILE_DISPOSITION_INFO gone{TRUE};
    if (!SetFileInformationByHandle(h_, FileDispositionInfo, &gone, sizeof gone)) return fail(opError("remove", path_));
    return {};
  }

 private:
  HANDLE h_;
  std::string path_;
  FileId file_;
  FileId folder_;
  bool forDelete_;
};

class WindowsOutboxFiles final : public OutboxFileSystem {
 public:
  Result<void> makeDirs(const std::string& dir) override { return fs::makeDirs(dir); }

  Result<std::vector<OutboxEntry>> list(const std::string& dir) override {
    if (auto folder = identityOf(dir, true); !folder) return fail(folder.error());
    WIN32_FIND_DATAW fd{};
    HANDLE find = FindFirstFileExW(widen(dir + "\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return fail(opError("read", dir));
    std::vector<OutboxEntry> out;
    do {
      const std::string name = narrow(fd.cFileName);
      if (name == "." || name == "..") continue;
      // dwReserved0 holds the reparse tag of a reparse point.
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkReparseTag(fd.dwReserved0)) continue;
      out.push_back(OutboxEntry{.name = name,
                                .dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                                .size = static_cast<std::int64_t>((static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) |
                                                                  fd.nFileSizeLow)});
    } while (FindNextFileW(find, &fd));
    FindClose(find);
    return out;
  }

  Result<std::unique_ptr<SourceFile>> open(const std::string& path, bool forDelete) override {
    FileId folder{};
    if (forDelete) {
      auto f = identityOf(parentPath(path), true);
      if (!f) return fail(f.error());
      folder = *f;
    }
    const DWORD access = GENERIC_READ | (forDelete ? DELETE : 0);
    const DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN | (forDelete ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE h = CreateFileW(widen(path).c_str(), access, shareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(opError("open", path));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        (forDelete && isLinkHandle(h))) {
      CloseHandle(h);
      return fail(Error("open " + path + ": not a plain file"));
    }
    if (forDelete && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      // A placeholder or deduplicated file, opened as the reparse point itself: opened again the usual
      // way so that its filter serves the content, and kept only if that is the very same file.
      HANDLE plain = CreateFileW(widen(path).c_str(), access, shareAll, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                                 nullptr);
      auto first = identityOf(h, path);
      CloseHandle(h);
      if (plain == INVALID_HANDLE_VALUE) return fail(opError("open", path));
      auto second = identityOf(plain, path);
      if (!first || !second || !(*first == *second)) {
        CloseHandle(plain);
        return fail(Error("open " + path + ": it was replaced by another file"));
      }
      h = plain;
    }
    auto id = identityOf(h, path);
    if (!id) {
      CloseHandle(h);
      return fail(id.error());
    }
    return std::unique_ptr<SourceFile>(std::make_unique<WindowsSourceFile>(h, path, *id, folder, forDelete));
  }
};

}  // namespace

OutboxFileSystem& outboxFileSystem() {
  static WindowsOutboxFiles files;
  return files;
}

}  // namespace qva::files

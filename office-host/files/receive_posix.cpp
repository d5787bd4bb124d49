// The Linux build's .part files: made with openat, O_EXCL and O_NOFOLLOW in a folder held open, locked
// (flock) for as long as they are written and marked with the extended attribute user.<partMarkName>.
// A name that is already there is taken over only when it is a plain file with one name, carries the
// mark and nobody holds its lock: a leftover of an agent that ended mid-transfer. Renamed with
// RENAME_NOREPLACE (the folder flushed after), removed only while the name still names the file we hold.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/fs.h"
#include "base/standins.h"
#include "base/system.h"
#include "desktop/notify.h"
#include "files/paths.h"
#include "files/fileops_posix.h"
#include "files/receive.h"

namespace qva::files {
namespace {

std::string markAttribute() { return "user." + std::string(partMarkName); }

class PosixPartFile final : public PartFile {
 public:
  PosixPartFile(int dirFd, int fd, std::string folder, std::string name)
      : dirFd_(dirFd), fd_(fd), folder_(std::move(folder)), name_(std::move(name)) {}
  ~PosixPartFile() override { discard(); }

  Result<void> write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return fail("write " + path() + ": the file was discarded");
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(opError("write", path(), errno));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<void> endWriting() override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return fail("close " + path() + ": the file was discarded");
    // On the disk before it is called saved: a crash after `done` must not leave an empty file.
    if (::fsync(fd_) != 0) return fail(opError("close", path(), errno));
    return {};
  }

  Result<void> rename(const std::string& finalPath) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return fail("rename " + path() + ": the file was discarded");
    if (parentPath(finalPath) != folder_) return fail("rename " + path() + ": " + finalPath + " is in another folder");
    if (auto same = stillOurs(); !same) return same;
    // The saved file is the user's, not a leftover of ours.
    (void)::fremovexattr(fd_, markAttribute().c_str());
    const std::string to = lastElement(finalPath);
    if (::renameat2(dirFd_, name_.c_str(), dirFd_, to.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return fail(opError("rename", path(), errno));
      // A file system without RENAME_NOREPLACE: a second name (never replacing), then the first goes.
      if (::linkat(dirFd_, name_.c_str(), dirFd_, to.c_str(), 0) != 0) return fail(opError("rename", path(), errno));
      ::unlinkat(dirFd_, name_.c_str(), 0);
    }
    name_ = to;
    renamed_ = true;
    // The new name on the disk too, before the viewer is told.
    if (::fsync(dirFd_) != 0) return fail(opError("flush", folder_, errno));
    return {};
  }

  void discard() override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    if (!renamed_ && stillOurs()) ::unlinkat(dirFd_, name_.c_str(), 0);
    ::close(fd_);
    ::close(dirFd_);
    fd_ = dirFd_ = -1;
  }

 private:
  std::string path() const { return joinPath(folder_, name_); }

  // The name in the folder still names the file we hold, not something put there meanwhile.
  Result<void> stillOurs() {
    struct stat mine{}, named{};
    if (::fstat(fd_, &mine) != 0) return fail(opError("stat", path(), errno));
    if (::fstatat(dirFd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return fail(opError("stat", path(), errno));
    if (!sameFile(mine, named)) return fail(path() + " was replaced by another file");
    return {};
  }

  std::mutex mu_;  // one call at a time: a discard from another thread waits for a write under way
  int dirFd_;
  int fd_;
  std::string folder_;
  std::string name_;
  bool renamed_ = false;
};

class PosixPartFiles final : public PartFileSystem {
 public:
  Result<std::unique_ptr<PartFile>> create(const std::string& path) override {
    const std::string folder = parentPath(path);
    const std::string name = lastElement(path);
    if (folder.empty() || name.empty()) return fail("create " + path + ": not a file path");
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return fail(opError("open", folder, errno));
    auto refuse = [&](int fd, Error err) -> Result<std::unique_ptr<PartFile>> {
      if (fd >= 0) ::close(fd);
      ::close(dirFd);
      return fail(std::move(err));
    };
    int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // Locked before it is marked: whoever sees the mark finds the lock taken.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        Error err = opError("lock", path, errno);
        ::unlinkat(dirFd, name.c_str(), 0);
        return refuse(fd, err);
      }
      // A file system without user attributes gets no mark: its leftovers are then never taken over.
      (void)::fsetxattr(fd, markAttribute().c_str(), "1", 1, 0);
      return std::unique_ptr<PartFile>(std::make_unique<PosixPartFile>(dirFd, fd, folder, name));
    }
    if (errno != EEXIST) return refuse(-1, opError("open", path, errno));
    // Something has the name. Opened without following a link and without cutting anything (O_NONBLOCK:
    // a FIFO must not hold the open); a link gives ELOOP and is somebody else's.
    fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == EACCES || errno == EPERM || errno == ENOENT)
        return refuse(-1, errPartTaken());
      return refuse(-1, opError("open", path, errno));
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) return refuse(fd, opError("stat", path, errno));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || !marked(fd)) return refuse(fd, errPartTaken());
    // Held by a transfer under way, in this agent or another.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return refuse(fd, errPartTaken());
    if (::fcntl(fd, F_SETFL, 0) != 0) return refuse(fd, opError("open", path, errno));
    if (::ftruncate(fd, 0) != 0) return refuse(fd, opError("truncate", path, errno));
    return std::unique_ptr<PartFile>(std::make_unique<PosixPartFile>(dirFd, fd, folder, name));
  }

 private:
  static bool marked(int fd) {
    char value[8];
    return ::fgetxattr(fd, markAttribute().c_str(), value, sizeof value) >= 0;
  }
};

std::string escapeNoticeField(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

class StandInNotices final : public NoticeSink {
 public:
  void show(std::string_view title, std::string_view body) override {
    notifyDesktop(title, body);
    auto dir = standInDir();
    if (!dir) return;
    auto file = fs::AppendFile::open(fs::join(*dir, "notices"));
    if (!file) return;
    (void)file->write(escapeNoticeField(title) + "\t" + escapeNoticeField(body) + "\n");
  }
};

}  // namespace

PartFileSystem& partFileSystem() {
  static PosixPartFiles parts;
  return parts;
}

std::shared_ptr<NoticeSink> desktopNotices() { return std::make_shared<StandInNotices>(); }

}  // namespace qva::files

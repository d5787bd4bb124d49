// The Linux build's .part files: made with openat and O_NOFOLLOW in a folder held open, checked to be a
// plain file with one name before anything is cut or written, renamed with RENAME_NOREPLACE and removed
// only while the name still names the file we hold.
#include <fcntl.h>
#include <sys/stat.h>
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
    return {};
  }

  Result<void> rename(const std::string& finalPath) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return fail("rename " + path() + ": the file was discarded");
    if (parentPath(finalPath) != folder_) return fail("rename " + path() + ": " + finalPath + " is in another folder");
    if (auto same = stillOurs(); !same) return same;
    const std::string to = lastElement(finalPath);
    if (::renameat2(dirFd_, name_.c_str(), dirFd_, to.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return fail(opError("rename", path(), errno));
      // A file system without RENAME_NOREPLACE: a second name (never replacing), then the first goes.
      if (::linkat(dirFd_, name_.c_str(), dirFd_, to.c_str(), 0) != 0) return fail(opError("rename", path(), errno));
      ::unlinkat(dirFd_, name_.c_str(), 0);
    }
    name_ = to;
    renamed_ = true;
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
    // Not O_TRUNC: a second name of another file must be refused before anything of it is cut.
    // O_NONBLOCK: a FIFO planted under the name must not hold the open.
    int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
      Error err = opError("open", path, errno);
      ::close(dirFd);
      return fail(err);
    }
    auto refuse = [&](Error err) -> Result<std::unique_ptr<PartFile>> {
      ::close(fd);
      ::close(dirFd);
      return fail(std::move(err));
    };
    struct stat st{};
    if (::fstat(fd, &st) != 0) return refuse(opError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return refuse(Error("open " + path + ": not a plain file"));
    if (st.st_nlink > 1) return refuse(Error("open " + path + ": the file has another name"));
    if (::fcntl(fd, F_SETFL, 0) != 0) return refuse(opError("open", path, errno));
    if (::ftruncate(fd, 0) != 0) return refuse(opError("truncate", path, errno));
    return std::unique_ptr<PartFile>(std::make_unique<PosixPartFile>(dirFd, fd, folder, name));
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

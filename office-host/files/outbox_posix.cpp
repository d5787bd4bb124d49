// The Linux build's outbox calls: the folder and its files are opened without following a link, and a
// sent file is removed by its name in the folder held open, only while that name still names the file
// held open and the outbox path still names that folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/system.h"
#include "files/outbox.h"
#include "files/fileops_posix.h"
#include "files/paths.h"

namespace qva::files {
namespace {

class PosixSourceFile final : public SourceFile {
 public:
  // Takes over both descriptors; a dirFd of -1 marks a file opened only for reading, which
  // removeIfSame then refuses.
  PosixSourceFile(int dirFd, int fd, std::string path) : dirFd_(dirFd), fd_(fd), path_(std::move(path)) {}
  ~PosixSourceFile() override {
    ::close(fd_);
    if (dirFd_ >= 0) ::close(dirFd_);
  }

  Result<std::size_t> read(std::span<char> buf) override {
    // A signal that arrives before any data makes read fail with EINTR, so the call is repeated; a
    // result of 0 is the end of the file.
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(opError("read", path_, errno));
      return static_cast<std::size_t>(n);
    }
  }

  // The folder is compared first, then the file, and unlinkat comes last, so any failed step
  // leaves the name in place.
  Result<void> removeIfSame() override {
    if (dirFd_ < 0) return fail("remove " + path_ + ": not opened for removal");
    const std::string folder = parentPath(path_);
    const std::string name = lastElement(path_);
    struct stat heldDir{}, namedDir{}, heldFile{}, namedFile{};
    if (::fstat(dirFd_, &heldDir) != 0) return fail(opError("stat", folder, errno));
    // With lstat, a link put at the outbox path is compared as itself. If the outbox is renamed
    // and a link takes its path, heldDir is still the renamed folder while namedDir is the link,
    // so the two differ.
    if (::lstat(folder.c_str(), &namedDir) != 0) return fail(opError("stat", folder, errno));
    if (!sameFile(heldDir, namedDir)) return fail("remove " + path_ + ": the outbox folder was replaced");
    if (::fstat(fd_, &heldFile) != 0) return fail(opError("stat", path_, errno));
    // The name is looked up in the held folder, not through the path, so this check and the
    // unlinkat below use the same directory.
    if (::fstatat(dirFd_, name.c_str(), &namedFile, AT_SYMLINK_NOFOLLOW) != 0) return fail(opError("stat", path_, errno));
    if (!sameFile(heldFile, namedFile)) return fail("remove " + path_ + ": it was replaced by another file");
    if (::unlinkat(dirFd_, name.c_str(), 0) != 0) return fail(opError("remove", path_, errno));
    return {};
  }

 private:
  int dirFd_;
  int fd_;
  std::string path_;
};

class PosixOutboxFiles final : public OutboxFileSystem {
 public:
  Result<void> makeDirs(const std::string& dir) override { return fs::makeDirs(dir); }

  Result<std::vector<OutboxEntry>> list(const std::string& dir) override {
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return fail(opError("open", dir, errno));
    DIR* d = ::fdopendir(dirFd);
    if (!d) {
      // The error is built before close, which may overwrite errno. After a failed fdopendir the
      // descriptor still belongs to this function; after success it belongs to d, and closedir
      // closes it.
      Error err = opError("open", dir, errno);
      ::close(dirFd);
      return fail(err);
    }
    std::vector<OutboxEntry> out;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      // An entry that vanished since readdir returned it is skipped, so one deleted file does not
      // fail the whole listing.
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) continue;
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      out.push_back(OutboxEntry{.name = name, .dir = S_ISDIR(st.st_mode), .size = static_cast<std::int64_t>(st.st_size)});
    }
    ::closedir(d);
    return out;
  }

  Result<std::unique_ptr<SourceFile>> open(const std::string& path, bool forDelete) override {
    if (!forDelete) {
      // O_NONBLOCK: a FIFO asked for must not hold the open; only plain files are sent.
      int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return fail(opError("open", path, errno));
      struct stat st{};
      // The check asks the open descriptor, not the path, so it describes the very file that will
      // be read.
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("open " + path + ": not a plain file");
      }
      return std::unique_ptr<SourceFile>(std::make_unique<PosixSourceFile>(-1, fd, path));
    }
    const std::string folder = parentPath(path);
    // The folder is opened first and the file is then opened relative to it, which ties the two
    // descriptors together for removeIfSame.
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return fail(opError("open", folder, errno));
    int fd = ::openat(dirFd, lastElement(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      // errno is read here, ahead of the close calls. When openat fails, fstat is not run, so
      // errno still holds openat's error.
      Error err = fd < 0 ? opError("open", path, errno) : Error("open " + path + ": not a plain file");
      if (fd >= 0) ::close(fd);
      ::close(dirFd);
      return fail(err);
    }
    // From here the returned object owns both descriptors and closes them in its destructor.
    return std::unique_ptr<SourceFile>(std::make_unique<PosixSourceFile>(dirFd, fd, path));
  }
};

}  // namespace

OutboxFileSystem& outboxFileSystem() {
  static PosixOutboxFiles files;
  return files;
}

}  // namespace qva::files

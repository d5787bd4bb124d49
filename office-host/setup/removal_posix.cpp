// The removal's file system on Linux: lstat never follows a link, and a folder is only listed when it is
// opened as a folder that is no link (O_NOFOLLOW), so a link swapped in after the look is not followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/system.h"
#include "setup/removal.h"

namespace qva::setup {
namespace {

Error opError(std::string_view op, const std::string& path) {
  return wrap(lastSystemError(), fmt::format("{} {}", op, path));
}

class PosixTreeOps final : public TreeOps {
 public:
  Result<Kind> kindOf(const std::string& path) override {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return fail(opError("lstat", path));
    if (S_ISLNK(st.st_mode)) return Kind::link;
    if (S_ISDIR(st.st_mode)) return Kind::dir;
    return Kind::file;
  }

  Result<std::vector<Entry>> list(const std::string& dir) override {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(opError("open", dir));
    DIR* d = fdopendir(fd);
    if (!d) {
      Error err = opError("open", dir);
      close(fd);
      return fail(err);
    }
    std::vector<Entry> entries;
    while (dirent* e = readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      const Kind kind = S_ISLNK(st.st_mode) ? Kind::link : S_ISDIR(st.st_mode) ? Kind::dir : Kind::file;
      entries.push_back({std::string(name), kind});
    }
    closedir(d);
    return entries;
  }

  Result<void> removeFile(const std::string& path) override {
    if (unlink(path.c_str()) != 0) return fail(opError("remove", path));
    return {};
  }

  Result<void> removeEmptyDir(const std::string& dir) override {
    if (rmdir(dir.c_str()) != 0) return fail(opError("remove", dir));
    return {};
  }

  // unlink removes a link itself, whatever it points to.
  Result<void> removeLink(const std::string& path) override { return removeFile(path); }
};

}  // namespace

TreeOps& nativeTreeOps() {
  static PosixTreeOps ops;
  return ops;
}

}  // namespace qva::setup

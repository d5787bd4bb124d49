// The Linux build's file-system calls. Paths are POSIX paths; codes are errno values.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/fs.h"
#include "base/standins.h"
#include "base/system.h"
#include "files/filesystem.h"

namespace qva::files {
namespace {

// Call this directly after the failing call, since anything in between may overwrite errno.
Error lastError(std::string_view op, std::string_view path) { return pathError(op, path, errno); }

// Owns the descriptor and closes it on destruction. Hold it through a pointer: a copy would close
// the same descriptor twice.
class PosixReadFile final : public ReadFile {
 public:
  explicit PosixReadFile(int fd) : fd_(fd) {}
  ~PosixReadFile() override { ::close(fd_); }
  Result<std::size_t> read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // EINTR means a signal arrived before any data did, so the read is simply tried again.
      if (errno != EINTR) return fail(wrap(lastSystemError(), "read"));
    }
  }

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<FileInfo> stat(const std::string& path) override {
    struct ::stat st {};
    // Follows links, so a link whose target is gone reports ENOENT.
    if (::stat(path.c_str(), &st) != 0) return fail(lastError("stat", path));
    FileInfo info;
    info.dir = S_ISDIR(st.st_mode);
    // What st_size means for a folder depends on the file system, so folders report 0, as in the
    // Windows build.
    info.size = info.dir ? 0 : static_cast<std::int64_t>(st.st_size);
    // Seconds and nanoseconds are added before the cast, so the fraction survives as far as the
    // clock can hold it: 5 s and 250000000 ns become 5.25 s.
    info.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return info;
  }

  Result<std::vector<std::string>> readDir(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (!d) return fail(lastError("open", path));
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be 0 before each call.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      // Cleared again because storing the name may have allocated memory and changed errno.
      errno = 0;
    }
    // Saved before closedir, which may set errno itself. On an error the names gathered so far are
    // dropped, so a partial list never passes for a whole one.
    const int err = errno;
    ::closedir(d);
    if (err != 0) return fail(pathError("readdir", path, err));
    return names;
  }

  Result<void> makeDir(const std::string& path) override {
    if (::mkdir(path.c_str(), 0755) != 0) return fail(lastError("mkdir", path));
    return {};
  }

  Result<void> createNew(const std::string& path, std::string_view data) override {
    // O_EXCL with O_CREAT makes an existing name fail with EEXIST, even a link that points
    // nowhere. Mode 0600 leaves the file to its owner alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(lastError("open", path));
    std::size_t done = 0;
    while (done < data.size()) {
      // write may take fewer bytes than offered: if 4 of 10 are written, the next round starts at
      // offset 4 with 6 left. Empty data skips the loop and leaves an empty file.
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The error is built before close and unlink, which could replace errno.
        Error err = lastError("write", path);
        ::close(fd);
        ::unlink(path.c_str());  // made by us a moment ago (O_EXCL): nothing of anyone else's
        return fail(err);
      }
      done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so the file counts as created only
    // once this succeeds.
    if (::close(fd) != 0) {
      Error err = lastError("close", path);
      ::unlink(path.c_str());
      return fail(err);
    }
    return {};
  }

  Result<void> remove(const std::string& path) override {
    // unlink removes a link itself, not its target.
    if (::unlink(path.c_str()) != 0) return fail(lastError("remove", path));
    return {};
  }

  Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(lastError("open", path));
    return std::unique_ptr<ReadFile>(std::make_unique<PosixReadFile>(fd));
  }

  // The stand-ins' "disk-free" file, when present, is the answer for every folder.
  std::optional<std::int64_t> diskFree(const std::string& path) override {
    // c_str() ends at the first NUL, so the answer would be for a shorter path than the one asked
    // about.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    if (auto dir = standInDir()) {
      if (auto text = fs::readFile(fs::join(*dir, "disk-free"), 64)) {
        std::string_view t = *text;
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        // The whole text must be a number: "123\n" is trimmed and gives 123, while "12x" or an
        // empty file gives nullopt and does not fall back to statvfs.
        if (ec == std::errc() && end == t.data() + t.size()) return v;
        return std::nullopt;
      }
    }
    struct ::statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // f_bavail leaves out blocks reserved for root and is counted in units of f_frsize: 1000
    // blocks of 4096 give 4096000 bytes.
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
  }
};

}  // namespace

// Built on the first call and kept until the program ends; it has no fields, so threads can share
// it.
FileSystem& systemFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

// The Linux build has no network paths of its own to keep the agent from.
bool isLocalPath(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool isAccessDeniedCode(std::uint32_t code) { return code == EACCES || code == EPERM; }
// ENOTDIR arises when a parent in the path is a file, so nothing can exist below it.
bool isNotFoundCode(std::uint32_t code) { return code == ENOENT || code == ENOTDIR; }
bool isAlreadyExistsCode(std::uint32_t code) { return code == EEXIST; }
// Must stay a code that isAccessDeniedCode accepts, or the refusals of AgentLocalOnly would no
// longer be recognised.
std::uint32_t accessDeniedCode() { return EACCES; }
std::uint32_t notFoundCode() { return ENOENT; }
std::uint32_t alreadyExistsCode() { return EEXIST; }

}  // namespace qva::files

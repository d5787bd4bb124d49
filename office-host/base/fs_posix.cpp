/*
 * Carries out the file operations with POSIX calls and turns a failed call into an Error naming
 * the operation and the path. Transfers loop, because read and write may handle fewer bytes than
 * asked or be interrupted by a signal. Descriptors are opened close-on-exec, so programs started
 * by this process do not inherit them. The detail functions supply the steps of a whole-file
 * replacement, which are used in the order create, write, flush, close, rename.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "base/fs_replace.h"
#include "base/system.h"

namespace qva::fs {

// Takes the last system error, so it has to run before close, unlink or another call that may
// change errno.
static Error opError(std::string_view op, const std::string& path) {
  return wrap(lastSystemError(), std::string(op) + " " + path);
}

Result<std::string> readFile(const std::string& path, std::int64_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(opError("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = opError("read", path);
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    // Tested before the append, so out never grows past maxBytes, and a file of exactly maxBytes
    // passes. Counting the bytes as they arrive also covers a file that grows while it is read.
    if (static_cast<std::int64_t>(out.size()) + n > maxBytes) {
      ::close(fd);
      return fail("read " + path + ": file too large");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> writeFile(const std::string& path, std::string_view data) {
  // The mode applies when the file is created, less the umask bits; an existing file keeps its
  // permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(opError("open", path));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = opError("write", path);
      ::close(fd);
      return fail(err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // close may report a write error that was held back until then, as network file systems do.
  if (::close(fd) != 0) return fail(opError("close", path));
  return {};
}

// Climbs to the nearest existing folder and creates downwards: for "/a/b/c" with "/a" present, the
// call for "/a/b" makes b first, then this one makes c. An existing path must be a folder, or the
// result is ENOTDIR.
Result<void> makeDirs(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(wrap(systemError(ENOTDIR), "mkdir " + path));
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = makeDirs(parent); !r) return r;
  }
  // EEXIST is accepted because someone else may create the folder between the stat and this call.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return fail(opError("mkdir", path));
  return {};
}

Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(opError("remove", path));
  return {};
}

Result<void> renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(wrap(lastSystemError(), "rename " + from + " " + to));
  return {};
}

Result<std::int64_t> fileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(opError("stat", path));
  return static_cast<std::int64_t>(st.st_size);
}

// False on any stat failure, so also for a link whose target is gone or a folder that may not be
// searched.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> exePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(wrap(lastSystemError(), "readlink /proc/self/exe"));
  // readlink adds no terminating zero and returns the length, so the buffer is cut to it.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<AppendFile> AppendFile::open(const std::string& path) {
  // With O_APPEND the system moves to the current end on each write, so several writers do not
  // overwrite each other, and after a truncate the next write starts at 0.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(opError("open", path));
  return AppendFile(fd, path);
}

void AppendFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  // Makes a second close, such as the destructor's, do nothing.
  handle_ = -1;
}

Result<std::size_t> AppendFile::write(std::string_view data, std::size_t* written) {
  std::size_t done = 0;
  auto count = [&] {
    if (written) *written = done;
  };
  while (done < data.size()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so it gets its own words.
      Error err = n == 0 ? Error("write " + path_ + ": nothing written") : opError("write", path_);
      // Reports partial progress: if 4 of 10 bytes went out before the error, the caller sees 4.
      count();
      return fail(err);
    }
    done += static_cast<size_t>(n);
  }
  count();
  return done;
}

Result<void> AppendFile::truncate() {
  if (::ftruncate(static_cast<int>(handle_), 0) != 0) return fail(opError("truncate", path_));
  return {};
}

namespace detail {

Result<NewFile> NewFile::create(const std::string& path, FileAccess access) {
  // Its final mode from the first moment, whatever the umask: a reader that finds the file after the
  // rename never meets it half-permitted. O_EXCL never opens a planted file or link.
  const mode_t mode = access == FileAccess::othersRead ? 0644 : 0600;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(opError("create", path));
  // The umask narrows the mode given to open: 0644 under 077 creates 0600, and this call restores
  // 0644.
  if (::fchmod(fd, mode) != 0) {
    // The caller gets no NewFile on this path, so the new file must be closed and unlinked here.
    auto err = opError("chmod", path);
    ::close(fd);
    (void)::unlink(path.c_str());
    return fail(std::move(err));
  }
  return NewFile(fd, path);
}

Result<void> NewFile::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(opError("write", path_));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> NewFile::flush() {
  if (::fsync(static_cast<int>(handle_)) != 0) return fail(opError("flush", path_));
  return {};
}

Result<void> NewFile::close() {
  if (handle_ < 0) return {};
  // The handle is cleared even if close fails: Linux has released the number by then, and closing
  // it again could hit a file another thread has just opened.
  int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0) return fail(opError("close", path_));
  return {};
}

bool alreadyExists(const Error& err) { return err.code() == static_cast<std::uint32_t>(EEXIST); }

Result<void> renameDurably(const std::string& from, const std::string& to) {
  if (auto r = renameFile(from, to); !r) return r;
  // The rename lives in the folder: flush it too, or a power loss may bring back the old name.
  const std::string dir = dirName(to);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(opError("open", dir));
  const bool synced = ::fsync(fd) == 0;
  // Built before the close below, which could overwrite errno.
  Error err = synced ? Error("") : opError("flush", dir);
  ::close(fd);
  if (!synced) return fail(err);
  return {};
}

}  // namespace detail

Result<std::int64_t> AppendFile::size() const {
  struct stat st{};
  // Asks the descriptor, not the path, so the size is that of the open file even after it was
  // renamed.
  if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(opError("stat", path_));
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace qva::fs

#pragma once
// Files and folders, with paths as UTF-8 text. Errors read "<op> <path>: <system words>".

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace qva::fs {

#ifdef _WIN32
inline constexpr char separator = '\\';
#else
inline constexpr char separator = '/';
#endif

// Reads a whole file; larger than maxBytes is an error rather than an exhausted memory.
Result<std::string> readFile(const std::string& path, std::int64_t maxBytes = 64 << 20);

// Creates or truncates the file and writes data. Where the platform has permission bits a new file is
// owner-only (0600); on Windows the file is simply not read-only.
Result<void> writeFile(const std::string& path, std::string_view data);

// Who may open a file that replaceFile writes. Where the platform has permission bits the file is
// owner-only (0600) unless it is for everyone to read.
enum class FileAccess {
  inherited,   // Windows: what the folder hands down
  adminsOnly,  // Windows: SYSTEM and Administrators, plus the writing account when it is neither of
               // them (a development copy in one's own folder stays usable); nothing inherited
  othersRead,  // Windows: as inherited; elsewhere 0644, for a file another process reads
};

// The steps of replaceFile, in order, as its test seam sees them.
enum class ReplaceStep { created, halfWritten, written, flushed };

struct ReplaceOptions {
  FileAccess access = FileAccess::inherited;
  // Called after each step; an error stops the replacement there, as a failing system call would,
  // and becomes its result.
  std::function<Result<void>(ReplaceStep)> faultForTesting;
};

// Replaces path as a whole: a temporary file with a unique name is created exclusively beside it
// (with its final permissions from the start), written, flushed to disk and renamed over path with
// write-through; on Linux the folder is flushed too. A crash or power loss leaves the old file or the
// new one, and two writers at once leave one of their texts whole. On failure the temporary file is
// removed and path is as it was.
Result<void> replaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options = {});

// The prefix of replaceFile's temporary names beside path; for tests that look for leftovers.
std::string replaceTempPrefix(const std::string& path);

Result<void> makeDirs(const std::string& path);
Result<void> removeFile(const std::string& path);
// Renames, replacing an existing target.
Result<void> renameFile(const std::string& from, const std::string& to);
Result<std::int64_t> fileSize(const std::string& path);
bool exists(const std::string& path);

std::string join(std::string_view dir, std::string_view name);
// The folder part of a path ("." when it has none).
std::string dirName(std::string_view path);

// The running executable's full path, or an error.
Result<std::string> exePath();
// The executable's folder, worked out on each call; "." when the path cannot be determined.
std::string exeDir();

// A file opened for appending, shared so that other processes may append and rename it too.
class AppendFile {
 public:
  static Result<AppendFile> open(const std::string& path);
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Appends all of data at the end of the file; returns the bytes written. On a failure part-way,
  // `written` (when given) still counts the bytes that reached the file.
  Result<std::size_t> write(std::string_view data, std::size_t* written = nullptr);
  Result<std::int64_t> size() const;
  // Cuts the file to nothing, in place; later writes go on at its new end.
  Result<void> truncate();
  void close();

 private:
  explicit AppendFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;
  std::string path_;
};

}  // namespace qva::fs

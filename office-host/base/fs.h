#pragma once
// Files and folders, with paths as UTF-8 text. Errors read "<op> <path>: <system words>".

#include <cstdint>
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

// Writes a sibling temporary file and renames it over path, so that a failure part-way leaves the
// earlier file as it was. The new file does not keep the old one's permissions.
Result<void> replaceFile(const std::string& path, std::string_view data);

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

  // Appends all of data at the end of the file; returns the bytes written.
  Result<std::size_t> write(std::string_view data);
  Result<std::int64_t> size() const;
  void close();

 private:
  explicit AppendFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;
  std::string path_;
};

}  // namespace qva::fs

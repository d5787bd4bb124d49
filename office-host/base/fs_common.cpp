#include "base/fs.h"

namespace qva::fs {

static bool isSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!isSeparator(out.back())) out += separator;
  out += name;
  return out;
}

std::string dirName(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && !isSeparator(path[end - 1])) --end;
  if (end == 0) return ".";
  size_t cut = end;
  while (cut > 1 && isSeparator(path[cut - 1])) --cut;  // keep a lone root separator
#ifdef _WIN32
  if (cut == 2 && path[1] == ':') return std::string(path.substr(0, 3));  // "C:\"
#endif
  return std::string(path.substr(0, cut));
}

Result<void> replaceFile(const std::string& path, std::string_view data) {
  const std::string temp = path + ".new";
  if (auto r = writeFile(temp, data); !r) {
    (void)removeFile(temp);
    return r;
  }
  if (auto r = renameFile(temp, path); !r) {
    (void)removeFile(temp);
    return r;
  }
  return {};
}

std::string exeDir() {
  auto path = exePath();
  if (!path || path->empty()) return ".";
  return dirName(*path);
}

// Handles move with the object; close() is the platform's.
AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

}  // namespace qva::fs

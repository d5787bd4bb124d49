#include "base/fs.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "base/fs_replace.h"

namespace qva::fs {

static bool isSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

std::string join(std::string_view dir, std::string_view name) {
  // An empty dir must not gain a separator, which would turn "b" into a path at the root; back()
  // also needs a non-empty string.
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!isSeparator(out.back())) out += separator;
  out += name;
  return out;
}

// Drops the last name, then the separators before it: "a//b" has end 3 and cut 1, giving "a". A
// trailing separator counts as an empty last name, so "a/b/" gives "a/b".
std::string dirName(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && !isSeparator(path[end - 1])) --end;
  if (end == 0) return ".";
  size_t cut = end;
  while (cut > 1 && isSeparator(path[cut - 1])) --cut;  // keep a lone root separator
#ifdef _WIN32
  // Without its separator "C:" would mean the current folder of that drive, not its root.
  if (cut == 2 && path[1] == ':') return std::string(path.substr(0, 3));  // "C:\"
#endif
  return std::string(path.substr(0, cut));
}

namespace detail {
std::string protectedAclSddl(std::string_view writerSid, bool writerIsAdministrator) {
  std::string sddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  if (!writerIsAdministrator && writerSid != "S-1-5-18" && writerSid != "S-1-5-32-544")
    sddl += fmt::format("(A;;FA;;;{})", writerSid);
  return sddl;
}
}  // namespace detail

std::string replaceTempPrefix(const std::string& path) { return path + ".tmp-"; }

// A name no other writer picks: random bits, so two processes (or two tasks) never share a
// temporary file; the exclusive create catches the rare clash.
static std::string tempName(const std::string& path) {
  static std::mutex mu;
  static std::random_device device;
  std::uint64_t bits;
  {
    // Concurrent calls on the one shared random_device would be a data race.
    std::lock_guard lock(mu);
    bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
  bits ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return fmt::format("{}{:016x}", replaceTempPrefix(path), bits);
}

Result<void> replaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  auto step = [&](ReplaceStep s) -> Result<void> {
    return options.faultForTesting ? options.faultForTesting(s) : Result<void>();
  };
  constexpr int attempts = 8;  // each name has 64 random bits: a clash is a fault, not bad luck
  std::optional<detail::NewFile> file;
  std::string temp;
  for (int i = 0; i < attempts && !file; ++i) {
    temp = tempName(path);
    auto created = detail::NewFile::create(temp, options.access);
    // A name clash leads to another try; a different error, or a clash on the last try, returns at
    // once, so file holds a value after the loop.
    if (created) file.emplace(std::move(*created));
    else if (!detail::alreadyExists(created.error()) || i + 1 == attempts) return fail(created.error());
  }
  auto written = [&]() -> Result<void> {
    if (auto r = step(ReplaceStep::created); !r) return r;
    // An odd size puts the extra byte in the second half: 5 bytes go as 2 and 3.
    const std::string_view first = data.substr(0, data.size() / 2);
    if (auto r = file->write(first); !r) return r;
    if (auto r = step(ReplaceStep::halfWritten); !r) return r;
    if (auto r = file->write(data.substr(first.size())); !r) return r;
    if (auto r = step(ReplaceStep::written); !r) return r;
    if (auto r = file->flush(); !r) return r;
    if (auto r = file->close(); !r) return r;
    if (auto r = step(ReplaceStep::flushed); !r) return r;
    return detail::renameDurably(temp, path);
  }();
  if (!written) {
    // Closed before the removal, because Windows can refuse to delete a file that is still open.
    file.reset();
    (void)removeFile(temp);
  }
  return written;
}

std::string exeDir() {
  auto path = exePath();
  if (!path || path->empty()) return ".";
  return dirName(*path);
}

// Handles move with the object; close() is the platform's.
AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  // The source gives up its handle, or both destructors would close it.
  other.handle_ = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  // Without this test a self-move would close the file and lose its handle.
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

#pragma once
// The file-system calls of the files channel, as one small interface: the machine's own, and in tests
// decorators that make chosen paths fail (tests run as root, and Wine enforces no permissions, so
// "access denied" only ever comes from such a fake). Errors read "<op> <path>: <system words>" and carry
// the system's code directly (see friendlyFSError).

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"

namespace qva::files {

struct FileInfo {
  bool dir = false;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

// A file open for reading. It keeps the access it was opened with: reading needs no impersonation.
class ReadFile {
 public:
  virtual ~ReadFile() = default;
  // Up to buf.size() bytes; 0 at the end of the file.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

// Drive types as GetDriveType numbers them; only the two that need a medium matter here.
inline constexpr int driveRemovable = 2;
inline constexpr int driveCdrom = 5;

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The attributes of path; following a link is the platform's usual reading of attributes.
  virtual Result<FileInfo> stat(const std::string& path) = 0;
  // The names in a folder (no "." or ".."), in no particular order.
  virtual Result<std::vector<std::string>> readDir(const std::string& path) = 0;
  // Creates one folder; its parent must exist.
  virtual Result<void> makeDir(const std::string& path) = 0;
  // Creates a new file with data, failing if anything is already at path; never follows a link. When
  // writing or closing fails after the file was made, the file is removed again before the error.
  virtual Result<void> createNew(const std::string& path, std::string_view data) = 0;
  virtual Result<void> remove(const std::string& path) = 0;
  virtual Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) = 0;
  // Bytes available to this process on path's volume; nullopt when that cannot be told.
  virtual std::optional<std::int64_t> diskFree(const std::string& path) = 0;
};

// The machine's own file system (Windows calls; POSIX calls in the Linux build).
FileSystem& systemFileSystem();

// Whether path is on a disk of this machine (isLocalWindowsPath with GetDriveType; every absolute path
// in the Linux build).
bool isLocalPath(const std::string& path);

// The file system with a rule for this process's own identity: while the calling thread acts as the
// signed-in user every call goes through; with the agent's own identity, a path that is not on a local
// disk (a share, a WebDAV folder, a drive mapped to a server) is refused as access denied, so that the
// computer's account never signs in to a server for a path that a user or a viewer chose.
class AgentLocalOnly final : public FileSystem {
 public:
  AgentLocalOnly(FileSystem& inner, std::function<bool()> actingAsUser,
                 std::function<bool(const std::string&)> isLocal = isLocalPath);
  Result<FileInfo> stat(const std::string& path) override;
  Result<std::vector<std::string>> readDir(const std::string& path) override;
  Result<void> makeDir(const std::string& path) override;
  Result<void> createNew(const std::string& path, std::string_view data) override;
  Result<void> remove(const std::string& path) override;
  Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) override;
  std::optional<std::int64_t> diskFree(const std::string& path) override;

 private:
  Result<void> allowed(std::string_view op, const std::string& path);
  FileSystem& inner_;
  std::function<bool()> actingAsUser_;
  std::function<bool(const std::string&)> isLocal_;
};

// What a system code means, per platform: Windows 5; 2, 3, 53; 80, 183. The Linux build: EACCES and
// EPERM; ENOENT and ENOTDIR; EEXIST.
bool isAccessDeniedCode(std::uint32_t code);
bool isNotFoundCode(std::uint32_t code);
bool isAlreadyExistsCode(std::uint32_t code);
// One code of each kind, for refusals and fakes: Windows 5, 2 and 183; EACCES, ENOENT and EEXIST.
std::uint32_t accessDeniedCode();
std::uint32_t notFoundCode();
std::uint32_t alreadyExistsCode();

// A Windows FILETIME (100 ns ticks since 1601-01-01 UTC) as a system-clock time. The clock spans only
// about 1678 to 2262; a time outside that (a file stamped 1601, or 30828) is clamped to its ends.
std::chrono::system_clock::time_point fromFileTimeTicks(std::uint64_t ticks);

// Whether a Windows reparse point's tag makes it a link (IsReparseTagNameSurrogate: symbolic links,
// junctions, mount points, WSL links), which is never followed. Every other reparse point (cloud-sync
// placeholders, deduplicated and compressed files) is the file itself and passes.
bool isLinkReparseTag(std::uint32_t tag);

// A path error as the platform words it ("<op> <path>: <words>"), carrying code directly.
Error pathError(std::string_view op, std::string_view path, std::uint32_t code);

}  // namespace qva::files

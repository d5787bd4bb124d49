#pragma once
// The platform steps behind replaceFile (fs_common.cpp), one set per platform file.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs.h"

namespace qva::fs::detail {

// A file created exclusively, for writing; closed when destroyed.
class NewFile {
 public:
  // Fails with an error for which alreadyExists() is true when the name is taken.
  static Result<NewFile> create(const std::string& path, FileAccess access);
  NewFile(NewFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = -1; }
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  ~NewFile() { (void)close(); }

  Result<void> write(std::string_view data);
  Result<void> flush();  // to the disk, not only to the system's cache
  Result<void> close();

 private:
  NewFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;
  std::string path_;
};

bool alreadyExists(const Error& err);

// The ACL of FileAccess::adminsOnly in SDDL, for a file written by the account writerSid: full control
// (FA) for SYSTEM (SY) and Administrators (BA), and for the writer unless it is one of those or writes
// as an administrator (its Administrators group enabled, as in an elevated setup), which reaches the
// file through BA already; "P" keeps whatever the folder hands down out.
std::string protectedAclSddl(std::string_view writerSid, bool writerIsAdministrator);

// Renames over an existing target and returns once the rename is on disk.
Result<void> renameDurably(const std::string& from, const std::string& to);

}  // namespace qva::fs::detail

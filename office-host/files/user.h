#pragma once
// The person signed in at the office computer's console: their token, work done while impersonating
// them, the four file operations built on that, their Desktop, and free disk space.
//
// Impersonation belongs to the calling thread, so viewer-steered file work runs on threads this program
// owns (the files channel's file-work thread and browse tasks), never on a WebRTC callback thread. A
// guard always reverts; if reverting fails, the process ends rather than go on as the user.
//
// The Linux build's stand-in: the current Unix user is the signed-in user unless the stand-ins' file
// "nobody-signed-in" exists; impersonating changes nothing; the Desktop is "Desktop" in the stand-ins'
// folder, or the folder named in its "desktop" file; "disk-free" (if present) holds the free bytes
// reported for every folder.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "desktop/consoleuser.h"  // errNobodySignedIn
#include "files/filesystem.h"

namespace qva::files {

// An access token of the signed-in user; closed when destroyed.
class UserToken {
 public:
  virtual ~UserToken() = default;
  // The operating system's handle (a HANDLE on Windows); for the platform's own calls only.
  virtual std::intptr_t native() const = 0;
};

enum class KnownFolder { desktop };  // FOLDERID_Desktop

// Where the signed-in user's identity comes from: the platform's seam, faked in tests.
class UserSystem {
 public:
  virtual ~UserSystem() = default;
  // The console session's user token; errNobodySignedIn when there is none (the system's reason is not
  // passed on).
  virtual Result<std::unique_ptr<UserToken>> consoleUserToken() = 0;
  // The calling thread takes on / gives up the token's identity.
  virtual Result<void> impersonate(const UserToken& token) = 0;
  virtual Result<void> revert() = 0;
  // A known folder of the token's user; "SHGetKnownFolderPath: hresult 0x%x" on failure.
  virtual Result<std::string> knownFolderPath(KnownFolder folder, const UserToken& token) = 0;
  // The token's user's profile folder.
  virtual Result<std::string> profileDir(const UserToken& token) = 0;
};

// The machine's own (WTSQueryUserToken and ImpersonateLoggedOnUser; the stand-in in the Linux build).
UserSystem& systemUserSystem();

// Failing to revert leaves the thread as the user: by default that ends the process.
using RevertFailed = std::function<void(const Error&)>;

class SignedInUser {
 public:
  SignedInUser(UserSystem& system, FileSystem& fs, RevertFailed revertFailed = {});

  // Runs work on the calling thread as the signed-in user (a fresh token each call) and returns its
  // error, or the error that kept it from running: errNobodySignedIn, or "could not act as the
  // signed-in user: %v".
  Result<void> asConsoleUser(const std::function<Result<void>()>& work);

  // The size of a file; "%s is a folder" (its last element) for a folder.
  Result<std::int64_t> statAsUser(const std::string& path);
  // A file opened for reading as the user; reading it later needs no impersonation.
  Result<std::unique_ptr<ReadFile>> openAsUser(const std::string& path);
  // Creates that one folder as the user.
  Result<void> mkdirAsUser(const std::string& path);
  // As the user: path is a folder in which a new file can be created (a test file, removed again).
  // "%s is not a folder"; "that folder cannot be written to".
  Result<void> writableDirAsUser(const std::string& path);
  // The known folder of the token's user.
  Result<std::string> knownFolderPathFor(KnownFolder folder, const UserToken& token);

  // Free bytes on folder's volume, asked as the user (their quota applies, and a folder only they can
  // reach is asked with their credentials); nullopt when that cannot be told (skip the check).
  std::optional<std::int64_t> diskFree(const std::string& folder);

  FileSystem& fs() { return fs_; }
  UserSystem& system() { return system_; }

 private:
  UserSystem& system_;
  FileSystem& fs_;
  RevertFailed revertFailed_;
};

// Whether the calling thread is inside asConsoleUser's work, acting as the signed-in user.
bool actingAsSignedInUser();

// The default folder for received files: fixedDir when set, else the user's Desktop (where it has been
// moved to), else their profile's Desktop subfolder, else their profile folder. errNobodySignedIn when
// nobody is signed in. Existence is checked as the signed-in user: a Desktop redirected to a server
// is reached with the user's credentials, never the computer's.
Result<std::string> destination(SignedInUser& user, const std::string& fixedDir = {});

// The machine's signed-in user over systemUserSystem() and systemFileSystem(), the latter refusing
// non-local paths to the agent's own identity (AgentLocalOnly).
SignedInUser& signedInUser();

// "%d B" below 1024, else KB, MB, GB, TB (powers of 1024): "%.0f %s" from 10 on, "%.1f %s" below,
// halves rounded to even.
std::string humanBytes(std::int64_t n);

}  // namespace qva::files

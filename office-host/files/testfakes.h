#pragma once
// Fakes of the signed-in user and the file system for the files tests. Tests run as root (and Wine
// enforces no permissions), so access denied comes from DenyingFileSystem, a decorator over the real one.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "files/filesystem.h"
#include "files/paths.h"
#include "files/user.h"

namespace qva::files::testing {

class FakeUserSystem final : public UserSystem {
 public:
  class Token final : public UserToken {
   public:
    explicit Token(FakeUserSystem& sys) : sys_(sys) { ++sys_.openTokens; }
    ~Token() override { --sys_.openTokens; }
    std::intptr_t native() const override { return 42; }

   private:
    FakeUserSystem& sys_;
  };

  Result<std::unique_ptr<UserToken>> consoleUserToken() override {
    if (nobodySignedIn) return fail(errNobodySignedIn());
    return std::unique_ptr<UserToken>(std::make_unique<Token>(*this));
  }
  Result<void> impersonate(const UserToken&) override {
    if (impersonateError) return fail(*impersonateError);
    ++impersonating;
    return {};
  }
  Result<void> revert() override {
    if (revertError) return fail(*revertError);
    --impersonating;
    return {};
  }
  Result<std::string> knownFolderPath(KnownFolder, const UserToken&) override {
    if (desktopError) return fail(*desktopError);
    return desktop;
  }
  Result<std::string> profileDir(const UserToken&) override {
    if (profileError) return fail(*profileError);
    return profile;
  }

  std::atomic<bool> nobodySignedIn{false};
  std::optional<Error> impersonateError, revertError, desktopError, profileError;
  std::string desktop, profile;
  std::atomic<int> openTokens{0};
  std::atomic<int> impersonating{0};
};

// The real file system, with chosen paths answering access denied.
class DenyingFileSystem final : public FileSystem {
 public:
  explicit DenyingFileSystem(FileSystem& inner = systemFileSystem()) : inner_(inner) {}

  // Every call on path fails with access denied.
  void deny(const std::string& path) {
    std::lock_guard lock(mu_);
    denied_.insert(path);
  }
  // Nothing new may be created in folder (reading it still works).
  void denyCreateIn(const std::string& folder) {
    std::lock_guard lock(mu_);
    readOnly_.insert(folder);
  }
  // Runs during each stat, with the path: a test can watch what is read, and on which thread.
  std::function<void(const std::string&)> onStat;
  // Likewise for each free-space question.
  std::function<void(const std::string&)> onDiskFree;
  std::optional<std::int64_t> freeBytes;
  // A full disk: a new file is made, but writing any byte into it fails, and the file stays (as the
  // real calls leave it when they do not clean up after themselves).
  std::atomic<bool> diskFull{false};

  Result<FileInfo> stat(const std::string& path) override {
    if (onStat) onStat(path);
    if (denied(path)) return fail(pathError("stat", path, accessDeniedCode()));
    return inner_.stat(path);
  }
  Result<std::vector<std::string>> readDir(const std::string& path) override {
    if (denied(path)) return fail(pathError("open", path, accessDeniedCode()));
    return inner_.readDir(path);
  }
  Result<void> makeDir(const std::string& path) override {
    if (denied(path) || readOnlyParent(path)) return fail(pathError("mkdir", path, accessDeniedCode()));
    return inner_.makeDir(path);
  }
  Result<void> createNew(const std::string& path, std::string_view data) override {
    if (denied(path) || readOnlyParent(path)) return fail(pathError("open", path, accessDeniedCode()));
    if (diskFull && !data.empty()) {
      if (auto made = inner_.createNew(path, {}); !made) return made;
      return fail(Error("write " + path + ": there is not enough space on the disk"));
    }
    return inner_.createNew(path, data);
  }
  Result<void> remove(const std::string& path) override {
    if (denied(path)) return fail(pathError("remove", path, accessDeniedCode()));
    return inner_.remove(path);
  }
  Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) override {
    if (denied(path)) return fail(pathError("open", path, accessDeniedCode()));
    return inner_.openRead(path);
  }
  std::optional<std::int64_t> diskFree(const std::string& path) override {
    if (onDiskFree) onDiskFree(path);
    if (freeBytes) return freeBytes;
    return inner_.diskFree(path);
  }

 private:
  bool denied(const std::string& path) {
    std::lock_guard lock(mu_);
    return denied_.contains(path);
  }
  bool readOnlyParent(const std::string& path) {
    std::lock_guard lock(mu_);
    return readOnly_.contains(parentPath(path));
  }
  FileSystem& inner_;
  std::mutex mu_;
  std::set<std::string> denied_, readOnly_;
};

}  // namespace qva::files::testing

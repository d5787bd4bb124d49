// The Linux build's signed-in user: the current Unix user, unless the stand-ins' "nobody-signed-in"
// file exists. Nothing is impersonated (the development agent already runs as that user). The Desktop
// is "Desktop" in the stand-ins' folder (made when missing) or the folder named in its "desktop" file;
// the profile folder is the stand-ins' folder.
#include "base/fs.h"
#include "base/standins.h"
#include "files/user.h"

namespace qva::files {
namespace {

class StandInToken final : public UserToken {
 public:
  std::intptr_t native() const override { return 0; }
};

class StandInUserSystem final : public UserSystem {
 public:
  Result<std::unique_ptr<UserToken>> consoleUserToken() override {
    auto dir = standInDir();
    if (!dir || fs::exists(fs::join(*dir, "nobody-signed-in"))) return fail(errNobodySignedIn());
    return std::unique_ptr<UserToken>(std::make_unique<StandInToken>());
  }
  Result<void> impersonate(const UserToken&) override { return {}; }
  Result<void> revert() override { return {}; }

  Result<std::string> knownFolderPath(KnownFolder, const UserToken&) override {
    auto dir = standInDir();
    if (!dir) return fail(dir.error());
    if (auto named = fs::readFile(fs::join(*dir, "desktop"), 4096)) {
      std::string path = *named;
      while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
      return path;
    }
    std::string desktop = fs::join(*dir, "Desktop");
    if (!fs::exists(desktop))
      if (auto made = fs::makeDirs(desktop); !made) return fail(made.error());
    return desktop;
  }

  Result<std::string> profileDir(const UserToken&) override { return standInDir(); }
};

}  // namespace

UserSystem& systemUserSystem() {
  static StandInUserSystem system;
  return system;
}

}  // namespace qva::files

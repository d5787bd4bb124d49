// The signed-in user on Windows: the console session's token from terminal services, impersonated on
// the calling thread.
#include <windows.h>
#include <shlobj.h>

#include <fmt/format.h>

#include "base/system.h"
#include "base/systemdll_windows.h"
#include "base/wide.h"
#include "files/user.h"

namespace qva::files {
namespace {

// FOLDERID_Desktop, spelled out so that no GUID library is needed.
constexpr GUID folderIdDesktop = {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};

// Owns the handle and closes it exactly once, when destroyed. native() and handle() lend it out,
// so a borrowed handle must not be closed or used after the token is gone.
class WindowsToken final : public UserToken {
 public:
  explicit WindowsToken(HANDLE h) : h_(h) {}
  ~WindowsToken() override { CloseHandle(h_); }
  std::intptr_t native() const override { return reinterpret_cast<std::intptr_t>(h_); }
  HANDLE handle() const { return h_; }

 private:
  HANDLE h_;
};

HANDLE handleOf(const UserToken& token) { return reinterpret_cast<HANDLE>(token.native()); }

class WindowsUserSystem final : public UserSystem {
 public:
  Result<std::unique_ptr<UserToken>> consoleUserToken() override {
    const DWORD session = WTSGetActiveConsoleSessionId();
    if (session == 0xFFFFFFFF) return fail(errNobodySignedIn());
    auto queryUserToken = systemdll::wtsQueryUserToken();
    if (!queryUserToken) return fail(queryUserToken.error().matching(errNobodySignedIn()));
    HANDLE token = nullptr;
    // Any failure (the logon screen, no privilege) means there is nobody to act as.
    if (!(*queryUserToken)(session, &token)) return fail(errNobodySignedIn());
    return std::unique_ptr<UserToken>(std::make_unique<WindowsToken>(token));
  }

  Result<void> impersonate(const UserToken& token) override {
    if (!ImpersonateLoggedOnUser(handleOf(token))) return fail(lastSystemError());
    return {};
  }

  Result<void> revert() override {
    if (!RevertToSelf()) return fail(wrap(lastSystemError(), "RevertToSelf"));
    return {};
  }

  // The folder argument is ignored because KnownFolder has only the one value. Adding another
  // means choosing the GUID here.
  Result<std::string> knownFolderPath(KnownFolder, const UserToken& token) override {
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(folderIdDesktop, 0, handleOf(token), &path);
    std::string out;
    if (hr == S_OK && path) out = narrow(path);
    // The buffer has to be freed whether or not the call succeeded; CoTaskMemFree accepts null.
    CoTaskMemFree(path);
    if (hr != S_OK || out.empty())
      return fail(fmt::format("SHGetKnownFolderPath: hresult 0x{:x}", static_cast<std::uint32_t>(hr)));
    return out;
  }

  Result<std::string> profileDir(const UserToken& token) override {
    auto getProfileDir = systemdll::getUserProfileDirectory();
    if (!getProfileDir) return fail(wrap(getProfileDir.error(), "GetUserProfileDirectory"));
    DWORD size = 0;
    (*getProfileDir)(handleOf(token), nullptr, &size);
    if (size == 0) return fail(wrap(lastSystemError(), "GetUserProfileDirectory"));
    std::wstring buf(size, L'\0');
    if (!(*getProfileDir)(handleOf(token), buf.data(), &size))
      return fail(wrap(lastSystemError(), "GetUserProfileDirectory"));
    buf.resize(wcsnlen(buf.c_str(), buf.size()));
    return narrow(buf);
  }
};

}  // namespace

UserSystem& systemUserSystem() {
  static WindowsUserSystem system;
  return system;
}

}  // namespace qva::files

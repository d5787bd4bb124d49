#include "files/user.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/logger.h"
#include "files/paths.h"

namespace qva::files {
namespace {

thread_local int actingDepth = 0;  // asConsoleUser calls under way on this thread

void endProcess(const Error& err) {
  // Going on would leave this thread, and whatever runs on it next, acting as the user.
  log::fatalf("filetransfer: could not stop acting as the signed-in user: {}", err.message());
}

}  // namespace

// An empty revertFailed is replaced by endProcess, so the guard has a handler to call. system and
// fs are held by reference and must outlive this object.
SignedInUser::SignedInUser(UserSystem& system, FileSystem& fs, RevertFailed revertFailed)
    : system_(system), fs_(fs), revertFailed_(revertFailed ? std::move(revertFailed) : RevertFailed(endProcess)) {}

Result<void> SignedInUser::asConsoleUser(const std::function<Result<void>()>& work) {
  auto token = system_.consoleUserToken();
  if (!token) return fail(token.error());
  if (auto imp = system_.impersonate(**token); !imp)
    return fail("could not act as the signed-in user: " + imp.error().message());
  // Reverts on every way out of the work, an exception included.
  struct Guard {
    SignedInUser& user;
    ~Guard() {
      --actingDepth;
      if (auto rev = user.system_.revert(); !rev) user.revertFailed_(rev.error());
    }
  } guard{*this};
  ++actingDepth;
  return work();
}

bool actingAsSignedInUser() { return actingDepth > 0; }

Result<std::int64_t> SignedInUser::statAsUser(const std::string& path) {
  std::int64_t size = 0;
  auto r = asConsoleUser([&]() -> Result<void> {
    auto info = fs_.stat(path);
    if (!info) return fail(info.error());
    if (info->dir) {
      // A drive root has no last element of its own: it is named whole (C:\ is a folder).
      std::string name = lastElement(path);
      return fail((name.empty() ? path : name) + " is a folder");
    }
    size = info->size;
    return {};
  });
  if (!r) return fail(r.error());
  return size;
}

Result<std::unique_ptr<ReadFile>> SignedInUser::openAsUser(const std::string& path) {
  std::unique_ptr<ReadFile> file;
  auto r = asConsoleUser([&]() -> Result<void> {
    auto f = fs_.openRead(path);
    if (!f) return fail(f.error());
    file = std::move(*f);
    return {};
  });
  if (!r) return fail(r.error());
  return file;
}

Result<void> SignedInUser::mkdirAsUser(const std::string& path) {
  return asConsoleUser([&] { return fs_.makeDir(path); });
}

Result<void> SignedInUser::writableDirAsUser(const std::string& path) {
  return asConsoleUser([&]() -> Result<void> {
    auto info = fs_.stat(path);
    if (!info) return fail(info.error());
    if (!info->dir) return fail(path + " is not a folder");
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::string probe = joinPath(path, fmt::format(".quelmar-write-test-{}", nanos));
    // Empty: on a full disk the folder is still writable, and the free-space check then says why the
    // file does not fit. createNew removes what it made when it fails; a probe it made is removed here.
    if (!fs_.createNew(probe, {})) return fail("that folder cannot be written to");
    (void)fs_.remove(probe);
    return {};
  });
}

Result<std::string> SignedInUser::knownFolderPathFor(KnownFolder folder, const UserToken& token) {
  return system_.knownFolderPath(folder, token);
}

std::optional<std::int64_t> SignedInUser::diskFree(const std::string& folder) {
  std::optional<std::int64_t> free;
  (void)asConsoleUser([&]() -> Result<void> {
    free = fs_.diskFree(folder);
    return {};
  });
  return free;
}

Result<std::string> destination(SignedInUser& user, const std::string& fixedDir) {
  if (!fixedDir.empty()) return fixedDir;
  auto token = user.system().consoleUserToken();
  if (!token) return fail(token.error());
  auto isFolder = [&](const std::string& p) {
    bool folder = false;
    (void)user.asConsoleUser([&]() -> Result<void> {
      auto info = user.fs().stat(p);
      folder = info && info->dir;
      return {};
    });
    return folder;
  };
  auto desktop = user.knownFolderPathFor(KnownFolder::desktop, **token);
  if (desktop && !desktop->empty() && isFolder(*desktop)) return *desktop;
  auto profile = user.system().profileDir(**token);
  if (!profile) {
    if (!desktop) return fail(wrap(desktop.error(), "no desktop for the signed-in user"));
    return fail(wrap(profile.error(), "no desktop for the signed-in user: " + (desktop->empty() ? std::string("the Desktop folder is unknown") : *desktop + " is not a folder")));
  }
  if (std::string sub = joinPath(*profile, "Desktop"); isFolder(sub)) return sub;
  if (isFolder(*profile)) return *profile;
  return fail("no writable destination for the signed-in user");
}

SignedInUser& signedInUser() {
  static AgentLocalOnly fs(systemFileSystem(), actingAsSignedInUser);
  static SignedInUser user(systemUserSystem(), fs);
  return user;
}

std::string humanBytes(std::int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
  // The value is n / 1024^k exactly; rounding is done on that fraction in integers, so a half is a
  // true half and goes to the even digit on every C runtime.
  int k = 1;
  while (k < 4 && n >> (10 * k) >= 1024) ++k;
  const int shift = 10 * k;
  // The unrounded quotient decides: 10239 >> 10 is 9, so it keeps a decimal and rounds up to "10.0
  // KB", while 10240 gives "10 KB".
  const bool decimal = (n >> shift) < 10;
  // With one decimal n is below 10 * 2^40, so ten times it fits 64 bits.
  const std::uint64_t num = static_cast<std::uint64_t>(n) * (decimal ? 10 : 1);
  std::uint64_t v = num >> shift;
  const std::uint64_t rem = num & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  // For 1280, num is 12800, v is 12 and rem is 512, exactly half; 12 is even, so the result stays
  // "1.2 KB".
  if (rem > half || (rem == half && (v & 1))) ++v;
  if (decimal) return fmt::format("{}.{} {}", v / 10, v % 10, units[k - 1]);
  return fmt::format("{} {}", v, units[k - 1]);
}

}  // namespace qva::files

#include "files/user.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <filesystem>

#include "base/fs.h"
#include "files/paths.h"
#include "files/testfakes.h"
#include "testing/tempdir.h"

namespace qva::files {
namespace {

using testing::DenyingFileSystem;
using testing::FakeUserSystem;

// Removes a file or an empty folder, and returns false on failure instead of throwing. Going
// through u8string makes the path's bytes read as UTF-8 rather than in the platform's narrow
// encoding.
bool removeFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::remove(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
}

struct UserFixture : ::testing::Test {
  FakeUserSystem sys;
  // Despite this member's name, fs::writeFile in the tests still means the namespace, because
  // lookup before :: ignores variables. A plain fs.denyCreateIn reaches the member.
  DenyingFileSystem fs;
  std::vector<std::string> revertFailures;
  // Declared after sys and fs because it keeps references to both, and so is destroyed before
  // them.
  SignedInUser user{sys, fs, [this](const Error& e) { revertFailures.push_back(e.message()); }};
  qva::testing::TempDir dir;
};

TEST_F(UserFixture, WorkRunsImpersonatedAndAlwaysReverts) {
  // Starts at -1, so work that did not run cannot be mistaken for work that ran without
  // impersonation.
  int seen = -1;
  auto ok = user.asConsoleUser([&]() -> Result<void> {
    seen = sys.impersonating;
    return {};
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen, 1);
  auto failed = user.asConsoleUser([&]() -> Result<void> { return fail("work failed"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "work failed");
  EXPECT_EQ(sys.impersonating, 0);
  EXPECT_EQ(sys.openTokens, 0);  // every token closed again
  EXPECT_TRUE(revertFailures.empty());
}

TEST_F(UserFixture, NobodySignedInStopsEveryOperation) {
  sys.nobodySignedIn = true;
  bool ran = false;
  auto r = user.asConsoleUser([&]() -> Result<void> {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNobodySignedIn()));
  EXPECT_EQ(r.error().message(), "nobody is signed in at the office computer");
  const std::string d = dir.path();
  EXPECT_TRUE(user.statAsUser(d).error().is(errNobodySignedIn()));
  EXPECT_TRUE(user.openAsUser(d).error().is(errNobodySignedIn()));
  EXPECT_TRUE(user.mkdirAsUser(joinPath(d, "x")).error().is(errNobodySignedIn()));
  EXPECT_TRUE(user.writableDirAsUser(d).error().is(errNobodySignedIn()));
  EXPECT_TRUE(destination(user).error().is(errNobodySignedIn()));
  // The refused mkdir above must have stopped before touching the disk.
  EXPECT_FALSE(fs::exists(joinPath(d, "x")));
  // A fixed folder needs nobody.
  EXPECT_EQ(destination(user, d).value_or(""), d);
}

TEST_F(UserFixture, RefusedImpersonationRunsNothing) {
  sys.impersonateError = Error::system("Access is denied.", 5);
  bool ran = false;
  auto r = user.asConsoleUser([&]() -> Result<void> {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not act as the signed-in user: Access is denied.");
  // The token was obtained before impersonation was refused, so it still has to be closed.
  EXPECT_EQ(sys.openTokens, 0);
}

TEST_F(UserFixture, FailedRevertIsReported) {
  sys.revertError = Error("revert failed");
  auto r = user.asConsoleUser([]() -> Result<void> { return {}; });
  // The work's success is kept even though the revert after it failed; the failure reaches only
  // the handler.
  EXPECT_TRUE(r);
  EXPECT_EQ(revertFailures, std::vector<std::string>{"revert failed"});
}

#ifndef _WIN32
TEST(SignedInUserDeathTest, FailedRevertEndsTheProcess) {
  FakeUserSystem sys;
  sys.revertError = Error("revert failed");
  // No handler is passed, so the failed revert takes the default path, which ends the process with
  // code 1. EXPECT_EXIT runs the statement in a child process, so the test program itself
  // survives.
  SignedInUser user(sys, systemFileSystem());
  EXPECT_EXIT((void)user.asConsoleUser([]() -> Result<void> { return {}; }), ::testing::ExitedWithCode(1),
              "could not stop acting as the signed-in user: revert failed");
}
#endif

TEST_F(UserFixture, FileOperations) {
  ASSERT_TRUE(fs::writeFile(dir.file("a.txt"), "hello"));
  EXPECT_EQ(user.statAsUser(dir.file("a.txt")).value_or(-1), 5);
  auto folder = user.statAsUser(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), lastElement(dir.path()) + " is a folder");
#ifdef _WIN32
  const std::string root = "C:\\";
#else
  const std::string root = "/";
#endif
  auto atRoot = user.statAsUser(root);
  ASSERT_FALSE(atRoot);
  EXPECT_EQ(atRoot.error().message(), root + " is a folder");  // not " is a folder"

  auto f = user.openAsUser(dir.file("a.txt"));
  ASSERT_TRUE(f);
  char buf[16];
  EXPECT_EQ((*f)->read(buf).value_or(0), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ((*f)->read(buf).value_or(1), 0u);

  EXPECT_TRUE(user.mkdirAsUser(dir.file("sub")));
  auto again = user.mkdirAsUser(dir.file("sub"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(isAlreadyExistsCode(again.error().directCode().value_or(0)));
  EXPECT_EQ(sys.impersonating, 0);
}

TEST_F(UserFixture, WritableDir) {
  ASSERT_TRUE(fs::writeFile(dir.file("a.txt"), "x"));
  EXPECT_TRUE(user.writableDirAsUser(dir.path()));
  auto notFolder = user.writableDirAsUser(dir.file("a.txt"));
  ASSERT_FALSE(notFolder);
  EXPECT_EQ(notFolder.error().message(), dir.file("a.txt") + " is not a folder");
  auto missing = user.writableDirAsUser(dir.file("gone"));
  ASSERT_FALSE(missing);
  // A missing folder keeps the error from stat, code included, instead of the "is not a folder"
  // text.
  EXPECT_TRUE(isNotFoundCode(missing.error().directCode().value_or(0)));

  // From here the fake refuses new files in this folder while stat still works, so only the probe
  // can fail.
  fs.denyCreateIn(dir.path());
  auto readOnly = user.writableDirAsUser(dir.path());
  ASSERT_FALSE(readOnly);
  EXPECT_EQ(readOnly.error().message(), "that folder cannot be written to");
  // Nothing left behind, either way.
  auto names = systemFileSystem().readDir(dir.path());
  ASSERT_TRUE(names);
  // The first call's probe was removed and the refused one was not created, leaving just the
  // test's own file.
  EXPECT_EQ(*names, std::vector<std::string>{"a.txt"});
}

// On a full disk the folder still takes a new, empty file: the answer is not "cannot be written to"
// (the free-space check then tells the viewer why), and no probe is left behind.
TEST_F(UserFixture, WritableDirOnAFullDiskLeavesNothingBehind) {
  fs.diskFull = true;
  EXPECT_TRUE(user.writableDirAsUser(dir.path()));
  auto names = systemFileSystem().readDir(dir.path());
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty()) << names->front();
}

// The machine's createNew removes a file it made when writing into it fails. The failure is a file-size
// limit of the process (EFBIG after the first byte), which a full disk looks like to the write.
#ifndef _WIN32
TEST(SystemFileSystem, CreateNewRemovesWhatItMadeWhenTheWriteFails) {
  qva::testing::TempDir dir;
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  tiny.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto made = systemFileSystem().createNew(dir.file("x"), "more than one byte");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(made);
  EXPECT_FALSE(fs::exists(dir.file("x")));
  EXPECT_FALSE(systemFileSystem().createNew(dir.path(), "x"));  // never over something already there
  EXPECT_TRUE(fs::exists(dir.path()));
}
#endif

// The Desktop's checks and the free-space question run as the signed-in user: a Desktop redirected to
// a server is reached with the user's credentials, never the computer account's.
TEST_F(UserFixture, DestinationChecksAndFreeSpaceAreAskedAsTheUser) {
  sys.desktop = dir.file("gone");  // not a folder: every fallback is looked at
  sys.profile = dir.path();
  std::vector<std::pair<std::string, bool>> asked;
  fs.onStat = [&](const std::string& p) { asked.emplace_back("stat " + p, actingAsSignedInUser() && sys.impersonating == 1); };
  fs.onDiskFree = [&](const std::string& p) { asked.emplace_back("free " + p, actingAsSignedInUser() && sys.impersonating == 1); };
  fs.freeBytes = 12345;
  EXPECT_EQ(destination(user).value_or(""), dir.path());
  EXPECT_EQ(user.diskFree(dir.path()), std::optional<std::int64_t>(12345));
  ASSERT_EQ(asked.size(), 4u);  // the moved Desktop, profile\Desktop, the profile, the free space
  for (const auto& [what, asUser] : asked) EXPECT_TRUE(asUser) << what;
  EXPECT_FALSE(actingAsSignedInUser());
  sys.nobodySignedIn = true;
  EXPECT_EQ(user.diskFree(dir.path()), std::nullopt);  // nobody to ask as: no check
}

// With the agent's own identity only local paths are touched; as the user everything is passed on.
TEST(AgentLocalOnly, RefusesNonLocalPathsToTheAgentOnly) {
  FakeUserSystem sys;
  DenyingFileSystem inner;
  int reached = 0;
  inner.onStat = [&](const std::string&) { ++reached; };
  inner.freeBytes = 7;
  AgentLocalOnly guarded(inner, actingAsSignedInUser, [](const std::string& p) { return p.rfind("/local", 0) == 0; });
  SignedInUser user(sys, guarded);
  qva::testing::TempDir dir;

  auto remote = guarded.stat("//server/share/Desktop");
  ASSERT_FALSE(remote);
  EXPECT_TRUE(isAccessDeniedCode(remote.error().directCode().value_or(0)));
  EXPECT_FALSE(guarded.readDir("//server/share"));
  EXPECT_FALSE(guarded.makeDir("//server/share/x"));
  EXPECT_FALSE(guarded.createNew("//server/share/x", ""));
  EXPECT_FALSE(guarded.remove("//server/share/x"));
  EXPECT_FALSE(guarded.openRead("//server/share/x"));
  EXPECT_EQ(guarded.diskFree("//server/share"), std::nullopt);
  EXPECT_EQ(reached, 0);

  EXPECT_EQ(guarded.diskFree("/local/x"), std::optional<std::int64_t>(7));
  (void)guarded.stat("/local/x");
  EXPECT_EQ(reached, 1);
  // As the user the same path goes through (to fail or not as the system says).
  EXPECT_EQ(user.diskFree("//server/share"), std::optional<std::int64_t>(7));
  EXPECT_TRUE(user.asConsoleUser([&]() -> Result<void> {
    (void)guarded.stat("//server/share/Desktop");
    return {};
  }));
  EXPECT_EQ(reached, 2);
}

TEST(LocalWindowsPath, OnlyLocalDiskDrives) {
  auto types = [](const std::string& root) {
    if (root == "C:\\") return 3;  // fixed
    if (root == "E:\\") return 2;  // removable
    if (root == "N:\\") return 4;  // network
    if (root == "R:\\") return 6;  // RAM disk
    return 1;                       // no such drive for this identity
  };
  struct Case {
    const char* path;
    bool local;
  };
  const Case cases[] = {
      {"C:\\Users\\u\\Desktop", true}, {"E:\\", true},  {"R:\\tmp", true},
      {"N:\\Desktop", false},            {"Z:\\Desktop", false}, {"\\\\server\\share\\Desktop", false},
      {"\\\\server@SSL\\DavWWWRoot\\Desktop", false}, {"\\\\?\\C:\\x", false}, {"relative", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalWindowsPath(c.path, types), c.local) << c.path;
}

TEST_F(UserFixture, DestinationFallsBackInOrder) {
  const std::string moved = dir.file("D drive desktop");
  const std::string profile = dir.file("profile");
  ASSERT_TRUE(fs::makeDirs(moved));
  ASSERT_TRUE(fs::makeDirs(joinPath(profile, "Desktop")));
  sys.desktop = moved;
  sys.profile = profile;
  // A moved Desktop is followed.
  EXPECT_EQ(destination(user).value_or(""), moved);
  // The known folder fails: the profile's Desktop, then the profile itself.
  sys.desktopError = Error("SHGetKnownFolderPath: hresult 0x80070002");
  EXPECT_EQ(destination(user).value_or(""), joinPath(profile, "Desktop"));
  // With the subfolder gone, the profile itself is the next candidate. The later steps rely on it
  // staying gone.
  ASSERT_TRUE(removeFolder(joinPath(profile, "Desktop")));
  EXPECT_EQ(destination(user).value_or(""), profile);
  // A known folder that is not a folder counts as failing too.
  sys.desktopError.reset();
  sys.desktop = dir.file("nowhere");
  EXPECT_EQ(destination(user).value_or(""), profile);
  // No profile either.
  sys.desktopError = Error("SHGetKnownFolderPath: hresult 0x80070002");
  sys.profileError = Error("GetUserProfileDirectory: failed");
  auto noProfile = destination(user);
  ASSERT_FALSE(noProfile);
  // Both lookups fail here, and the text carries the Desktop's error, not the profile's.
  EXPECT_EQ(noProfile.error().message(), "no desktop for the signed-in user: SHGetKnownFolderPath: hresult 0x80070002");
  sys.profileError.reset();
  // The profile lookup now succeeds but names a folder that does not exist, so both profile
  // candidates fail and the last error is reached.
  sys.profile = dir.file("no profile");
  auto none = destination(user);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no writable destination for the signed-in user");
  EXPECT_EQ(sys.openTokens, 0);
}

// The rows sit on the edges: unit changes, the switch from one decimal to none at 10, and exact
// halves. 1048575 is still in KB because 1048575 >> 10 is 1023, and rounding then gives "1024 KB".
// LLONG_MAX stops at TB, the last unit, where 8388607 and a large remainder round up to 8388608.
TEST(HumanBytes, Table) {
  struct Case {
    std::int64_t n;
    std::string want;
  } cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {10239, "10.0 KB"},
      {10240, "10 KB"},
      {10752, "10 KB"},  // 10.5 goes to the even 10
      {11776, "12 KB"},  // 11.5 goes to the even 12
      {1280, "1.2 KB"},  // 1.25 goes to the even 1.2
      {1408, "1.4 KB"},  // 1.375
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {123456789, "118 MB"},
      {600LL << 20, "600 MB"},
      {1073741824, "1.0 GB"},
      {3LL << 29, "1.5 GB"},
      {1LL << 40, "1.0 TB"},
      {1LL << 50, "1024 TB"},
      {LLONG_MAX, "8388608 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace qva::files

/*
 * Checks the removal and the uninstall question without touching a real disk or console. The path
 * check runs on plain strings, while removeInstallDir works on a MemoryTree that records what was
 * listed and removed, so a test can compare what is left and also see what was attempted. Paths
 * are Windows-style and the style is passed explicitly, which lets these cases run on either
 * platform. The question is tested twice: the judgement of an answer alone, then the whole
 * dialogue through a scripted console.
 */
#include "setup/removal.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "setup/testconsole.h"

namespace qva::setup {
namespace {

// Covers both styles in one table. Trailing separators are tolerated, even doubled, but the name
// itself must match exactly: the lower-case spelling is refused although Windows ignores case in
// file names. A path ending in ".." is refused because its last part is not the product's name,
// whatever comes before it.
TEST(CheckRemovalTarget, OnlyTheProductFolderByAnAbsolutePath) {
  struct Case {
    std::string path;
    PathStyle style;
    bool ok;
  } cases[] = {
      {R"(C:\Program Files\Quelmar Veraduz Azirer)", PathStyle::windows, true},
      {R"(D:\Apps\Quelmar Veraduz Azirer\)", PathStyle::windows, true},
      {R"(C:/Program Files/Quelmar Veraduz Azirer)", PathStyle::windows, true},
      {R"(\\server\share\Quelmar Veraduz Azirer)", PathStyle::windows, true},
      {R"(C:\Quelmar Veraduz Azirer)", PathStyle::windows, true},
      {R"(Quelmar Veraduz Azirer)", PathStyle::windows, false},  // ProgramFiles unset
      {R"(\Quelmar Veraduz Azirer)", PathStyle::windows, false},  // relative to the current drive
      {R"(C:Quelmar Veraduz Azirer)", PathStyle::windows, false},  // relative to C:'s current folder
      {R"(C:\)", PathStyle::windows, false},
      {R"(C:)", PathStyle::windows, false},
      {R"(C:\\)", PathStyle::windows, false},
      {R"(\\server\share\)", PathStyle::windows, false},
      {R"(\\server\Quelmar Veraduz Azirer)", PathStyle::windows, false},  // a share, not a folder in one
      {R"(C:\Program Files)", PathStyle::windows, false},
      {R"(C:\Program Files\quelmar veraduz azirer)", PathStyle::windows, false},
      {R"(C:\Program Files\Quelmar Veraduz Azirer\logs)", PathStyle::windows, false},
      {R"(C:\Program Files\Quelmar Veraduz Azirer Old)", PathStyle::windows, false},
      {"", PathStyle::windows, false},
      {"/opt/Quelmar Veraduz Azirer", PathStyle::posix, true},
      {"/Quelmar Veraduz Azirer//", PathStyle::posix, true},
      {"/", PathStyle::posix, false},
      {"//", PathStyle::posix, false},
      {"opt/Quelmar Veraduz Azirer", PathStyle::posix, false},
      {R"(C:\Quelmar Veraduz Azirer)", PathStyle::posix, false},
      {"/opt/Quelmar Veraduz Azirer/..", PathStyle::posix, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Only acceptance or refusal is compared here; the wording for a relative path is checked in
    // GuardsAndFailures.
    EXPECT_EQ(checkRemovalTarget(c.path, c.style).has_value(), c.ok);
  }
}

// A file system in memory, Windows-style: paths compared as given.
class MemoryTree final : public TreeOps {
 public:
  // Full path to kind, in one flat map. A folder's content is whatever has its path plus a
  // backslash as a prefix, and the sorted keys give list a fixed order.
  std::map<std::string, Kind> nodes;
  std::set<std::string> stuck;  // removals that fail
  // Successful removals only, in the order they happened.
  std::vector<std::string> removed;
  std::vector<std::string> listed;

  // The error must match errNotExist, since that is how a missing path is told apart from a failed
  // look.
  Result<Kind> kindOf(const std::string& path) override {
    auto it = nodes.find(path);
    if (it == nodes.end()) return fail(Error("not there").matching(errNotExist()));
    return it->second;
  }
  Result<std::vector<Entry>> list(const std::string& dir) override {
    // Recorded before the check below, so even a refused attempt to list a link leaves a trace.
    listed.push_back(dir);
    auto it = nodes.find(dir);
    if (it == nodes.end() || it->second != Kind::dir) return fail("not a folder");
    std::vector<Entry> out;
    const std::string prefix = dir + "\\";
    // Only direct children are returned: for the installation folder, "logs" qualifies, while
    // "logs\host.log" has another backslash after the prefix and is skipped.
    for (const auto& [p, k] : nodes)
      if (p.starts_with(prefix) && p.find('\\', prefix.size()) == std::string::npos)
        out.push_back({p.substr(prefix.size()), k});
    return out;
  }
  Result<void> removeFile(const std::string& path) override { return remove(path, Kind::file); }
  // Refuses a folder that still has content, as real file systems do, so the removal has to empty
  // a folder first. The added backslash keeps a sibling whose name merely begins the same from
  // counting as content.
  Result<void> removeEmptyDir(const std::string& dir) override {
    for (const auto& [p, k] : nodes)
      if (p.starts_with(dir + "\\")) return fail("folder not empty: " + dir);
    return remove(dir, Kind::dir);
  }
  Result<void> removeLink(const std::string& path) override { return remove(path, Kind::link); }

 private:
  Result<void> remove(const std::string& path, Kind kind) {
    auto it = nodes.find(path);
    if (it == nodes.end()) return fail(Error("not there").matching(errNotExist()));
    // Stricter than Linux, where unlink takes files and links alike: calling removeFile on a link
    // fails here, so a mix-up of kinds cannot go unnoticed.
    if (it->second != kind) return fail("wrong kind of removal for " + path);
    if (stuck.contains(path)) return fail("in use: " + path);
    nodes.erase(it);
    removed.push_back(path);
    return {};
  }
};

const std::string dir = R"(C:\Program Files\Quelmar Veraduz Azirer)";

// Returns a new tree on each call, so tests can change it freely. The link's target is not stored;
// C:\Users stands beside the installation as the content that must survive.
MemoryTree installed() {
  MemoryTree t;
  t.nodes = {
      {dir, TreeOps::Kind::dir},
      {dir + R"(\quelmar-veraduz-azirer.exe)", TreeOps::Kind::file},
      {dir + R"(\config.json)", TreeOps::Kind::file},
      {dir + R"(\logs)", TreeOps::Kind::dir},
      {dir + R"(\logs\host.log)", TreeOps::Kind::file},
      {dir + R"(\state)", TreeOps::Kind::dir},
      {dir + R"(\state\planted)", TreeOps::Kind::link},  // a junction to C:\Users, say
      {R"(C:\Users)", TreeOps::Kind::dir},
      {R"(C:\Users\doc.txt)", TreeOps::Kind::file},
  };
  return t;
}

TEST(RemoveInstallDir, FromElsewhereTheWholeFolderGoesAndLinksAreNotEntered) {
  MemoryTree t = installed();
  auto r = removeInstallDir(t, dir, R"(C:\Users\Downloads\quelmar-veraduz-azirer.exe)", PathStyle::windows);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, InstallDirRemoval::removed);
  // Comparing the whole map catches both a leftover in the installation and a loss outside it.
  EXPECT_EQ(t.nodes, (std::map<std::string, TreeOps::Kind>{{R"(C:\Users)", TreeOps::Kind::dir},
                                                           {R"(C:\Users\doc.txt)", TreeOps::Kind::file}}));
  for (const auto& l : t.listed) EXPECT_FALSE(l.ends_with("planted")) << l;
}

TEST(RemoveInstallDir, FromInsideEverythingButTheRunningExecutable) {
  MemoryTree t = installed();
  t.stuck.insert(dir + R"(\logs\host.log)");  // still open: left for later, no error
  // The executable's path as the system reports it may differ in case.
  auto r = removeInstallDir(t, dir, R"(c:\program files\QUELMAR VERADUZ AZIRER\Quelmar-Veraduz-Azirer.EXE)",
                            PathStyle::windows);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, InstallDirRemoval::allButSelf);
  EXPECT_TRUE(t.nodes.contains(dir));
  EXPECT_TRUE(t.nodes.contains(dir + R"(\quelmar-veraduz-azirer.exe)"));
  // The stuck log keeps its logs folder as well, yet the result is still allButSelf because errors
  // are ignored in this mode.
  EXPECT_TRUE(t.nodes.contains(dir + R"(\logs\host.log)"));
  EXPECT_FALSE(t.nodes.contains(dir + R"(\config.json)"));
  EXPECT_FALSE(t.nodes.contains(dir + R"(\state)"));
  EXPECT_TRUE(t.nodes.contains(R"(C:\Users\doc.txt)"));
}

TEST(RemoveInstallDir, GuardsAndFailures) {
  {
    MemoryTree t = installed();
    // A bare folder name is what remains when the Program Files part is missing. It gets its own
    // message, and nothing may be removed.
    auto r = removeInstallDir(t, "Quelmar Veraduz Azirer", std::nullopt, PathStyle::windows);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot tell where Quelmar Veraduz Azirer is installed (ProgramFiles is not set)");
    EXPECT_TRUE(t.removed.empty());
  }
  {
    MemoryTree t = installed();
    auto r = removeInstallDir(t, R"(C:\Users)", std::nullopt, PathStyle::windows);
    ASSERT_FALSE(r);
    EXPECT_TRUE(t.removed.empty());
    // The refusal comes before the folder is even read.
    EXPECT_TRUE(t.listed.empty());
  }
  {
    MemoryTree t;
    auto r = removeInstallDir(t, dir, std::nullopt, PathStyle::windows);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, InstallDirRemoval::absent);
  }
  {
    // From elsewhere a file that cannot go fails the removal, after everything else went.
    MemoryTree t = installed();
    t.stuck.insert(dir + R"(\logs\host.log)");
    auto r = removeInstallDir(t, dir, std::nullopt, PathStyle::windows);
    ASSERT_FALSE(r);
    // The first failure is the one reported, under the name of the whole folder. A later one, such
    // as logs not being empty, must not replace it.
    EXPECT_EQ(r.error().message(), "remove " + dir + R"(: in use: )" + dir + R"(\logs\host.log)");
    EXPECT_FALSE(t.nodes.contains(dir + R"(\config.json)"));
    // The state folder is listed after logs, so its absence shows that the removal went on past
    // the failure.
    EXPECT_FALSE(t.nodes.contains(dir + R"(\state)"));
  }
  {
    // The folder itself a link: only the link goes.
    MemoryTree t;
    t.nodes = {{dir, TreeOps::Kind::link}, {R"(C:\Windows)", TreeOps::Kind::dir}};
    ASSERT_TRUE(removeInstallDir(t, dir, std::nullopt, PathStyle::windows));
    // Exactly one removal, of the link itself.
    EXPECT_EQ(t.removed, std::vector<std::string>{dir});
    EXPECT_TRUE(t.listed.empty());
  }
}

TEST(Uninstall, Answers) {
  struct Case {
    // Labels the case in the trace, since a failed answer has no text to show.
    std::string name;
    Result<std::string> answer;
    bool goAhead;
  } cases[] = {
      {"Y", std::string("Y"), true},         {"yes", std::string("yes"), true},
      {"YES", std::string("YES"), true},     {"y", std::string("y"), true},
      {"yeah", std::string("yeah"), true},   {"empty", std::string(""), false},
      {"n", std::string("n"), false},        {"no", std::string("no"), false},
      {"1", std::string("1"), false},        {"closed input", fail(errNoConsole()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uninstallConfirmed(c.answer), c.goAhead);
  }
}

// Compares everything printed, not just the result. Spaces around the answer do not matter, so "
// yes " goes ahead, while a bare Enter and input that ends without a line both decline.
TEST(Uninstall, TheQuestionAsShown) {
  const std::string intro = std::string("Quelmar Veraduz Azirer ") + QVA_VERSION +
                            "\n\n"
                            "This removes Quelmar Veraduz Azirer from this computer: the service, the\n"
                            "program and its settings. Nobody will be able to connect to it remotely.\n"
                            "Uninstall? (y/N): ";
  struct Case {
    std::string typed;
    bool goAhead;
  } cases[] = {{"Y\n", true}, {" yes \n", true}, {"\n", false}, {"n\n", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    testing::Script s(c.typed);
    EXPECT_EQ(confirmUninstall(s.io()), c.goAhead);
    // The closing line appears only after a refusal; after a yes, nothing follows the question.
    EXPECT_EQ(s.out, intro + (c.goAhead ? "" : "Nothing was removed.\n"));
  }
}

}  // namespace
}  // namespace qva::setup

#include "setup/installfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "base/fs.h"
#include "testing/tempdir.h"

namespace qva::setup {
namespace {

// Splits a command line as Windows programs do (CommandLineToArgvW and the C runtime): the program name
// runs to the next quote when quoted, else to the next blank; in arguments, 2n backslashes before a quote
// are n and the quote toggles quoting, 2n+1 are n and a literal quote, other backslashes are literal.
std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::string prog;
  // Backslashes have no special meaning in the program name, so this part needs none of the
  // counting done for the arguments below.
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') prog += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') prog += line[i++];
  }
  out.push_back(prog);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    // A blank ends the argument only outside quotes.
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // Backslashes are counted before anything is appended, because their meaning depends on
      // whether a quote follows.
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // From the third case below: in \"dir the single backslash gives 0 backslashes and a
        // literal quote, while in end\\" the two give one backslash and the quote closes the
        // argument.
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          ++i;
        } else {
          quoted = !quoted;
        }
        // Steps past the quote just handled; the doubled-quote branch has already skipped the
        // first of its pair.
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    // Pushed even when empty, so a bare pair of quotes yields an empty argument.
    out.push_back(arg);
  }
  return out;
}

// The cases cover paths with blanks, paths that need no quotes, a path with inner quotes and a
// final backslash, and one with a real tab character between tab and here, which needs quotes just
// as a space does.
TEST(ServiceCommandLine, QuotedAndReadBackWhole) {
  struct Case {
    std::string exe, cfg, want;
  } cases[] = {
      {R"(C:\Program Files\Quelmar Veraduz Azirer\quelmar-veraduz-azirer.exe)",
       R"(C:\Program Files\Quelmar Veraduz Azirer\config.json)",
       R"("C:\Program Files\Quelmar Veraduz Azirer\quelmar-veraduz-azirer.exe" --service --config "C:\Program Files\Quelmar Veraduz Azirer\config.json")"},
      {R"(C:\Apps\q.exe)", R"(C:\Apps\config.json)", R"(C:\Apps\q.exe --service --config C:\Apps\config.json)"},
      {R"(C:\Program Files\Q\q.exe)", R"(C:\odd "dir"\end\)",
       R"("C:\Program Files\Q\q.exe" --service --config "C:\odd \"dir\"\end\\")"},
      {R"(C:\Program Files (x86)\Q\q.exe)", "D:\\tab\there\\config.json",
       "\"C:\\Program Files (x86)\\Q\\q.exe\" --service --config \"D:\\tab\there\\config.json\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg);
    const std::string line = serviceCommandLine(c.exe, c.cfg);
    EXPECT_EQ(line, c.want);
    // Splitting must give back exactly four parts, with the configuration path unchanged.
    EXPECT_EQ(splitWindowsCommandLine(line), (std::vector<std::string>{c.exe, "--service", "--config", c.cfg}));
  }
}

TEST(TimeStamp, LocalTimeAsDigits) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  // Months count from 0, so this is January and prints as 01.
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 4;
  t.tm_sec = 9;
  EXPECT_EQ(timeStamp(t), "20260105-070409");
  // The current time cannot be predicted, so its length is checked: 8 digits, a dash and 6 digits
  // make 15.
  EXPECT_EQ(localTimeStamp().size(), 15u);
}

TEST(CopyFile, ReplacesWholeAndLeavesNoTemporaryFile) {
  qva::testing::TempDir dir;
  const std::string src = dir.file("new.exe"), dst = dir.file("quelmar-veraduz-azirer.exe");
  // The explicit length 2 keeps the zero byte, at which a plain C string would end. The content is
  // thus 300002 bytes, and a copy that treated it as text would differ.
  const std::string bytes = std::string(300000, 'n') + std::string("\0\xff", 2);
  ASSERT_TRUE(fs::writeFile(src, bytes));
  ASSERT_TRUE(fs::writeFile(dst, "old"));
  ASSERT_TRUE(copyFile(src, dst));
  EXPECT_EQ(fs::readFile(dst).value(), bytes);

  // A source that cannot be read leaves the target as it was.
  EXPECT_FALSE(copyFile(dir.file("missing.exe"), dst));
  EXPECT_EQ(fs::readFile(dst).value(), bytes);

  auto entries = nativeTreeOps().list(dir.path());
  ASSERT_TRUE(entries);
  // The prefix is derived from the full path of dst, so entry names are joined with the folder
  // before they are compared.
  const std::string tmpPrefix = fs::replaceTempPrefix(dst);
  for (const auto& e : *entries) EXPECT_FALSE(fs::join(dir.path(), e.name).starts_with(tmpPrefix)) << e.name;
  // Just new.exe and the target remain; the failed copy from missing.exe has added nothing.
  EXPECT_EQ(entries->size(), 2u);
}

TEST(ReplaceExe, TheMoveAsideFallBack) {
  struct Case {
    std::string name;
    std::vector<bool> copies;  // each placing's outcome in turn
    bool renameOk, removeOk;
    std::string error;                 // empty: success
    std::vector<std::string> journal;  // the steps taken
  } cases[] = {
      {"placing works", {true}, true, true, "", {"place"}},
      {"locked: moved aside, placed, the old one deleted", {false, true}, true, true, "",
       {"place", "rename dst.old-20260105-070409", "place", "remove dst.old-20260105-070409"}},
      {"the old one still running stays for the sweep", {false, true}, true, false, "",
       {"place", "rename dst.old-20260105-070409", "place", "remove dst.old-20260105-070409"}},
      {"cannot move it aside: the first placing's error", {false}, false, true, "place 1 failed",
       {"place", "rename dst.old-20260105-070409"}},
      {"the second placing fails: its error, the old one kept", {false, false}, true, true, "place 2 failed",
       {"place", "rename dst.old-20260105-070409", "place"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> journal;
    std::size_t copies = 0;
    ExeFileOps ops;
    ops.place = [&](const std::string& src, const std::string& dst) -> Result<void> {
      EXPECT_EQ(src, "src");
      EXPECT_EQ(dst, "dst");
      journal.push_back("place");
      const std::size_t n = copies++;
      if (n < c.copies.size() && c.copies[n]) return {};
      return fail("place " + std::to_string(n + 1) + " failed");
    };
    ops.rename = [&](const std::string& from, const std::string& to) -> Result<void> {
      EXPECT_EQ(from, "dst");
      journal.push_back("rename " + to);
      if (c.renameOk) return {};
      return fail("rename failed");
    };
    ops.remove = [&](const std::string& path) -> Result<void> {
      journal.push_back("remove " + path);
      if (c.removeOk) return {};
      return fail("in use");
    };
    auto r = replaceExe("src", "dst", "20260105-070409", ops);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(journal, c.journal);
  }
}

TEST(ReplaceExe, AStagedCopyIsPlacedAndWhatIsMovedAsideOrLeftOverIsSweptNextTime) {
  qva::testing::TempDir dir;
  const std::string dst = dir.file(std::string(exeFileName));
  ASSERT_TRUE(fs::writeFile(dir.file("download.exe"), "new"));
  ASSERT_TRUE(fs::writeFile(dst, "old"));
  auto src = stageExe("new", dst, "20260105-070409");
  ASSERT_TRUE(src) << src.error().message();
  EXPECT_EQ(*src, dst + ".new-20260105-070409");
  EXPECT_EQ(fs::readFile(*src).value_or(""), "new");
  EXPECT_EQ(fs::readFile(dst).value_or(""), "old") << "staging leaves the old executable alone";
  ASSERT_TRUE(fs::writeFile(dir.file("quelmar-veraduz-azirer.exe.old-20250101-000000"), "older"));
  ASSERT_TRUE(fs::writeFile(dir.file("quelmar-veraduz-azirer.exe.new-20250101-000000"), "half way"));
  ASSERT_TRUE(fs::writeFile(dir.file("config.json"), "{}"));
  ASSERT_TRUE(fs::writeFile(dir.file("other.exe.old-20250101-000000"), "not ours"));

  // The target is "locked" once, and the moved-aside copy still "runs".
  ExeFileOps ops;
  bool locked = true;
  ops.place = [&](const std::string& s, const std::string& d) -> Result<void> {
    if (std::exchange(locked, false)) return fail("in use");
    return fs::renameFile(s, d);
  };
  ops.remove = [](const std::string&) -> Result<void> { return fail("in use"); };
  ASSERT_TRUE(replaceExe(*src, dst, "20260105-070409", ops));
  EXPECT_FALSE(fs::exists(*src));
  EXPECT_EQ(fs::readFile(dst).value(), "new");
  EXPECT_EQ(fs::readFile(dst + ".old-20260105-070409").value(), "old");

  sweepOldExes(nativeTreeOps(), dir.path());
  auto entries = nativeTreeOps().list(dir.path());
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "download.exe", "other.exe.old-20250101-000000",
                                             "quelmar-veraduz-azirer.exe"}));
  sweepOldExes(nativeTreeOps(), dir.file("no such folder"));  // nothing happens
}

}  // namespace
}  // namespace qva::setup

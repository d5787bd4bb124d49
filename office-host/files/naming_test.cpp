#include "files/naming.h"

#include <gtest/gtest.h>

#include <map>

#include "base/fs.h"
#include "files/testfakes.h"
#include "testing/tempdir.h"

namespace qva::files {
namespace {

using testing::DenyingFileSystem;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeFilename, Rules) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      // Only the last path element.
      {"..\\..\\Windows\\win.ini", "win.ini"},
      {"C:/temp/a.txt", "a.txt"},
      {"a/b\\c", "c"},
      // Forbidden characters and controls disappear.
      {"a<b>c?.txt", "abc.txt"},
      {"a\tb\nc.txt", "abc.txt"},
      {"q\"u|o*t:e.txt", "quote.txt"},
      {"del\x7F.txt", "del.txt"},
      // U+FFFD itself and every byte that is not UTF-8.
      {"r\xEF\xBF\xBD" "e.txt", "re.txt"},
      {"b\xFF" "a\xC3" "d\xE2\x82.txt", "bad.txt"},
      {"\xC0\xAF" "x.txt", "x.txt"},          // overlong "/"
      {"\xED\xA0\x80" "y.txt", "y.txt"},      // a surrogate
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},  // real UTF-8 stays
      // Trimming.
      {"report.pdf . . ..", "report.pdf"},
      {"  spaced.txt  ", "spaced.txt"},
      {"\xC2\xA0nbsp.txt", "nbsp.txt"},
      {" name . ", "name"},
      // Empty results.
      {"....", "file"},
      {"   ", "file"},
      {"<>:*?", "file"},
      {"", "file"},
      {". . .", "file"},
      {"dir\\", "file"},
      // Device names.
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Com1.tar.gz", "_Com1.tar.gz"},
      {"NUL.", "_NUL"},
      {"lpt9", "_lpt9"},
      {"aux.", "_aux"},
      {"com10.txt", "com10.txt"},
      {"lpt0", "lpt0"},
      {".con", ".con"},
      {"console", "console"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFilename(c.raw), c.want) << c.raw;
}

TEST(SanitizeFilename, ShortensToCharacters) {
  // 200 characters ending in .txt: 116 of the base and the extension.
  EXPECT_EQ(sanitizeFilename(repeat("a", 196) + ".txt"), repeat("a", 116) + ".txt");
  // An extension of 20 characters (dot included) is not kept.
  const std::string longExt = "." + repeat("e", 19);
  EXPECT_EQ(sanitizeFilename(repeat("a", 180) + longExt), repeat("a", 120));
  // 130 two-byte characters: 120 characters, 240 bytes.
  EXPECT_EQ(sanitizeFilename(repeat("\xC3\xA9", 130)), repeat("\xC3\xA9", 120));
  // Four-byte characters are never cut inside.
  EXPECT_EQ(sanitizeFilename(repeat("\xF0\x9F\x98\x80", 125) + ".md"), repeat("\xF0\x9F\x98\x80", 117) + ".md");
  // A device name that only appears once shortened still gets its "_".
  EXPECT_EQ(sanitizeFilename("nul." + repeat("x", 130)), "_" + std::string("nul.") + repeat("x", 116));
}

TEST(TruncateName, Rules) {
  struct Case {
    std::string name;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"short.txt", 120, "short.txt"},
      {"abcdef.txt", 8, "abcd.txt"},
      {"abcdef", 3, "abc"},
      {"a.verylongextension", 10, "a.verylong"},  // extension over 16: cut as a whole name
      {"abcdefgh.ext", 4, "abcd"},                 // keep would be zero
      {"\xC3\xA9\xC3\xA9\xC3\xA9.txt", 5, "\xC3\xA9.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateName(c.name, c.limit), c.want) << c.name;
}

TEST(UniquePath, NumbersTheNameBeforeItsExtension) {
  qva::testing::TempDir dir;
  auto touch = [&](const std::string& name) { ASSERT_TRUE(fs::writeFile(dir.file(name), "x")); };
  touch("report.pdf");
  touch("report (2).pdf");
  touch("archive.tar.gz");
  touch("README");
  touch(".env");
  struct Case {
    std::string name, want;
  } cases[] = {
      {"new.txt", "new.txt"},
      {"report.pdf", "report (3).pdf"},
      {"archive.tar.gz", "archive.tar (2).gz"},
      {"README", "README (2)"},
      {".env", " (2).env"},
  };
  for (const auto& c : cases) {
    auto p = uniquePath(dir.path(), c.name);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, dir.file(c.want)) << c.name;
  }
}

TEST(UniquePath, AccessDeniedCountsAsTaken) {
  qva::testing::TempDir dir;
  DenyingFileSystem denying;
  denying.deny(dir.file("secret.txt"));
  auto p = uniquePath(denying, dir.path(), "secret.txt");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir.file("secret (2).txt"));
  EXPECT_TRUE(exists(denying, dir.file("secret.txt")));
  EXPECT_FALSE(exists(denying, dir.file("secret (2).txt")));
}

TEST(UniquePath, GivesUpAfter999) {
  qva::testing::TempDir dir;
  DenyingFileSystem denying;
  // The name and its numbers 2 to 999 all taken (denied reads count as taken, as files do).
  denying.deny(dir.file("a.txt"));
  for (int n = 2; n <= 999; ++n) denying.deny(dir.file("a (" + std::to_string(n) + ").txt"));
  auto p = uniquePath(denying, dir.path(), "a.txt");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "too many files already named \"a.txt\"");
  // One free number is found.
  qva::testing::TempDir other;
  DenyingFileSystem almost;
  almost.deny(other.file("a.txt"));
  for (int n = 2; n <= 998; ++n) almost.deny(other.file("a (" + std::to_string(n) + ").txt"));
  EXPECT_EQ(uniquePath(almost, other.path(), "a.txt").value_or(""), other.file("a (999).txt"));
}

TEST(MakeUniqueDir, TakesTheFirstFreeNumber) {
  qva::testing::TempDir dir;
  ASSERT_TRUE(fs::makeDirs(dir.file("Reports")));
  ASSERT_TRUE(fs::makeDirs(dir.file("Reports (2)")));
  ASSERT_TRUE(fs::makeDirs(dir.file("Release 1.2")));
  auto mk = [](const std::string& p) { return systemFileSystem().makeDir(p); };
  EXPECT_EQ(makeUniqueDir(dir.path(), "Reports", mk).value_or(""), dir.file("Reports (3)"));
  // No extension split for folders.
  EXPECT_EQ(makeUniqueDir(dir.path(), "Release 1.2", mk).value_or(""), dir.file("Release 1.2 (2)"));
  // The raw name is cleaned first.
  EXPECT_EQ(makeUniqueDir(dir.path(), "..\\..\\CON", mk).value_or(""), dir.file("_CON"));
  EXPECT_TRUE(fs::exists(dir.file("_CON")));
}

TEST(MakeUniqueDir, StopsAtOtherFailuresAndAfter999) {
  int calls = 0;
  auto denied = makeUniqueDir("/x", "n", [&](const std::string& p) -> Result<void> {
    ++calls;
    return fail(pathError("mkdir", p, accessDeniedCode()));
  });
  ASSERT_FALSE(denied);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(denied.error().directCode(), accessDeniedCode());

  calls = 0;
  auto full = makeUniqueDir("/x", "n<", [&](const std::string& p) -> Result<void> {
    ++calls;
    return fail(pathError("mkdir", p, alreadyExistsCode()));
  });
  ASSERT_FALSE(full);
  EXPECT_EQ(calls, 999);
  EXPECT_EQ(full.error().message(), "too many folders already named \"n\"");
}

}  // namespace
}  // namespace qva::files

#include "desktop/inputdesktop.h"

#include <gtest/gtest.h>

#include <string>

#ifndef _WIN32
#include <cstdlib>

#include "base/fs.h"
#include "testing/tempdir.h"
#endif

namespace qva {
namespace {

TEST(SameDesktop, ComparesTheLastPathPartUnderSimpleCaseFolding) {
  const std::string kelvin = "\xE2\x84\xAA";  // U+212A KELVIN SIGN
  struct Case {
    const char* name;
    std::string bare, path;
    bool want;
  } cases[] = {
      // The path's last part.
      {"same name", "Default", "winsta0\\default", true},
      {"upper case", "DEFAULT", "winsta0\\default", true},
      {"other desktop", "Winlogon", "winsta0\\default", false},
      {"no backslash: the whole path", "Default", "default", true},
      {"after the last backslash", "Default", "a\\b\\Default", true},
      {"the station is not the desktop", "winsta0", "winsta0\\Default", false},
      {"nothing after the backslash", "", "winsta0\\", true},
      {"name longer", "Defaults", "winsta0\\Default", false},
      {"name shorter", "Defaul", "winsta0\\Default", false},
      // Only letters fold: these ASCII pairs are 0x20 apart too.
      {"@ and `", "@", "`", false},
      {"[ and {", "[", "{", false},
      // Latin-1 and Latin Extended.
      {"Latin-1 letters", "ÉCRAN ÀÞ", "écran àþ", true},
      {"Y with diaeresis crosses blocks", "Ÿ", "ÿ", true},
      {"multiplication sign is no capital of division sign", "×", "÷", false},
      {"micro sign folds to Greek mu", "µ", "μ", true},
      {"Latin Extended-A", "ĀŁŒŽ", "āłœž", true},
      {"long s folds to s", "ſ", "S", true},
      {"dotted capital I has only a Turkic folding", "İ", "i", false},
      {"dotless small i stays apart from I", "ı", "I", false},
      {"sharp s is not ss in simple folding", "ß", "ss", false},
      {"capital sharp s folds to sharp s", "ẞ", "ß", true},
      {"Latin Extended-B DZ digraph, title case too", "Ǆǅ", "ǆǆ", true},
      // Greek: final sigma and capital sigma both fold to sigma.
      {"Greek", "ΣΟΦΊΑ", "σοφία", true},
      {"final sigma equals sigma", "ς", "σ", true},
      {"word with final sigma", "ΌΡΟΣ", "όρος", true},
      {"Ohm sign folds to omega", "\xE2\x84\xA6", "ω", true},
      // Cyrillic, Armenian, fullwidth, beyond the BMP.
      {"Cyrillic", "РАБОЧИЙ СТОЛ Ё", "рабочий стол ё", true},
      {"Armenian", "ԱԲԳ", "աբգ", true},
      {"fullwidth Latin", "ＤＥＦＡＵＬＴ", "ｄｅｆａｕｌｔ", true},
      {"fullwidth is not ASCII", "Ｄ", "D", false},
      {"Cherokee small folds to capital", "Ꭰ", "ꭰ", true},
      {"Deseret, four bytes", "𐐀", "𐐨", true},
      // Different byte lengths can still be equal.
      {"Kelvin sign and K", kelvin, "K", true},
      {"Kelvin sign and k", "k", kelvin, true},
      {"Kelvin sign and K plus more", kelvin, "Kx", false},
      {"Angstrom sign and a with ring", "\xE2\x84\xAB", "å", true},
      // Invalid UTF-8 compares byte for byte.
      {"same invalid byte", "\xFF", "\xFF", true},
      {"different invalid bytes", "\xFF", "\xFE", false},
      {"invalid byte, then folding", "\xE9" "A", "winsta0\\\xE9" "a", true},
      {"Latin-1 byte is not the UTF-8 letter", "\xE9", "é", false},
      {"truncated sequence", "\xC3", "é", false},
      {"overlong slash", "\xC0\xAF", "/", false},
      {"overlong A", "\xC1\x81", "a", false},
      {"three-byte overlong A", "\xE0\x81\x81", "a", false},
      {"surrogate bytes equal", "\xED\xA0\x80", "\xED\xA0\x80", true},
      {"surrogate bytes differ", "\xED\xA0\x80", "\xED\xA0\x81", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameDesktop(c.bare, c.path), c.want) << c.name;
    // Equality of the names does not depend on which side is the path.
    if (c.path.find('\\') == std::string::npos && c.bare.find('\\') == std::string::npos) {
      EXPECT_EQ(sameDesktop(c.path, c.bare), c.want) << c.name << " (swapped)";
    }
  }
}

TEST(SameDesktop, ReadsNoByteBeyondTheNamesGiven) {
  // The bare name is a view that stops inside a sequence; the buffer goes on with its last byte.
  const std::string buffer = "Caf\xC3\xA9";
  const std::string_view cut(buffer.data(), buffer.size() - 1);
  EXPECT_FALSE(sameDesktop(cut, "winsta0\\Caf\xC3\xA9"));
  EXPECT_TRUE(sameDesktop(cut, "winsta0\\caf\xC3"));
  const std::string path = "winsta0\\Caf\xC3\xA9";
  EXPECT_TRUE(sameDesktop(cut, std::string_view(path.data(), path.size() - 1)));
}

#ifndef _WIN32
// The development build's stand-in: a file in the stand-ins' folder names the input desktop.
class InputDesktopStandIn : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QUELMAR_DEV_DIR", dir.path().c_str(), 1); }
  testing::TempDir dir;
  std::string file = dir.file("input-desktop-name");
};

TEST_F(InputDesktopStandIn, NamesTheDesktopForLogLines) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string wantName, wantText;
  } cases[] = {
      {"no file: the user's desktop", nullptr, "Default", "\"Default\""},
      {"switched to the logon desktop", "Winlogon\n", "Winlogon", "\"Winlogon\""},
      {"line end written on Windows", "Screen-saver\r\n", "Screen-saver", "\"Screen-saver\""},
      {"quote and tab are escaped", "a\"b\tc", "a\"b\tc", "\"a\\\"b\\tc\""},
      {"non-ASCII kept as it is", "Рабочий", "Рабочий", "\"Рабочий\""},
  };
  for (const auto& c : cases) {
    (void)fs::removeFile(file);
    if (c.content) {
      ASSERT_TRUE(fs::writeFile(file, c.content));
    }
    auto got = inputDesktopName();
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.wantName) << c.name;
    EXPECT_EQ(describeInputDesktop(), c.wantText) << c.name;
  }
}

TEST_F(InputDesktopStandIn, UnreadableNameIsUnknownWithTheError) {
  ASSERT_TRUE(fs::makeDirs(file));  // a folder where the file should be
  auto got = inputDesktopName();
  ASSERT_FALSE(got);
  EXPECT_EQ(describeInputDesktop(), "unknown: " + got.error().message());
  EXPECT_NE(got.error().message().find("input-desktop-name"), std::string::npos) << got.error().message();
}
#endif

}  // namespace
}  // namespace qva

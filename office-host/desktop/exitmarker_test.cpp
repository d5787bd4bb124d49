#include "desktop/exitmarker.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/fs.h"
#include "base/timefmt.h"
#include "desktop/fakemessageboxes.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

using namespace std::chrono_literals;

TEST(ExitMarker, WrittenAsTheLocalTimeWithNoLineEndAndClearedQuietly) {
  testing::TempDir tmp;
  const std::string state = fs::join(tmp.path(), "state");
  EXPECT_FALSE(hostExited(state));
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(markExited(state, now)) << "the folder is made";
  ASSERT_TRUE(hostExited(state));
  auto text = fs::readFile(exitedFile(state));
  ASSERT_TRUE(text);
  EXPECT_TRUE(std::regex_match(*text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << *text;
  auto read = parseRFC3339(*text);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::chrono::floor<std::chrono::seconds>(now));

  ASSERT_TRUE(markExited(state, now + 1h)) << "an earlier marker is replaced";
  EXPECT_EQ(*parseRFC3339(*fs::readFile(exitedFile(state))), std::chrono::floor<std::chrono::seconds>(now + 1h));

  clearExited(state);
  EXPECT_FALSE(hostExited(state));
  clearExited(state);  // missing: ignored
}

TEST(ExitMarker, AFolderThatCannotBeMadeIsAnError) {
  testing::TempDir tmp;
  ASSERT_TRUE(fs::writeFile(tmp.file("state"), "a file where the folder should be"));
  EXPECT_FALSE(markExited(tmp.file("state")));
}

TEST(ConfirmExit, OnlyYesCounts) {
  const std::vector<std::pair<BoxAnswer, bool>> cases = {
      {BoxAnswer::yes, true},     {BoxAnswer::no, false},     {BoxAnswer::closed, false},
      {BoxAnswer::timedOut, false}, {BoxAnswer::failed, false}, {BoxAnswer::ok, false},
  };
  for (auto [answer, want] : cases) {
    testing::FakeMessageBoxes boxes;
    boxes.answer = answer;
    EXPECT_EQ(confirmExit(boxes), want) << static_cast<int>(answer);
    ASSERT_EQ(boxes.shown.size(), 1u);
    const BoxRequest& r = boxes.shown[0];
    EXPECT_EQ(r.caption, "Quelmar Veraduz Azirer");
    EXPECT_TRUE(r.text.starts_with("Exit Quelmar Veraduz Azirer?\n\nQuelmar Tech will not be able"));
    EXPECT_TRUE(r.text.ends_with("It also comes back on by itself when the computer restarts."));
    EXPECT_EQ(r.style, 0x00050134u);
    EXPECT_EQ(r.timeout, 120s);
  }
}

}  // namespace
}  // namespace qva

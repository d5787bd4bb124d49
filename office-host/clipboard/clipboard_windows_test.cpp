// The Windows clipboard itself (under Wine: its clipboard server, with or without an X display).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <string>
#include <thread>

#include "clipboard/clipboard.h"

namespace qva::clipboard {
namespace {

// Puts `bytes` bytes of CF_UNICODETEXT on the clipboard: `units` then zeros.
void putRaw(const std::u16string& units, std::size_t bytes) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  ASSERT_NE(memory, nullptr);
  void* p = GlobalLock(memory);
  std::memcpy(p, units.data(), std::min(bytes, units.size() * 2));
  GlobalUnlock(memory);
  EXPECT_NE(SetClipboardData(CF_UNICODETEXT, memory), nullptr);
  CloseClipboard();
}

TEST(WindowsClipboard, TextWrittenReadsBackAndMovesTheSequenceNumber) {
  auto clipboard = systemClipboard();
  const std::string texts[] = {
      "line one\r\nline two",
      "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "",
      std::string(maxTextBytes, 'w'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const std::uint64_t before = clipboard->sequence();
    ASSERT_TRUE(clipboard->writeText(text));
    EXPECT_NE(clipboard->sequence(), before);
    EXPECT_EQ(clipboard->readText().value_or("?"), text);
  }
}

TEST(WindowsClipboard, AnotherWritersChangeIsSeen) {
  auto clipboard = systemClipboard();
  const std::uint64_t before = clipboard->sequence();
  putRaw(u"from another program", 42);
  EXPECT_NE(clipboard->sequence(), before);
  EXPECT_EQ(clipboard->readText().value_or("?"), "from another program");
}

// Data without a terminator is read to its end (fromUtf16's own test): Wine puts a 0 in the last unit of
// such text, so it cannot be shown here.
TEST(WindowsClipboard, ClipboardDataIsReadUpToItsSizeLimit) {
  auto clipboard = systemClipboard();
  struct Case {
    const char* name;
    std::u16string units;
    std::size_t bytes;
    std::string text;
  } cases[] = {
      {"1,048,578 bytes", std::u16string(524288, u'r'), maxClipboardDataBytes, std::string(524288, 'r')},
      {"odd size", u"abc", 7, "abc"},
      {"one byte", u"a", 1, ""},
      {"stops at the first zero", std::u16string(u"ab\0cd", 5), 10, "ab"},
      {"an unpaired surrogate", std::u16string{u'a', char16_t(0xD800), u'b'}, 8, "a\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    putRaw(c.units, c.bytes);
    EXPECT_EQ(clipboard->readText().value_or("?"), c.text);
  }
  putRaw(std::u16string(524289, u'R'), maxClipboardDataBytes + 2);
  auto refused = clipboard->readText();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the clipboard text is larger than 512 KB");
}

TEST(WindowsClipboard, NoTextIsErrNoText) {
  auto clipboard = systemClipboard();
  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  CloseClipboard();
  auto none = clipboard->readText();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errNoText()));
  EXPECT_EQ(none.error().message(), "the clipboard holds no text");
}

TEST(WindowsClipboard, AClipboardHeldOpenElsewhereIsRetriedThenReported) {
  auto clipboard = systemClipboard();
  // A window of another thread holds the clipboard open; OpenClipboard fails for everybody else.
  HWND holder = CreateWindowExW(0, L"STATIC", L"holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(OpenClipboard(holder));
  std::string reason;
  std::thread([&] {
    auto read = clipboard->readText();
    reason = read ? "read" : read.error().message();
  }).join();
  CloseClipboard();
  DestroyWindow(holder);
  EXPECT_EQ(reason.rfind("OpenClipboard: ", 0), 0u) << reason;
  EXPECT_TRUE(clipboard->writeText("free again"));
}

}  // namespace
}  // namespace qva::clipboard

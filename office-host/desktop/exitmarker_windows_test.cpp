#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/wide.h"
#include "desktop/exitmarker.h"

namespace qva {
namespace {

using namespace std::chrono_literals;

// The real boxes, on this thread, answered or left alone.
HWND waitForBox(const std::wstring& caption) {
  for (int i = 0; i < 200; ++i) {
    if (HWND box = FindWindowW(L"#32770", caption.c_str())) return box;
    Sleep(50);
  }
  return nullptr;
}

TEST(SystemMessageBoxes, AnUnansweredBoxTimesOutAsNo) {
  // A limit of a moment instead of two minutes: the watcher, not the system, ends the box.
  EXPECT_FALSE(confirmExit(systemMessageBoxes(), 300ms));
  const BoxAnswer answer = systemMessageBoxes().show(
      {.caption = "qva test box", .text = "nobody answers", .style = boxIconInformation, .timeout = 300ms});
  EXPECT_EQ(answer, BoxAnswer::timedOut);
}

TEST(SystemMessageBoxes, YesAndNoAreTheirAnswers) {
  for (int button : {IDYES, IDNO}) {
    std::atomic<bool> pressed{false};
    std::jthread person([&] {
      HWND box = waitForBox(widen(boxCaption));
      if (!box) return;
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, button)));
      pressed = true;
    });
    EXPECT_EQ(confirmExit(systemMessageBoxes(), 60s), button == IDYES);
    person.join();
    EXPECT_TRUE(pressed);
  }
}

}  // namespace
}  // namespace qva

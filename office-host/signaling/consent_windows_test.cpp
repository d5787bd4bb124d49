// The real question box on the screen (under Wine, an Xvfb display). Wine ignores the box's own
// time-out, so these cases show the watcher's limit doing that job; a real Windows box ends by
// itself as well, and the answer is the same either way.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <stop_token>

#include "signaling/consent.h"

namespace qva {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 30s;

// The box, once it is shown (after its buttons are set up); bounded.
HWND findBox() {
  for (int i = 0; i < 1500; ++i) {
    HWND box = FindWindowW(nullptr, L"Quelmar Connect - Permission request");
    if (box && IsWindowVisible(box)) return box;
    Sleep(20);
  }
  return nullptr;
}

std::future<ConsentAnswer> ask(std::stop_token withdraw, std::chrono::milliseconds limit) {
  return std::async(std::launch::async,
                    [=] { return askConsentOnScreen(consentPrompt("Ann"), withdraw, limit); });
}

TEST(ConsentBox, IsATopmostQuestionWithCancelTheDefaultAndTheLimitEndsItAsTimedOut) {
  std::stop_source never;
  auto answer = ask(never.get_token(), 1000ms);
  HWND box = findBox();
  ASSERT_NE(box, nullptr);
  EXPECT_NE(GetWindowLongW(box, GWL_EXSTYLE) & WS_EX_TOPMOST, 0) << "topmost";
  // Cancel is the default push button and has the focus, so Enter chooses it. (Wine's DM_GETDEFID
  // answers IDOK for any message box, so the buttons themselves are asked.)
  EXPECT_EQ(GetWindowLongW(GetDlgItem(box, IDCANCEL), GWL_STYLE) & 0xF, BS_DEFPUSHBUTTON);
  EXPECT_EQ(GetWindowLongW(GetDlgItem(box, IDOK), GWL_STYLE) & 0xF, BS_PUSHBUTTON);
  GUITHREADINFO gui{.cbSize = sizeof(GUITHREADINFO)};
  ASSERT_TRUE(GetGUIThreadInfo(GetWindowThreadProcessId(box, nullptr), &gui));
  EXPECT_EQ(GetDlgCtrlID(gui.hwndFocus), IDCANCEL);
  EXPECT_NE(GetDlgItem(box, IDOK), nullptr);
  ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(answer.get(), ConsentAnswer::timedOut) << "closed by the limit, not by a person";
}

TEST(ConsentBox, AWithdrawalClosesItAsWithdrawn) {
  std::stop_source withdraw;
  auto answer = ask(withdraw.get_token(), 60s);
  ASSERT_NE(findBox(), nullptr);
  withdraw.request_stop();
  ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready) << "well before the minute";
  EXPECT_EQ(answer.get(), ConsentAnswer::withdrawn);

  // Withdrawn before it is asked: no box at all.
  EXPECT_EQ(askConsentOnScreen("p", withdraw.get_token(), 60s), ConsentAnswer::withdrawn);
}

TEST(ConsentBox, TheButtonsAnswer) {
  const struct {
    int button;
    ConsentAnswer answer;
  } cases[] = {{IDOK, ConsentAnswer::allowed}, {IDCANCEL, ConsentAnswer::denied}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    std::stop_source never;
    auto answer = ask(never.get_token(), 60s);
    HWND box = findBox();
    ASSERT_NE(box, nullptr);
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(c.button, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, c.button)));
    ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.answer);
    // Gone before the next case looks for it.
    for (int i = 0; i < 500 && FindWindowW(nullptr, L"Quelmar Connect - Permission request"); ++i) Sleep(20);
  }
}

}  // namespace
}  // namespace qva

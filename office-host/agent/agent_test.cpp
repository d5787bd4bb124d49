#include "agent/agent.h"

#include <gtest/gtest.h>

#include "base/logger.h"
#include "testing/fakedisplays.h"

namespace qva {
namespace {

class Lines final : public Writer {
 public:
  Result<std::size_t> write(std::string_view bytes) override {
    auto at = bytes.find("quelmar-veraduz-azirer: ");
    // The 24 is the length of the prefix searched for above, so it must change together with that
    // text and with setPrefix below.
    std::string_view msg = bytes.substr(at + 24);
    got.emplace_back(msg.substr(0, msg.size() - 1));
    return bytes.size();
  }
  std::vector<std::string> got;
};

// The service's own command lines and the names a desktop can be given by: the logon desktop in any
// case, with or without its window station, makes pre-logon mode even without --prelogon.
TEST(PreLogonMode, TheFlagOrTheLogonDesktop) {
  struct Case {
    bool flag;
    std::string desktop;
    bool want;
  } cases[] = {
      {false, "winsta0\\default", false},
      {true, "winsta0\\default", true},
      {false, "winsta0\\Winlogon", true},
      {true, "winsta0\\Winlogon", true},
      {false, "WinSta0\\WINLOGON", true},
      {false, "Winlogon", true},
      {false, "winsta0\\Winlogon2", false},
      {false, "Winlogon\\default", false},
      {false, "winsta0\\Winlogon\\", false},
      {false, "winsta0\\Screen-saver", false},
      {false, "", false},
      {true, "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(preLogonMode(c.flag, c.desktop), c.want) << c.flag << " " << c.desktop;
}

TEST(LogDisplays, EachDisplayThenTheClickArea) {
  struct Case {
    std::vector<Rect> displays;
    Rect virt;
    std::vector<std::string> lines;
  } cases[] = {
      {{{0, 0, 1920, 1080}, {1920, -120, 1280, 1024}},
       {0, -120, 3200, 1200},
       {"display 1: 1920x1080 at (0,0)", "display 2: 1280x1024 at (1920,-120)", "click area: 3200x1200 at (0,-120)"}},
      // None reported: display 1 is still logged, with display 0's (empty) bounds.
      {{}, {0, 0, 0, 0}, {"display 1: 0x0 at (0,0)", "click area: 0x0 at (0,0)"}},
  };
  for (const auto& c : cases) {
    auto lines = std::make_shared<Lines>();
    log::setPrefix("quelmar-veraduz-azirer: ");
    log::setDestinations({lines});
    testing::FakeDisplays d(c.displays, c.virt);
    logDisplays(d);
    EXPECT_EQ(lines->got, c.lines);
  }
  // The destinations are global to the process, so standard error is put back for later tests; the
  // empty deleter is there because the pointer does not own that writer.
  log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})});
}

}  // namespace
}  // namespace qva

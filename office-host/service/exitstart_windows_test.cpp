#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/logger.h"
#include "base/wide.h"
#include "service/exitstart.h"
#include "testing/logcapture.h"

namespace qva {
namespace {

using namespace std::chrono_literals;

// A name of this test's own, so that runs never meet.
std::string eventName(const char* what) {
  return "Global\\QvaTest-" + std::string(what) + "-" + std::to_string(GetCurrentProcessId());
}

class Logged : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setPrefix(std::string(log::programPrefix));
    log::setDestinations({logs});
  }
  void TearDown() override { log::setDestinations({}); }
  std::shared_ptr<testing::LogCapture> logs = std::make_shared<testing::LogCapture>();
};

using StartEventTest = Logged;

TEST_F(StartEventTest, SignalledFromOutsideAndConsumedOnce) {
  const std::string name = eventName("signal");
  auto event = StartEvent::create(name);
  ASSERT_TRUE(event.has_value());
  EXPECT_FALSE(event->startRequested()) << "created not signalled";
  ASSERT_TRUE(signalStartEvent(name));
  ASSERT_TRUE(signalStartEvent(name));
  EXPECT_TRUE(event->startRequested());
  EXPECT_FALSE(event->startRequested()) << "auto-reset: the signal was consumed";
  EXPECT_TRUE(logs->lines().empty());
}

TEST_F(StartEventTest, AnEventThatAlreadyExistsIsNeverUsed) {
  const std::string name = eventName("squat");
  // A squatter's event, open to everybody.
  HANDLE squatter = CreateEventW(nullptr, FALSE, FALSE, widen(name).c_str());
  ASSERT_NE(squatter, nullptr);
  EXPECT_FALSE(StartEvent::create(name).has_value());
  const auto lines = logs->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("service: start event: create " + name + ": ")) << lines[0];
  CloseHandle(squatter);

  // Nor a second one of our own while the first is held.
  auto first = StartEvent::create(name);
  ASSERT_TRUE(first.has_value()) << "the name is free again";
  EXPECT_FALSE(StartEvent::create(name).has_value());
}

TEST(SignalStartEvent, NoEventGivesTheSystemsBareText) {
  auto r = signalStartEvent(eventName("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::optional<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(r.error().message().find("Global"), std::string::npos) << r.error().message();
}

TEST(ServiceRunning, AServiceThatIsNotInstalledIsNotRunning) {
  EXPECT_FALSE(serviceRunning("QvaTestNoSuchService"));
  // The product's own service is not installed in the test prefix.
  EXPECT_FALSE(serviceRunning());
}

}  // namespace
}  // namespace qva

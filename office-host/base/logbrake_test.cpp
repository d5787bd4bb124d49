#include "base/logbrake.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/writer.h"

namespace qva {
namespace {

using namespace std::chrono_literals;

// The line at 1000ms passes because a full period has gone by, and reports the three held back at
// 1, 500 and 999ms.
TEST(LogBrakeTest, OneLineAPeriodThenHowManyWereHeldBack) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    bool log;
    std::uint64_t dropped;
  } steps[] = {
      {0ms, true, 0},   {1ms, false, 0},   {500ms, false, 0}, {999ms, false, 0},
      {1000ms, true, 3}, {1500ms, false, 0}, {5000ms, true, 1}, {6000ms, true, 0},
  };
  LogBrake brake;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    const LogBrake::Verdict v = brake.pass(t0 + s.at);
    EXPECT_EQ(v.log, s.log);
    EXPECT_EQ(v.dropped, s.dropped);
  }
}

TEST(LogBrakeTest, ABurstPerPeriod) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    bool log;
    std::uint64_t dropped;
  } steps[] = {
      {0ms, true, 0},    {1ms, true, 0},     {2ms, true, 0},    {3ms, false, 0}, {900ms, false, 0},
      {1000ms, true, 2}, {1001ms, true, 0},  {1002ms, true, 0}, {1003ms, false, 0}, {3000ms, true, 1},
  };
  LogBrake brake(1s, 3);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    const LogBrake::Verdict v = brake.pass(t0 + s.at);
    EXPECT_EQ(v.log, s.log);
    EXPECT_EQ(v.dropped, s.dropped);
  }
}

class Lines final : public Writer {
 public:
  Result<std::size_t> write(std::string_view bytes) override {
    std::string line(bytes);
    // Cuts the timestamp and prefix, so only the message is compared and the clock does not
    // matter.
    if (auto at = line.find(log::programPrefix); at != std::string::npos) line.erase(0, at + log::programPrefix.size());
    if (line.ends_with('\n')) line.pop_back();
    got.push_back(line);
    return bytes.size();
  }
  std::vector<std::string> got;
};

TEST(LogBrakeTest, AFloodOfLinesBecomesAFewAndACount) {
  auto lines = std::make_shared<Lines>();
  log::setPrefix(std::string(log::programPrefix));
  log::setDestinations({lines});
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // Lines pass at 0, 1000 and 2000ms. The last 999 are never reported, as no later line passes.
  LogBrake brake;
  // A viewer asking 1,000 times a second for three seconds.
  for (int i = 0; i < 3000; ++i) brake.line("session: announced 2 display(s)", t0 + std::chrono::milliseconds(i));
  // Logger state is shared by the whole process, so stderr is put back for later tests. The empty
  // deleter keeps shared_ptr from deleting a writer it does not own.
  log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})});
  EXPECT_EQ(lines->got, (std::vector<std::string>{
                            "session: announced 2 display(s)",
                            "session: 999 similar line(s) not logged",
                            "session: announced 2 display(s)",
                            "session: 999 similar line(s) not logged",
                            "session: announced 2 display(s)",
                        }));
}

TEST(LogBrakeTest, TheNoteNamesTheLinesArea) {
  EXPECT_EQ(droppedLinesNote("input: key \"Fn\" has no Windows equivalent here; ignored", 4),
            "input: 4 similar line(s) not logged");
  EXPECT_EQ(droppedLinesNote("no area here", 1), "log: 1 similar line(s) not logged");
}

}  // namespace
}  // namespace qva

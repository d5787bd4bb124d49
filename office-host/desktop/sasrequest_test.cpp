#include "desktop/sasrequest.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>

#include "base/fs.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/timefmt.h"
#include "testing/fakeclock.h"
#include "testing/skippingclock.h"
#include "testing/logcapture.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using Dur = std::chrono::steady_clock::duration;

// An arbitrary start well away from zero; the tests look only at the time passed since it.
const Clock::time_point sasT0 = Clock::time_point(1000h);

// The agent's clock moves only when it sleeps; the test plays the service as each sleep begins, with
// the time since sasT0 at which that sleep ends and the agent looks again.
using testing::SkippingClock;

// The state folder lies one level below the temporary one and is not created here. A test can
// therefore leave its creation to requestSAS, or put something else in its place first.
class SasFiles {
 public:
  SasFiles() : state(fs::join(dir.path(), "state")) {}
  // Must stay declared before state: members are initialised in the order of declaration, and
  // state is built from dir.path().
  testing::TempDir dir;
  std::string state;
  std::string request() const { return sasRequestFile(state); }
  std::string result() const { return sasResultFile(state); }
  // The service's half: takes the request and writes the outcome. False if there was no request.
  bool answer(std::string_view outcome) {
    if (!fs::exists(request())) return false;
    // The same order as in serviceHandleSASRequest: the request goes first, the result comes
    // after.
    EXPECT_TRUE(fs::removeFile(request()));
    EXPECT_TRUE(fs::writeFile(result(), outcome));
    return true;
  }
};

TEST(RequestSAS, TheServicesAnswerOrTheLackOfOne) {
  const std::string noAnswer(sasNoAnswer);
  struct Case {
    std::string name;
    std::optional<Dur> answerAt;  // empty: the service never answers
    std::string answer;
    std::string want;  // empty: success
  } cases[] = {
      {"ok", 300ms, "ok", ""},
      {"ok at once", 100ms, "ok", ""},
      {"ok with white space around it", 300ms, " ok\r\n", ""},
      {"empty", 300ms, "", ""},
      {"white space only", 300ms, " \t\r\n", ""},
      {"the service's error text", 1200ms, "this version of Windows has no SendSAS: load sas.dll: The specified module could not be found.",
       "this version of Windows has no SendSAS: load sas.dll: The specified module could not be found."},
      {"the policy text, trimmed",
       300ms, "Ctrl+Alt+Delete is disabled by policy on this computer (SoftwareSASGeneration), possibly enforced by a domain policy\n",
       "Ctrl+Alt+Delete is disabled by policy on this computer (SoftwareSASGeneration), possibly enforced by a domain policy"},
      {"\"OK\" is no success word", 300ms, "OK", "OK"},
      {"an answer at the deadline is taken", 5s, "ok", ""},
      {"an answer after the deadline is not", 5100ms, "ok", noAnswer},
      {"no answer", std::nullopt, "", noAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SasFiles files;
    SkippingClock clock(sasT0);
    bool requested = false;
    clock.onSleep = [&](Clock::time_point wake) {
      const Dur since = wake - sasT0;
      if (fs::exists(files.request())) {
        requested = true;
        auto when = parseRFC3339(*fs::readFile(files.request()));
        EXPECT_TRUE(when) << "the request holds its time";
        if (when) {
          EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *when), 60s);
        }
      }
      if (c.answerAt && since == *c.answerAt) {
        EXPECT_TRUE(files.answer(c.answer));
      }
    };
    auto got = requestSAS(files.state, sasWait, clock, std::stop_token());
    EXPECT_TRUE(requested);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
    EXPECT_FALSE(fs::exists(files.result())) << "a result read is deleted";
    EXPECT_FALSE(fs::exists(files.request())) << "answered, or removed by the agent when it gives up";
    if (!c.answerAt || *c.answerAt > sasWait) {
      EXPECT_EQ(clock.elapsed(), sasWait);
      EXPECT_EQ(clock.sleeps(), 50) << "every 100 ms for five seconds";
    }
  }
}

TEST(RequestSAS, ALeftoverResultIsNeverTakenAsTheAnswer) {
  for (const bool serviceAnswers : {false, true}) {
    SCOPED_TRACE(serviceAnswers ? "then the service answers" : "and the service never answers");
    SasFiles files;
    ASSERT_TRUE(fs::makeDirs(files.state));
    ASSERT_TRUE(fs::writeFile(files.result(), "ok"));
    SkippingClock clock(sasT0);
    clock.onSleep = [&](Clock::time_point wake) {
      const Dur since = wake - sasT0;
      if (serviceAnswers && since == 2s) files.answer("set SoftwareSASGeneration: Access is denied.");
    };
    auto got = requestSAS(files.state, sasWait, clock, std::stop_token());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              serviceAnswers ? "set SoftwareSASGeneration: Access is denied." : std::string(sasNoAnswer));
  }
}

TEST(RequestSAS, FailsToPrepareOrToAsk) {
  {
    SasFiles files;
    ASSERT_TRUE(fs::writeFile(files.state, "a file where the folder should be"));
    SkippingClock clock(sasT0);
    auto got = requestSAS(files.state, sasWait, clock, std::stop_token());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("prepare the request: ")) << got.error().message();
    EXPECT_EQ(clock.sleeps(), 0);
  }
  {
    SasFiles files;
    ASSERT_TRUE(fs::makeDirs(files.request()));  // a folder in the request's place
    SkippingClock clock(sasT0);
    auto got = requestSAS(files.state, sasWait, clock, std::stop_token());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("ask the service: ")) << got.error().message();
    EXPECT_EQ(clock.sleeps(), 0);
  }
}

TEST(RequestSAS, AStopRemovesTheRequest) {
  SasFiles files;
  SkippingClock clock(sasT0);
  std::stop_source stop;
  clock.onSleep = [&](Clock::time_point wake) {
    if (wake - sasT0 == 800ms) stop.request_stop();  // comes while the agent waits, 700 ms in
  };
  auto got = requestSAS(files.state, sasWait, clock, stop.get_token());
  EXPECT_FALSE(got);
  EXPECT_FALSE(fs::exists(files.request()));
  EXPECT_EQ(clock.elapsed(), 700ms);
}

TEST(SasReply, OkAloneOrTheMessage) {
  // In a raw string a backslash is an ordinary character. The last case thus hands in a real quote
  // and a real line break and expects them back as the two-character JSON escapes.
  const std::pair<Result<void>, std::string> cases[] = {
      {Result<void>(), R"({"t":"sas-result","ok":true})"},
      {fail(std::string(sasNoAnswer)),
       R"({"t":"sas-result","ok":false,"message":"the Quelmar Connect service did not answer, so Ctrl+Alt+Delete was not sent"})"},
      {fail(wrap(Error("Access is denied."), "ask the service")),
       R"({"t":"sas-result","ok":false,"message":"ask the service: Access is denied."})"},
      {fail("quote \" and\nline"), R"({"t":"sas-result","ok":false,"message":"quote \" and\nline"})"},
  };
  for (const auto& [outcome, want] : cases) EXPECT_EQ(sasReply(outcome), want);
}

// The relay's own task sleeps for real until the test moves the time or stops it.
using ManualClock = testing::FakeClock;

// The replies a relay delivered, waited for.
class Replies {
 public:
  // The function keeps a pointer to this object, so a Replies must outlive the relay it is given
  // to.
  SasRelay::Reply sink() {
    return [this](std::string json) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(json));
      cv_.notify_all();
    };
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // Counts all replies since the start, not new ones, so a test that has seen two waits for
    // three. It returns at once when they are already there.
    return cv_.wait_for(lock, LogCapture::patience, [&] { return got_.size() >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

class SasRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setPrefix(std::string(log::programPrefix));
    // With the capture as the only destination, a test can compare all the lines logged.
    log::setDestinations({capture});
  }
  // Puts the log back on stderr, so that later tests do not write into this test's capture. The
  // deleter does nothing because the pointer does not own the writer.
  void TearDown() override { log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})}); }
  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
  // Relays are locals of the test body, so they are destroyed and their tasks joined before
  // TearDown and before these members go.
  SasFiles files;
  ManualClock clock;
  Replies replies;
};

const std::string okReply = R"({"t":"sas-result","ok":true})";
const std::string busyReply =
    R"({"t":"sas-result","ok":false,"message":"another Ctrl+Alt+Delete request is still waiting for the service"})";

TEST_F(SasRelayTest, RelaysOnItsTaskAndRefusesASecondRequestWhileOneWaits) {
  SasRelay relay(files.state, replies.sink(), clock);
  relay.request();
  // request() returns before the task has done anything. Once the task sleeps, it has written its
  // request and is waiting, so the file can be checked.
  ASSERT_TRUE(clock.waitForSleepers(1));
  ASSERT_TRUE(fs::exists(files.request()));

  relay.request();  // answered at once, on this thread
  EXPECT_EQ(replies.all(), std::vector<std::string>{busyReply});
  EXPECT_EQ(capture->lines(),
            std::vector<std::string>{"session: Ctrl+Alt+Delete failed: another Ctrl+Alt+Delete request is still waiting for the service"});
  EXPECT_TRUE(fs::exists(files.request())) << "the waiting request is untouched";

  // The answer must be there before the time moves. The other way round, the task could wake, find
  // nothing and sleep again, with nobody left to advance the clock.
  ASSERT_TRUE(files.answer("ok"));
  clock.advance(100ms);
  ASSERT_TRUE(replies.waitFor(2));
  EXPECT_EQ(replies.all()[1], okReply);
  ASSERT_TRUE(capture->waitFor("session: Ctrl+Alt+Delete raised by the service"));

  // Answered: the next request is relayed again.
  relay.request();
  ASSERT_TRUE(clock.waitForSleepers(1));
  ASSERT_TRUE(files.answer("this version of Windows has no SendSAS: load sas.dll: not found"));
  clock.advance(100ms);
  ASSERT_TRUE(replies.waitFor(3));
  EXPECT_EQ(replies.all()[2],
            R"({"t":"sas-result","ok":false,"message":"this version of Windows has no SendSAS: load sas.dll: not found"})");
  EXPECT_TRUE(capture->waitFor("session: Ctrl+Alt+Delete failed: this version of Windows has no SendSAS: load sas.dll: not found"));
}

// A viewer that sends `sas` over and over while one waits gets every refusal, but the log a line a
// second.
TEST_F(SasRelayTest, RefusalsAreBraked) {
  SasRelay relay(files.state, replies.sink(), clock);
  relay.request();
  ASSERT_TRUE(clock.waitForSleepers(1));
  for (int i = 0; i < 1000; ++i) relay.request();
  EXPECT_EQ(replies.all().size(), 1000u);
  EXPECT_EQ(capture->linesWith("Ctrl+Alt+Delete failed: another").size(), 1u);
  relay.stop();
}

TEST_F(SasRelayTest, TwoSessionsShareTheFilesSoTheSecondIsRefused) {
  Replies other;
  SasRelay first(files.state, replies.sink(), clock);
  SasRelay second(files.state, other.sink(), clock);
  first.request();
  ASSERT_TRUE(clock.waitForSleepers(1));
  second.request();
  EXPECT_EQ(other.all(), std::vector<std::string>{busyReply});
  EXPECT_TRUE(replies.all().empty());
  // stop() joins the task, so the claim is released when it returns and the second relay needs no
  // waiting before it asks.
  first.stop();
  second.request();  // the first gave up its files when it stopped
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_TRUE(fs::exists(files.request()));
}

TEST_F(SasRelayTest, NoAnswerAfterFiveSecondsAndTheRequestIsRemoved) {
  SasRelay relay(files.state, replies.sink(), clock);
  relay.request();
  // 50 steps of 100 ms make up sasWait. Waiting for the sleeper before each step makes sure that
  // the task has finished its look and set its next deadline; the check on the replies ends the
  // loop if one comes early.
  for (int i = 0; i < 50 && replies.all().empty(); ++i) {
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(100ms);
  }
  ASSERT_TRUE(replies.waitFor(1));
  EXPECT_EQ(replies.all()[0],
            R"({"t":"sas-result","ok":false,"message":"the Quelmar Connect service did not answer, so Ctrl+Alt+Delete was not sent"})");
  EXPECT_TRUE(capture->waitFor(
      "session: Ctrl+Alt+Delete failed: the Quelmar Connect service did not answer, so Ctrl+Alt+Delete was not sent"));
  EXPECT_FALSE(fs::exists(files.request()));
}

TEST_F(SasRelayTest, StopEndsTheWaitWithoutAReplyAndLaterRequestsDoNothing) {
  SasRelay relay(files.state, replies.sink(), clock);
  relay.request();
  ASSERT_TRUE(clock.waitForSleepers(1));
  relay.stop();  // returns although the clock never moves
  EXPECT_FALSE(fs::exists(files.request()));
  relay.request();
  relay.stop();
  // Nothing to wait for: the task is joined, so a reply or a log line would be here already.
  EXPECT_TRUE(replies.all().empty());
  EXPECT_TRUE(capture->lines().empty());
  EXPECT_FALSE(fs::exists(files.request()));
}

TEST_F(SasRelayTest, DestroyedWhileWaitingItStopsAndJoins) {
  {
    SasRelay relay(files.state, replies.sink(), clock);
    relay.request();
    ASSERT_TRUE(clock.waitForSleepers(1));
  }
  EXPECT_TRUE(replies.all().empty());
  EXPECT_FALSE(fs::exists(files.request()));
  // The files are free again.
  EXPECT_TRUE(SasFilesClaim::take(files.state));
}

TEST(SasFilesClaim, OnePerFolderUntilReleased) {
  auto a = SasFilesClaim::take("/x/state");
  EXPECT_TRUE(a);
  EXPECT_FALSE(SasFilesClaim::take("/x/state"));
  EXPECT_TRUE(SasFilesClaim::take("/y/state")) << "another folder is another pair";
  {
    SasFilesClaim moved = std::move(a);
    EXPECT_TRUE(moved);
    EXPECT_FALSE(a);
  }
  // Free although `a` is still in scope: the move emptied it, so the end of `moved` released the
  // folder.
  EXPECT_TRUE(SasFilesClaim::take("/x/state"));
}

}  // namespace
}  // namespace qva

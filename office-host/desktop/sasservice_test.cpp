#include "desktop/sasservice.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/timefmt.h"
#include "desktop/sasrequest.h"
#include "testing/skippingclock.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

using namespace std::chrono_literals;

// The policy value in memory, with the registry's failures on demand.
class FakePolicy final : public SasPolicy {
 public:
  std::optional<std::uint32_t> value;
  bool readFails = false, openFails = false, setFails = false;
  bool enforced = false;  // a domain policy puts the value back at once
  // Holds each value that set() accepted, in order. An empty list shows that the policy was left
  // alone, which the value by itself cannot.
  std::vector<std::uint32_t> written;

  Result<std::optional<std::uint32_t>> read() override {
    if (readFails) return fail(Error("The system cannot read the value."));
    return value;
  }
  Result<std::unique_ptr<Writer>> openForWrite() override {
    if (openFails) return fail(Error("Access is denied."));
    return std::unique_ptr<Writer>(std::make_unique<KeyWriter>(*this));
  }

 private:
  struct KeyWriter final : Writer {
    explicit KeyWriter(FakePolicy& p) : policy(p) {}
    Result<void> set(std::uint32_t v) override {
      if (policy.setFails) return fail(Error("Access is denied."));
      // Recorded even when the value is enforced. The case "still off after the write" relies on
      // it: 1 is written, yet the value stays 0.
      policy.written.push_back(v);
      if (!policy.enforced) policy.value = v;
      return {};
    }
    // A reference to the policy that made the writer, so the writer must not outlive it.
    FakePolicy& policy;
  };
};

class FakeSender final : public SasSender {
 public:
  bool missing = false;
  // Counts presses only; find() leaves it alone, so a lookup without a press shows as 0.
  int sent = 0;
  Result<void> find() override {
    if (missing) return fail(wrap(Error("The specified module could not be found."), "load sas.dll"));
    return {};
  }
  void send() override { ++sent; }
};

const std::string disabledEnforced =
    "Ctrl+Alt+Delete is disabled by policy on this computer (SoftwareSASGeneration), possibly enforced by a domain policy";
// Only the start of the message: wrap() puts the cause after a colon, and the cases append the
// step that failed.
const std::string couldNotEnable = "Ctrl+Alt+Delete is disabled by policy on this computer and could not be enabled: ";

TEST(SendSAS, ThePolicyIsSwitchedOnWhenItMustBeAndSendSASCalledOnlyWhenAllowed) {
  struct Case {
    std::string name;
    FakePolicy policy;
    bool missing = false;
    std::vector<std::uint32_t> written;
    std::optional<std::uint32_t> after;
    std::string error;  // empty: SendSAS called
  };
  auto policy = [](std::optional<std::uint32_t> v) {
    FakePolicy p;
    p.value = v;
    return p;
  };
  // Takes the policy by value and returns the changed copy, so a case can set a failure flag
  // within the table.
  auto with = [](FakePolicy p, auto change) {
    change(p);
    return p;
  };
  // The unreadable case passes through both reads: the first failure counts as 0, so 1 is written;
  // the second failure means that the policy still does not allow services, which gives the same
  // error as an enforced policy. In the two cases where opening or writing fails, nothing is
  // recorded and the old value stays.
  Case cases[] = {
      {"value missing: 1 written", policy(std::nullopt), false, {1}, 1},
      {"0: 1 written", policy(0), false, {1}, 1},
      {"1: services already allowed", policy(1), false, {}, 1},
      {"2: Ease of Access kept, 3 written", policy(2), false, {3}, 3},
      {"3: both already allowed", policy(3), false, {}, 3},
      {"an unknown value: 1 written", policy(7), false, {1}, 1},
      {"unreadable: counts as 0, and stays unreadable",
       with(policy(1), [](FakePolicy& p) { p.readFails = true; }), false, {1}, 1, disabledEnforced},
      {"the key cannot be opened", with(policy(0), [](FakePolicy& p) { p.openFails = true; }), false, {}, 0,
       couldNotEnable + "open policy key: Access is denied."},
      {"the write fails", with(policy(2), [](FakePolicy& p) { p.setFails = true; }), false, {}, 2,
       couldNotEnable + "set SoftwareSASGeneration: Access is denied."},
      {"still off after the write", with(policy(0), [](FakePolicy& p) { p.enforced = true; }), false, {1}, 0,
       disabledEnforced},
      {"no SendSAS: the policy is not touched", policy(0), true, {}, 0,
       "this version of Windows has no SendSAS: load sas.dll: The specified module could not be found."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSender sender;
    sender.missing = c.missing;
    auto got = sendSAS(c.policy, sender);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      EXPECT_EQ(sender.sent, 1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(sender.sent, 0);
    }
    // Checked after failures as well: an error must leave the policy just as the table says, not
    // merely report the right text.
    EXPECT_EQ(c.policy.written, c.written);
    EXPECT_EQ(c.policy.value, c.after);
  }
}

// The value is compared as a whole, not bit by bit: 0xFFFFFFFF has the lowest bit set, as 1 and 3
// do, and is still refused.
TEST(SasPolicyAllowsServices, OneOrThree) {
  const std::pair<std::optional<std::uint32_t>, bool> cases[] = {
      {std::nullopt, false}, {0, false}, {1, true}, {2, false}, {3, true}, {4, false}, {0xFFFFFFFF, false}};
  for (const auto& [value, want] : cases) {
    FakePolicy p;
    p.value = value;
    EXPECT_EQ(sasPolicyAllowsServices(p), want) << (value ? std::to_string(*value) : "missing");
  }
  FakePolicy unreadable;
  // A value that would be allowed if it could be read, so the false comes from the read error
  // alone.
  unreadable.value = 1;
  unreadable.readFails = true;
  EXPECT_FALSE(sasPolicyAllowsServices(unreadable));
}

class ServiceTick : public ::testing::Test {
 protected:
  // The fraction of a second has to survive, because the cases around the limit, 9999 ms, 10 s and
  // 10001 ms, lie only a millisecond apart.
  std::string stamp(std::chrono::system_clock::time_point t) { return formatRFC3339Nano(toUTC(t)); }
  // Plays the agent. A failed ASSERT here leaves only this helper, not the test that called it.
  void ask(std::string_view content) {
    ASSERT_TRUE(fs::makeDirs(state));
    ASSERT_TRUE(fs::writeFile(sasRequestFile(state), content));
  }
  // Empty when the result cannot be read, which keeps a missing file apart from a file with no
  // text.
  std::optional<std::string> result() {
    auto text = fs::readFile(sasResultFile(state));
    if (!text) return std::nullopt;
    return *text;
  }
  testing::TempDir dir;
  std::string state = fs::join(dir.path(), "state");
  FakePolicy policy;
  FakeSender sender;
  // Taken once and used for both the stamp and the tick, so a request's age is exact however
  // slowly the test runs.
  const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

TEST_F(ServiceTick, NoRequestNothingDone) {
  EXPECT_EQ(serviceHandleSASRequest(state, policy, sender, now), SasServiceStep::none);
  EXPECT_EQ(sender.sent, 0);
  // A tick without a request must not even create the state folder.
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(ServiceTick, AFreshRequestIsTakenAndAnswered) {
  struct Case {
    std::string name;
    std::chrono::system_clock::duration age;
    bool missing;
    std::string want;
  } cases[] = {
      {"just written", 0s, false, "ok"},
      {"a second old", 1s, false, "ok"},
      {"nearly too old", 9999ms, false, "ok"},
      {"exactly the limit", 10s, false, "ok"},
      {"a little ahead (clocks read apart)", -2s, false, "ok"},
      {"no SendSAS", 0s, true, "this version of Windows has no SendSAS: load sas.dll: The specified module could not be found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSender s;
    s.missing = c.missing;
    // Services are allowed from the start, so these cases depend on the request's age and on
    // SendSAS alone.
    policy.value = 1;
    ask(stamp(now - c.age));
    // An unread result must be replaced as a whole; any rest of it would show in the comparison
    // below.
    ASSERT_TRUE(fs::writeFile(sasResultFile(state), "a result nobody read"));
    EXPECT_EQ(serviceHandleSASRequest(state, policy, s, now), SasServiceStep::answered);
    EXPECT_FALSE(fs::exists(sasRequestFile(state)));
    EXPECT_EQ(result(), c.want);
    EXPECT_EQ(s.sent, c.missing ? 0 : 1);
    ASSERT_TRUE(fs::removeFile(sasResultFile(state)));
  }
}

TEST_F(ServiceTick, AStaleOrUnreadableRequestIsRemovedAndNothingPressed) {
  const std::string cases[] = {
      stamp(now - 10001ms),     // older than any agent waits
      stamp(now - 1h),          // left by an agent that is gone
      stamp(now + 11s),         // far ahead: not a request anybody waits for now
      "",                       // no time at all
      "yesterday",              // not a time
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    ask(content);
    EXPECT_EQ(serviceHandleSASRequest(state, policy, sender, now), SasServiceStep::stale);
    EXPECT_FALSE(fs::exists(sasRequestFile(state)));
    // No result is written for a stale request, as no agent is waiting to read it.
    EXPECT_EQ(result(), std::nullopt);
    EXPECT_EQ(sender.sent, 0);
    // The age is judged before sendSAS runs, so a stale request does not switch the policy on
    // either.
    EXPECT_TRUE(policy.written.empty());
  }
}

TEST_F(ServiceTick, ARequestThatCannotBeRemovedIsNotPressedEveryTick) {
  // A non-empty folder in the request's place: it exists and cannot be deleted as a file.
  ASSERT_TRUE(fs::makeDirs(fs::join(sasRequestFile(state), "inside")));
  // The step is stuck and not stale because the removal is checked before the text is judged. Each
  // tick finds the same obstacle and again does nothing.
  for (int tick = 0; tick < 3; ++tick) EXPECT_EQ(serviceHandleSASRequest(state, policy, sender, now), SasServiceStep::stuck);
  EXPECT_EQ(sender.sent, 0);
  EXPECT_EQ(result(), std::nullopt);
}

TEST_F(ServiceTick, AResultThatCannotBeWrittenIsIgnored) {
  policy.value = 3;
  ask(stamp(now));
  ASSERT_TRUE(fs::makeDirs(fs::join(sasResultFile(state), "inside")));
  // Ctrl+Alt+Delete has been raised by the time the write fails, so the step is still answered.
  EXPECT_EQ(serviceHandleSASRequest(state, policy, sender, now), SasServiceStep::answered);
  EXPECT_EQ(sender.sent, 1);
  EXPECT_FALSE(fs::exists(sasRequestFile(state)));
}

// Both halves on one state folder: the agent's request, the service's tick a moment later, the reply.
TEST_F(ServiceTick, TheAgentAndTheServiceTalkThroughTheFiles) {
  testing::SkippingClock clock(Clock::time_point{});
  for (const std::optional<std::uint32_t> value : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(2)}) {
    policy.value = value;
    policy.written.clear();
    int ticks = 0;
    clock.onSleep = [&](Clock::time_point) {
      // The service looks about once a second, here on the seventh poll.
      if (++ticks == 7) {
        EXPECT_EQ(serviceHandleSASRequest(state, policy, sender, std::chrono::system_clock::now()),
                  SasServiceStep::answered);
      }
    };
    auto got = requestSAS(state, sasWait, clock, std::stop_token());
    EXPECT_TRUE(got) << got.error().message();
    EXPECT_EQ(policy.written, std::vector<std::uint32_t>{value ? 3u : 1u});
    EXPECT_FALSE(fs::exists(sasRequestFile(state)));
    EXPECT_FALSE(fs::exists(sasResultFile(state)));
  }
  EXPECT_EQ(sender.sent, 2);
}

}  // namespace
}  // namespace qva

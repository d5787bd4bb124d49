#include "input/injector.h"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fakedisplays.h"
#ifndef _WIN32
#include "input/inputrecorder_posix.h"
#endif

#include "base/fs.h"
#include "base/logger.h"
#include "input/keymap.h"
#include "testing/tempdir.h"
#include "input/testprint.h"

namespace qva::input {

namespace {

using qva::testing::FakeDisplays;

using Batches = std::vector<std::vector<WinInput>>;

// Keeps one inner vector per send() call, so a pair sent together differs from two single sends.
// The records are copied because the span points at the injector's local variables.
class FakeSink final : public InputSink {
 public:
  void send(std::span<const WinInput> records) override { batches.emplace_back(records.begin(), records.end()); }
  Batches batches;
};


// Collects log messages without their time stamp and program prefix.
class LogLines final : public Writer {
 public:
  Result<std::size_t> write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    // The message starts right after the program prefix, which SetUp puts in place for this search
    // to find.
    std::string_view msg = bytes.substr(bytes.find(log::programPrefix) + log::programPrefix.size());
    if (msg.ends_with('\n')) msg.remove_suffix(1);
    lines_.emplace_back(msg);
    return bytes.size();
  }
  // Returns a copy made under the lock, so the caller can sort or index it without holding the
  // mutex.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, a name reported in an earlier test would stay silent in a later one.
    forgetUnmappedKeys();
    log::setPrefix(std::string(log::programPrefix));
    log::setDestinations({logged});
  }
  // The deleter does nothing because the standard error writer is not owned by this pointer.
  void TearDown() override { log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})}); }

  // Each call gets its own sink, so the result holds the batches of this one event.
  Batches inject(const InputEvent& e, int display = 0) {
    FakeSink sink;
    injectInput(e, display, displays, sink);
    return sink.batches;
  }

  std::shared_ptr<LogLines> logged = std::make_shared<LogLines>();
  // Display 1 stands to the right of display 0. Together they span 3200 by 1080 pixels, so the far
  // corner is pixel 3199, 1079.
  FakeDisplays displays{{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}};
};

std::string unmappedLine(std::string_view quoted) {
  return "input: key " + std::string(quoted) + " has no Windows equivalent here; ignored";
}

// Positions cover the whole virtual desktop on a scale of 0 to 65535, not one monitor.
constexpr std::uint32_t absolute = mouseAbsolute | mouseVirtualDesk;

TEST_F(InjectorTest, MoveSendsOneAbsoluteRecord) {
  // The left edge of display 1 is pixel 1920, and 1920 * 65535 / 3199 gives 39333. Its bottom row
  // is 1023, and 1023 * 65535 / 1079 gives 62133. Fractions are cut off, not rounded.
  EXPECT_EQ(inject({.T = "mm", .X = 0, .Y = 1}, 1), (Batches{{mouseRecord(39333, 62133, 0, mouseMove | absolute)}}));
  // Halfway across display 0 is 959.5, which gives 19656. Rounding to a whole pixel first would
  // give 19646 or 19666.
  EXPECT_EQ(inject({.T = "mm", .X = 0.5, .Y = 0.5}, 0), (Batches{{mouseRecord(19656, 32767, 0, mouseMove | absolute)}}));
}

TEST_F(InjectorTest, ButtonsSendAMoveAndThePressInOneCall) {
  // Button numbers other than 1 and 2 mean left. The row with (1LL << 32) + 2 would turn into a
  // right button if b were narrowed to 32 bits.
  struct Case {
    std::string t;
    std::int64_t b;
    std::uint32_t flag;
  } cases[] = {
      {"md", 0, 0x0002},  {"mu", 0, 0x0004},  {"md", 1, 0x0020}, {"mu", 1, 0x0040},
      {"md", 2, 0x0008},  {"mu", 2, 0x0010},  {"md", 3, 0x0002}, {"mu", -1, 0x0004},
      {"md", 1LL << 40, 0x0002}, {"mu", (1LL << 32) + 2, 0x0004},
  };
  for (const auto& c : cases) {
    Batches got = inject({.T = c.t, .X = 1, .Y = 0, .B = c.b}, 1);
    EXPECT_EQ(got, (Batches{{mouseRecord(65535, 0, 0, mouseMove | absolute), mouseRecord(65535, 0, 0, c.flag | absolute)}}))
        << c.t << " b=" << c.b;
  }
}

TEST_F(InjectorTest, WheelSendsMinusDyUnscaledAndWithoutPosition) {
  struct Case {
    double dy;
    // The expected amount as a signed number. Fractions are cut towards zero, so -120.7 gives 120,
    // and amounts beyond 32 bits stop at the nearest end. The lowest value is written as a
    // subtraction because 2147483648 does not fit an int.
    std::int32_t data;
  } cases[] = {{100, -100}, {-120.7, 120}, {120, -120}, {0.9, 0}, {0, 0}, {1e12, -2147483647 - 1}, {-1e300, 2147483647}};
  for (const auto& c : cases) {
    // Position fields must not leak into a wheel record.
    Batches got = inject({.T = "w", .X = 0.5, .Y = 0.5, .B = 2, .DY = c.dy});
    EXPECT_EQ(got, (Batches{{mouseRecord(0, 0, static_cast<std::uint32_t>(c.data), mouseWheel)}})) << c.dy;
  }
}

// Left and right Control share code 0x11, as Enter and NumpadEnter share 0x0D. The extended flag
// alone tells them apart, and it has to be present on release as well as on press.
TEST_F(InjectorTest, KeysSendTheirCodeWithUpAndExtendedFlags) {
  struct Case {
    std::string t, code;
    std::uint16_t vk;
    std::uint32_t flags;
  } cases[] = {
      {"kd", "ControlRight", 0x11, keyExtended}, {"kd", "ControlLeft", 0x11, 0},
      {"ku", "ControlRight", 0x11, keyExtended | keyUp}, {"ku", "ControlLeft", 0x11, keyUp},
      {"kd", "AltRight", 0x12, keyExtended},     {"kd", "KeyA", 0x41, 0},
      {"ku", "F5", 0x74, keyUp},                 {"kd", "NumpadEnter", 0x0D, keyExtended},
      {"ku", "Enter", 0x0D, keyUp},              {"kd", "ArrowUp", 0x26, keyExtended},
  };
  for (const auto& c : cases) {
    // Pointer fields must not leak into a key record.
    Batches got = inject({.T = c.t, .X = 1, .Y = 1, .B = 2, .DY = 5, .Code = c.code});
    EXPECT_EQ(got, (Batches{{keyRecord(c.vk, c.flags)}})) << c.t << " " << c.code;
  }
  EXPECT_TRUE(logged->lines().empty());
}

// Press, release and a second session with its own sink and displays all count as the same name,
// so three events give one line.
TEST_F(InjectorTest, UnmappedKeyIsLoggedOncePerProcessAcrossSessions) {
  FakeSink first, second;
  FakeDisplays other({{0, 0, 800, 600}});
  injectInput({.T = "kd", .Code = "Fn"}, 0, displays, first);
  injectInput({.T = "ku", .Code = "Fn"}, 0, displays, first);
  injectInput({.T = "kd", .Code = "Fn"}, 0, other, second);
  EXPECT_TRUE(first.batches.empty());
  EXPECT_TRUE(second.batches.empty());
  EXPECT_EQ(logged->lines(), std::vector<std::string>{unmappedLine("\"Fn\"")});
}

TEST_F(InjectorTest, EmptyAndUnidentifiedKeysAreSilent) {
  for (std::string t : {"kd", "ku"})
    for (std::string code : {"", "Unidentified"}) EXPECT_TRUE(inject({.T = t, .Code = code}).empty()) << t << code;
  EXPECT_TRUE(logged->lines().empty());
}

// Kinds match exactly: another case, a trailing space or a longer word is unknown. The other
// fields are filled with usable values, so an event taken for a known kind would show up as a
// record.
TEST_F(InjectorTest, UnknownKindsAreIgnored) {
  for (std::string t : {"mx", "", "clip", "MM", "Md", "kd ", "wheel", "k", "m"}) {
    EXPECT_TRUE(inject({.T = t, .X = 0.5, .Y = 0.5, .B = 1, .DY = 120, .Code = "KeyA"}).empty()) << t;
  }
  EXPECT_TRUE(logged->lines().empty());
}

TEST_F(InjectorTest, UnmappedNamesAreQuotedAndBoundedInNumberAndLength) {
  FakeSink sink;
  injectInput({.T = "kd", .Code = "Media\"Play\n\xff"}, 0, displays, sink);
  // One byte over the limit, so it is neither logged nor remembered.
  injectInput({.T = "kd", .Code = std::string(maxReportedKeyName + 1, 'x')}, 0, displays, sink);
  EXPECT_EQ(logged->lines(), std::vector<std::string>{unmappedLine(R"("Media\"Play\n\xff")")});

  forgetUnmappedKeys();
  // Of these 1034 names the first 1024 are logged. Name1024 finds the set full and triggers the
  // closing line, and the remaining nine are silent.
  for (std::size_t i = 0; i < maxReportedKeys + 10; ++i) noteUnmappedKey("Name" + std::to_string(i));
  noteUnmappedKey("Name0");  // already reported, after the set filled up
  // This name has the longest permitted length, so it is the full set that keeps it out of the
  // log.
  noteUnmappedKey(std::string(maxReportedKeyName, 'y'));
  auto lines = logged->lines();
  // One line from the quoted name above, 1024 names and the closing line. Forgetting the names
  // does not clear the captured log, so Name0 is at index 1.
  ASSERT_EQ(lines.size(), 1 + maxReportedKeys + 1);
  EXPECT_EQ(lines[1], unmappedLine("\"Name0\""));
  EXPECT_EQ(lines[maxReportedKeys], unmappedLine("\"Name" + std::to_string(maxReportedKeys - 1) + "\""));
  EXPECT_EQ(lines.back(), "input: more than 1024 unmappable key names; no more are reported");
  EXPECT_TRUE(sink.batches.empty());
}

// Eight threads report the same 50 names, 400 attempts in all. A check and insert that were not
// one step under the lock could log a name twice.
TEST_F(InjectorTest, ConcurrentSessionsReportEachNameOnce) {
  constexpr int names = 50;
  std::vector<std::thread> sessions;
  for (int s = 0; s < 8; ++s) {
    sessions.emplace_back([this] {
      FakeSink sink;
      for (int i = 0; i < names; ++i) injectInput({.T = "kd", .Code = "Lang" + std::to_string(i)}, 0, displays, sink);
    });
  }
  for (auto& t : sessions) t.join();
  auto lines = logged->lines();
  // Threads interleave freely, so the order of lines is not fixed. Both lists are sorted as text,
  // which puts Lang10 before Lang2.
  std::ranges::sort(lines);
  std::vector<std::string> want;
  for (int i = 0; i < names; ++i) want.push_back(unmappedLine("\"Lang" + std::to_string(i) + "\""));
  std::ranges::sort(want);
  EXPECT_EQ(lines, want);
}

// From the wire to the records: what reaches the injector, and what it sends.
TEST_F(InjectorTest, MessagesFromTheNetworkInjectOnlyWhatTheyAskFor) {
  // Far beyond maxReportedKeyName, so it is readable as an event but leaves no trace in the log.
  const std::string longName(70000, 'K');
  // A readable message may still inject nothing, so the two outcomes are checked separately.
  // Missing positions count as 0, and huge ones stop at the edge of the display. The wheel amount
  // 4294967396 is 2^32 + 100: wrapping would leave a small turn, while the expected record holds
  // the lowest 32-bit value.
  struct Case {
    std::string text;
    bool readable;
    Batches want;
  } cases[] = {
      {R"({"t":"mm","x":0.5,"y":1})", true, {{mouseRecord(19656, 65535, 0, mouseMove | absolute)}}},
      {R"({"T":"mm","X":1,"Y":0,"extra":{"deep":[1,2,{}]}})", true, {{mouseRecord(39312, 0, 0, mouseMove | absolute)}}},
      {R"({"t":"mm"})", true, {{mouseRecord(0, 0, 0, mouseMove | absolute)}}},
      {R"({"t":"mm","x":1e308,"y":-1e308})", true, {{mouseRecord(39312, 0, 0, mouseMove | absolute)}}},
      {R"({"t":"md","x":0,"y":0,"b":2})", true,
       {{mouseRecord(0, 0, 0, mouseMove | absolute), mouseRecord(0, 0, 0, mouseRightDown | absolute)}}},
      {R"({"t":"w","dy":-1e300})", true, {{mouseRecord(0, 0, 0x7fffffff, mouseWheel)}}},
      {R"({"t":"w","dy":4294967396})", true, {{mouseRecord(0, 0, 0x80000000, mouseWheel)}}},
      {R"({"t":"kd","code":"KeyZ"})", true, {{keyRecord(0x5A, 0)}}},
      {R"({"t":"kd"})", true, {}},
      {R"({"t":"kd","code":")" + longName + R"("})", true, {}},
      {R"({"t":"kd","code":null})", true, {}},
      {R"({})", true, {}},
      {R"(null)", true, {}},  // null leaves the record as it was: no kind, nothing injected
      // A wrong type anywhere makes the whole message unreadable.
      {R"({"t":"mm","x":"0.5"})", false, {}},
      {R"({"t":"kd","code":17})", false, {}},
      {R"({"t":["mm"]})", false, {}},
      {R"({"t":"md","b":1.5})", false, {}},
      {R"({"t":"md","b":1e30})", false, {}},
      {R"({"t":"md","b":99999999999999999999})", false, {}},
      {R"({"t":"mm","x":true})", false, {}},
      {R"({"t":"mm","x":1e400})", false, {}},  // beyond double: the reader refuses it
      {R"([{"t":"mm"}])", false, {}},
      {R"("mm")", false, {}},
      {R"({"t":"mm","x":0.5)", false, {}},
      {"", false, {}},
      {std::string(100000, '['), false, {}},
  };
  for (const auto& c : cases) {
    // Some inputs are up to 100000 characters long, so a failure shows just the first 80.
    const std::string shown = c.text.substr(0, 80);
    auto event = parseInputEvent(c.text);
    ASSERT_EQ(event.has_value(), c.readable) << shown;
    if (!event) continue;
    EXPECT_EQ(inject(*event, 0), c.want) << shown;
  }
  EXPECT_TRUE(logged->lines().empty()) << "an over-long name is not logged";
}

TEST_F(InjectorTest, NonFiniteNumbersLandOnTheEdgesOrNowhere) {
  // The JSON reader refuses such numbers; other callers of the injector might not.
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Infinity stops at the edge of the streamed display: 39312 is pixel 1919, the last column of
  // display 0, not the end of the desktop. NaN counts as 0, both for positions and for the wheel.
  struct Case {
    InputEvent event;
    Batches want;
  } cases[] = {
      {{.T = "mm", .X = inf, .Y = -inf}, {{mouseRecord(39312, 0, 0, mouseMove | absolute)}}},
      {{.T = "mm", .X = nan, .Y = nan}, {{mouseRecord(0, 0, 0, mouseMove | absolute)}}},
      {{.T = "mu", .X = -inf, .Y = inf, .B = 1},
       {{mouseRecord(0, 65535, 0, mouseMove | absolute), mouseRecord(0, 65535, 0, mouseMiddleUp | absolute)}}},
      {{.T = "w", .DY = inf}, {{mouseRecord(0, 0, 0x80000000, mouseWheel)}}},
      {{.T = "w", .DY = -inf}, {{mouseRecord(0, 0, 0x7fffffff, mouseWheel)}}},
      {{.T = "w", .DY = nan}, {{mouseRecord(0, 0, 0, mouseWheel)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(inject(c.event, 0), c.want) << c.event.T << " " << c.event.X << " " << c.event.DY;
}

#ifndef _WIN32
// The development stand-in keeps what it was sent and, when asked to, writes it where an
// end-to-end test can read it.
TEST_F(InjectorTest, LinuxStandInRecordsBatchesAndAppendsThemToTheInputLog) {
  qva::testing::TempDir dir;
  const char* before = std::getenv("QUELMAR_DEV_DIR");
  // The value is copied before the variable is changed, since setenv may invalidate the pointer
  // from getenv. Afterwards the pointer serves only to tell whether the variable was set.
  const std::string saved = before ? before : "";
  ::setenv("QUELMAR_DEV_DIR", dir.path().c_str(), 1);

  auto sink = systemInputSink();
  // Recorded batches outlive a single sink, so leftovers from earlier use are dropped first.
  clearRecordedInputs();
  injectInput({.T = "kd", .Code = "KeyA"}, 0, displays, *sink);  // no input-log yet: memory only
  // The existence of this file switches on writing, so the key press sent before it appears in
  // memory but not in the text.
  ASSERT_TRUE(fs::writeFile(dir.file("input-log"), ""));
  injectInput({.T = "md", .X = 1, .Y = 0, .B = 2}, 1, displays, *sink);
  injectInput({.T = "w", .DY = 120}, 0, displays, *sink);

  const Batches want{{keyRecord(0x41, 0)},
                     {mouseRecord(65535, 0, 0, mouseMove | absolute), mouseRecord(65535, 0, 0, mouseRightDown | absolute)},
                     {mouseRecord(0, 0, static_cast<std::uint32_t>(-120), mouseWheel)}};
  EXPECT_EQ(recordedInputs(), want);

  auto text = fs::readFile(dir.file("input-log"));
  ASSERT_TRUE(text);
  // "<batch> <index>/<count> <record>": the md records share a batch, the wheel is the next one.
  std::vector<unsigned long long> batch;
  std::string records;
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    // The line feed stays part of the line, so removing line.size() characters always moves on to
    // the next line.
    const std::string_view line = end == rest.npos ? rest : rest.substr(0, end + 1);
    batch.push_back(std::stoull(std::string(line.substr(0, line.find(' ')))));
    records += line.substr(line.find(' ') + 1);
    rest.remove_prefix(line.size());
  }
  // 0xc001 is absolute 0x8000, virtual desktop 0x4000 and move 0x0001; the second record has right
  // button down, 0x0008, in place of the move.
  EXPECT_EQ(records,
            "1/2 mouse dx=65535 dy=0 data=0 flags=0xc001\n"
            "2/2 mouse dx=65535 dy=0 data=0 flags=0xc008\n"
            "1/1 mouse dx=0 dy=0 data=-120 flags=0x800\n");
  ASSERT_EQ(batch.size(), 3u);
  // Batch numbers are compared with each other rather than with fixed values, so the test does not
  // depend on where the count starts.
  EXPECT_EQ(batch[1], batch[0]);
  EXPECT_EQ(batch[2], batch[0] + 1);

  clearRecordedInputs();
  EXPECT_TRUE(recordedInputs().empty());
  // A variable that was unset before is removed again, not left behind as an empty string.
  if (before)
    ::setenv("QUELMAR_DEV_DIR", saved.c_str(), 1);
  else
    ::unsetenv("QUELMAR_DEV_DIR");
}
#endif

}  // namespace
}  // namespace qva::input

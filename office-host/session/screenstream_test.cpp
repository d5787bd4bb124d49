#include "session/screenstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "screen/frames.h"
#include "session/testsupport/fakepeer.h"
#include "session/testsupport/fakescreen.h"
#include "testing/fakedisplays.h"
#include "testing/logcapture.h"

namespace qva {
namespace {

using namespace std::chrono_literals;
using qva::testing::FakeChannel;
using qva::testing::FakeDisplays;
using qva::testing::FakeScreen;
using qva::testing::LogCapture;

std::uint32_t be32(const std::string& m, std::size_t at) {
  return std::uint32_t(std::uint8_t(m[at])) << 24 | std::uint32_t(std::uint8_t(m[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(m[at + 2])) << 8 | std::uint8_t(m[at + 3]);
}
int be16(const std::string& m, std::size_t at) { return std::uint8_t(m[at]) << 8 | std::uint8_t(m[at + 1]); }

// Width and height from a JPEG's start-of-frame segment.
std::pair<int, int> jpegSize(const std::string& jpeg) {
  for (std::size_t i = 2; i + 9 < jpeg.size();) {
    if (std::uint8_t(jpeg[i]) != 0xFF) return {-1, -1};
    const int marker = std::uint8_t(jpeg[i + 1]);
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) return {be16(jpeg, i + 7), be16(jpeg, i + 5)};
    i += 2 + be16(jpeg, i + 2);
  }
  return {-1, -1};
}

struct Frame {
  std::uint32_t number;
  std::string jpeg;
};

struct Tile {
  std::uint32_t number;
  Rect rect;
  int displayW, displayH;
  bool full;
  std::string jpeg;
};

// Reassembles what went out on `screen`, checking each payload's chunks are whole and in order.
struct ScreenTraffic {
  std::vector<Frame> frames;
  std::vector<Tile> tiles;
};

ScreenTraffic reassemble(const std::vector<std::string>& messages) {
  ScreenTraffic out;
  std::string payload;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string& m = messages[i];
    const bool tile = m.size() >= 12 && be32(m, 0) == 0xFFFFFFF1;
    const std::size_t header = tile ? 12 : 8;
    EXPECT_GE(m.size(), header);
    EXPECT_LE(m.size() - header, maxChunkBytes);
    const std::uint32_t number = be32(m, tile ? 4 : 0);
    const int index = be16(m, header - 4), count = be16(m, header - 2);
    EXPECT_EQ(index, payload.empty() ? 0 : index) << "message " << i;
    payload += m.substr(header);
    if (index + 1 < count) continue;
    if (tile) {
      Tile t{number, {be16(payload, 0), be16(payload, 2), be16(payload, 4), be16(payload, 6)}, be16(payload, 8),
             be16(payload, 10), payload[12] == 1, payload.substr(13)};
      out.tiles.push_back(std::move(t));
    } else {
      out.frames.push_back({number, payload});
    }
    payload.clear();
  }
  EXPECT_TRUE(payload.empty()) << "a payload was cut short";
  return out;
}

// Polls for up to 5 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return done();
}

class ScreenStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setPrefix(std::string(log::programPrefix));
    log::setDestinations({capture});
  }
  void TearDown() override {
    stream.reset();  // joins a task before the fakes go
    log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})});
  }

  DisplayFeed::CapturerFactory fakeCapturers() {
    return [this] { return std::make_unique<FakeScreen::Capturer>(screen); };
  }

  ScreenStreamDeps deps(DisplayFeed::CapturerFactory capturers = {}) {
    if (!capturers) capturers = fakeCapturers();
    return {.displays = displays,
            .feeds = std::make_shared<DisplayFeeds>(displays, std::move(capturers)),
            .clock = &steadyClock(),
            .describeDesktop = [] { return std::string("\"Winlogon\""); }};
  }

  // A stream whose passes the test drives: the channel is open, but nobody told the stream.
  ScreenStream& quiet() {
    channel->openQuietly();
    stream = std::make_unique<ScreenStream>(channel, deps());
    return *stream;
  }

  // A stream whose own task runs the passes, as when `screen` opens.
  ScreenStream& running() {
    channel->openQuietly();
    stream = std::make_unique<ScreenStream>(channel, deps());
    stream->onOpen();
    return *stream;
  }

  bool framesArrive() {
    const std::size_t before = channel->sentBinaries().size();
    return eventually([&] { return channel->sentBinaries().size() > before; });
  }

  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>("screen", net::ChannelHandlers{});
  std::shared_ptr<FakeDisplays> displays =
      std::make_shared<FakeDisplays>(std::vector<Rect>{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}, Rect{0, 0, 3840, 1080});
  FakeScreen screen;
  std::unique_ptr<ScreenStream> stream;
};

TEST(FrameBacklogTest, SkipsAboveTheLimitAndReportsAtMostEveryThirtySeconds) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const std::string tail = " to keep the mouse and keyboard responsive";
  struct Step {
    std::uint64_t buffered;
    std::chrono::milliseconds at;
    bool skip;
    std::string line;
  } steps[] = {
      {131072, 0ms, false, ""},
      {131073, 100ms, true, "session: connection cannot keep up (128 KB queued) \u2014 dropped 1 frame(s)" + tail},
      {500000, 200ms, true, ""},
      {200000, 29999ms, true, ""},
      {0, 29999ms, false, ""},
      {300000, 30100ms, true, "session: connection cannot keep up (292 KB queued) \u2014 dropped 3 frame(s)" + tail},
      {140000, 30200ms, true, ""},
  };
  FrameBacklog backlog;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    auto d = backlog.skip(step.buffered, t0 + step.at);
    EXPECT_EQ(d.skip, step.skip);
    EXPECT_EQ(d.line, step.line);
  }
}

TEST_F(ScreenStreamTest, FrameModeSendsEveryPassAsANumberedWholeFrameOfTheStreamedDisplay) {
  displays->list = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  ScreenStream& s = quiet();
  const auto now = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.passForTesting(now));
  ASSERT_TRUE(s.setDisplay(1));
  ASSERT_TRUE(s.passForTesting(now));
  // The streamed display went away: display 0 is captured, and the index stays for when it is back.
  displays->list = {{0, 0, 1920, 1080}};
  ASSERT_TRUE(s.passForTesting(now));
  EXPECT_EQ(s.display(), 1);

  auto traffic = reassemble(channel->sentBinaries());
  ASSERT_EQ(traffic.frames.size(), 3u);
  EXPECT_TRUE(traffic.tiles.empty());
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(traffic.frames[i].number, i + 1);
  EXPECT_EQ(jpegSize(traffic.frames[0].jpeg), std::make_pair(1920, 1080));
  EXPECT_EQ(jpegSize(traffic.frames[1].jpeg), std::make_pair(1280, 1024));
  EXPECT_EQ(jpegSize(traffic.frames[2].jpeg), std::make_pair(1920, 1080));
  EXPECT_GT(channel->sentBinaries().size(), 3u) << "a frame this size takes several chunks";
}

TEST_F(ScreenStreamTest, OnlyADisplayThatExistsCanBeStreamed) {
  ScreenStream& s = quiet();
  for (std::int64_t refused : {std::int64_t(2), std::int64_t(5), std::int64_t(-1), std::int64_t(1) << 40}) {
    EXPECT_FALSE(s.setDisplay(refused)) << refused;
    EXPECT_EQ(s.display(), 0);
  }
  EXPECT_FALSE(s.keyFrameDueForTesting());
  EXPECT_TRUE(s.setDisplay(1));
  EXPECT_EQ(s.display(), 1);
  EXPECT_TRUE(s.keyFrameDueForTesting());
  // With no display reported, display 0 still counts as there.
  displays->list.clear();
  EXPECT_TRUE(s.setDisplay(0));
  EXPECT_FALSE(s.setDisplay(1));
}

TEST_F(ScreenStreamTest, BackPressureSkipsPassesBeforeAnyCapture) {
  ScreenStream& s = quiet();
  const auto now = std::chrono::steady_clock::now();
  channel->buffered = 131073;
  ASSERT_TRUE(s.passForTesting(now));
  ASSERT_TRUE(s.passForTesting(now + 100ms));
  EXPECT_EQ(screen.captures, 0);
  EXPECT_TRUE(channel->sentBinaries().empty());
  EXPECT_EQ(capture->linesWith("cannot keep up").size(), 1u);
  channel->buffered = 131072;
  ASSERT_TRUE(s.passForTesting(now + 200ms));
  EXPECT_EQ(screen.captures, 1);
  EXPECT_EQ(reassemble(channel->sentBinaries()).frames.at(0).number, 1u);
}

TEST_F(ScreenStreamTest, TileModeSendsKeyFramesThenOnlyWhatChanged) {
  ScreenStream& s = quiet();
  s.enableTiles();
  EXPECT_TRUE(s.tilesForTesting());
  const auto t0 = std::chrono::steady_clock::now();
  auto pass = [&](std::chrono::milliseconds at) {
    channel->clearSent();
    EXPECT_TRUE(s.passForTesting(t0 + at));
    return reassemble(channel->sentBinaries());
  };

  auto first = pass(0ms);
  ASSERT_EQ(first.tiles.size(), 1u);
  EXPECT_EQ(first.tiles[0].number, 1u);
  EXPECT_TRUE(first.tiles[0].full);
  EXPECT_EQ(first.tiles[0].rect, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(first.tiles[0].displayW, 1920);
  EXPECT_EQ(first.tiles[0].displayH, 1080);
  EXPECT_EQ(jpegSize(first.tiles[0].jpeg), std::make_pair(1920, 1080));
  EXPECT_TRUE(first.frames.empty());

  EXPECT_TRUE(channel->sentBinaries().size() > 0);
  auto still = pass(100ms);
  EXPECT_TRUE(still.tiles.empty() && still.frames.empty()) << "nothing goes out while the screen is still";

  screen.dots = {{300, 200}};
  auto changed = pass(200ms);
  ASSERT_EQ(changed.tiles.size(), 1u);
  EXPECT_EQ(changed.tiles[0].number, 2u);
  EXPECT_FALSE(changed.tiles[0].full);
  EXPECT_EQ(changed.tiles[0].rect, (Rect{256, 128, 128, 128}));
  EXPECT_EQ(jpegSize(changed.tiles[0].jpeg), std::make_pair(128, 128));

  EXPECT_TRUE(pass(29999ms).tiles.empty());
  auto periodic = pass(30000ms);
  ASSERT_EQ(periodic.tiles.size(), 1u);
  EXPECT_TRUE(periodic.tiles[0].full);
  EXPECT_EQ(periodic.tiles[0].number, 3u);

  s.requestKeyFrame();
  EXPECT_TRUE(s.keyFrameDueForTesting());
  auto asked = pass(30100ms);
  ASSERT_EQ(asked.tiles.size(), 1u);
  EXPECT_TRUE(asked.tiles[0].full);
  EXPECT_FALSE(s.keyFrameDueForTesting());
}

TEST_F(ScreenStreamTest, ADisplaySwitchInTileModeSendsTheNewDisplayWhole) {
  displays->list = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  ScreenStream& s = quiet();
  s.enableTiles();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.passForTesting(t0));
  ASSERT_TRUE(s.setDisplay(1));
  channel->clearSent();
  ASSERT_TRUE(s.passForTesting(t0 + 100ms));
  auto traffic = reassemble(channel->sentBinaries());
  ASSERT_EQ(traffic.tiles.size(), 1u);
  EXPECT_TRUE(traffic.tiles[0].full);
  EXPECT_EQ(traffic.tiles[0].rect, (Rect{0, 0, 1280, 1024}));
  EXPECT_EQ(traffic.tiles[0].displayW, 1280);
}

TEST_F(ScreenStreamTest, PassingCaptureFailuresAreTriedAgainAndLoggedOncePerRow) {
  for (const bool tiles : {false, true}) {
    SCOPED_TRACE(tiles ? "tiles" : "frames");
    capture = std::make_shared<LogCapture>();
    log::setDestinations({capture});
    channel->clearSent();
    ScreenStream& s = quiet();
    if (tiles) s.enableTiles();
    screen.failures = 2;
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.passForTesting(now + i * 100ms)) << "a passing failure keeps the stream";
    EXPECT_EQ(capture->linesWith("capture"),
              (std::vector<std::string>{
                  R"(session: cannot capture the screen (input desktop "Winlogon"): BitBlt: access denied)",
                  "session: screen capture working again after 2 failed attempt(s)"}));
    auto traffic = reassemble(channel->sentBinaries());
    ASSERT_EQ(traffic.frames.size() + traffic.tiles.size(), 1u);
    if (tiles) {
      EXPECT_TRUE(traffic.tiles[0].full) << "the key frame the failures held back";
    } else {
      EXPECT_EQ(traffic.frames[0].number, 1u) << "failed passes use no frame number";
    }

    // No display at all may pass too.
    const std::vector<Rect> before = displays->list;
    displays->list.clear();
    ASSERT_TRUE(s.passForTesting(now + 300ms));
    ASSERT_TRUE(s.passForTesting(now + 400ms));
    EXPECT_EQ(capture->linesWith("cannot capture"),
              (std::vector<std::string>{
                  R"(session: cannot capture the screen (input desktop "Winlogon"): BitBlt: access denied)",
                  R"(session: cannot capture the screen (input desktop "Winlogon"): no active display)"}));
    displays->list = before;
  }
}

// A failure the capturer says will not pass ends the stream with one line, whatever came before it.
TEST_F(ScreenStreamTest, ACaptureThatCanNeverWorkEndsTheStreamWithOneLine) {
  const std::string gaveUp =
      R"(session: cannot capture the screen (input desktop "Winlogon"): capture: rectangle too large; stopping the screen stream)";
  const std::string passing = R"(session: cannot capture the screen (input desktop "Winlogon"): BitBlt: access denied)";
  struct Case {
    const char* what;
    bool tiles;
    int failuresBefore;
    std::vector<std::string> lines;
  } cases[] = {
      {"frames", false, 0, {gaveUp}},
      {"tiles", true, 0, {gaveUp}},
      {"after passing failures", false, 2, {passing, gaveUp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capture = std::make_shared<LogCapture>();
    log::setDestinations({capture});
    channel->clearSent();
    screen.broken = false;
    ScreenStream& s = quiet();
    if (c.tiles) s.enableTiles();
    const auto now = std::chrono::steady_clock::now();
    screen.failures = c.failuresBefore;
    for (int i = 0; i < c.failuresBefore; ++i) ASSERT_TRUE(s.passForTesting(now));
    screen.broken = true;
    EXPECT_FALSE(s.passForTesting(now + 100ms)) << "the stream must end";
    EXPECT_EQ(capture->linesWith("capture"), c.lines);
    EXPECT_TRUE(channel->sentBinaries().empty());
  }

  // Its own task ends by itself, after one capture and one line.
  capture = std::make_shared<LogCapture>();
  log::setDestinations({capture});
  screen.broken = true;
  screen.captures = 0;
  ScreenStream& s = running();
  ASSERT_TRUE(s.waitEndedForTesting(5s)) << "the task went on capturing";
  EXPECT_EQ(screen.captures, 1);
  EXPECT_EQ(capture->lines(), std::vector<std::string>{gaveUp});
  s.onOpen();  // and it does not start again
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(screen.captures, 1);
}

TEST_F(ScreenStreamTest, TheTaskRunsFromOpenUntilItsEndAndNeverAgain) {
  struct Case {
    const char* how;
    std::function<void(ScreenStream&, FakeChannel&)> end;
  } cases[] = {
      {"the session's work ended", [](ScreenStream& s, FakeChannel&) { s.onSessionEnd(); }},
      {"screen closed", [](ScreenStream& s, FakeChannel&) { s.onClose(); }},
      {"screen no longer open", [](ScreenStream&, FakeChannel& c) { c.state = net::ChannelState::Closed; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    channel = std::make_shared<FakeChannel>("screen", net::ChannelHandlers{});
    ScreenStream& s = running();
    ASSERT_TRUE(framesArrive()) << "no frame within 5 s";
    s.onOpen();  // a second start returns at once
    c.end(s, *channel);
    ASSERT_TRUE(s.waitEndedForTesting(5s));
    const std::size_t sent = channel->sentBinaries().size();
    channel->openQuietly();
    s.onOpen();  // a stream captures once in its life
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(channel->sentBinaries().size(), sent);
  }
}

TEST_F(ScreenStreamTest, AStreamThatNeverOpenedNeverStarts) {
  channel->openQuietly();
  stream = std::make_unique<ScreenStream>(channel, deps());
  EXPECT_TRUE(stream->waitEndedForTesting(0ms)) << "nothing runs before open";
  stream->onSessionEnd();
  stream->onOpen();
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(screen.captures, 0);
}

// The session's work may end on several threads at once (close, the connection failing, the channel
// closing): every stop must be safe together with the others, and the task joined once, by the
// destructor.
TEST_F(ScreenStreamTest, StopsFromSeveralThreadsAtOnceEndTheTaskOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    channel = std::make_shared<FakeChannel>("screen", net::ChannelHandlers{});
    ScreenStream& s = running();
    if (round == 0) {
      ASSERT_TRUE(framesArrive());
    }
    std::atomic<bool> go{false};
    std::vector<std::jthread> stoppers;
    for (int i = 0; i < 4; ++i)
      stoppers.emplace_back([&s, &go, i] {
        while (!go) std::this_thread::yield();
        if (i % 3 == 0) s.stop();
        if (i % 3 == 1) s.onClose();
        if (i % 3 == 2) s.onSessionEnd();
        s.stop();
      });
    go = true;
    stoppers.clear();
    ASSERT_TRUE(s.waitEndedForTesting(5s));
    stream.reset();
  }
}

// The capture task is the stream's own: it ends and is joined when the stream goes, and the capturer
// it made is released on it.
TEST_F(ScreenStreamTest, TheTaskIsJoinedWhenTheStreamGoesAndReleasesItsCapturerItself) {
  std::atomic<std::thread::id> released{};
  auto inner = fakeCapturers();
  ScreenStreamDeps d = deps([&] { return std::make_unique<testing::ReleaseWatchedCapturer>(inner(), released); });
  channel->openQuietly();
  stream = std::make_unique<ScreenStream>(channel, d);
  stream->onOpen();
  ASSERT_TRUE(framesArrive());
  stream.reset();
  EXPECT_NE(released.load(), std::thread::id{}) << "the task had not ended when the stream went";
  EXPECT_NE(released.load(), std::this_thread::get_id());
}

// Several viewers of one agent: one registry of feeds, a channel and a stream each.
class SharedScreenTest : public ScreenStreamTest {
 protected:
  struct Viewer {
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>("screen", net::ChannelHandlers{});
    std::unique_ptr<ScreenStream> stream;
  };
  void TearDown() override {
    viewers.clear();
    ScreenStreamTest::TearDown();
  }
  ScreenStream& viewer(std::size_t i) {
    while (viewers.size() <= i) {
      Viewer& v = viewers.emplace_back();
      v.channel->openQuietly();
      ScreenStreamDeps d = deps();
      d.feeds = feeds;
      v.stream = std::make_unique<ScreenStream>(v.channel, d);
    }
    return *viewers[i].stream;
  }
  ScreenTraffic sent(std::size_t i) {
    ScreenTraffic t = reassemble(viewers[i].channel->sentBinaries());
    viewers[i].channel->clearSent();
    return t;
  }

  std::shared_ptr<DisplayFeeds> feeds = std::make_shared<DisplayFeeds>(displays, fakeCapturers());
  std::vector<Viewer> viewers;
};

TEST_F(SharedScreenTest, ViewersOfOneDisplayShareEachCaptureAndItsJpegAndKeepTheirOwnNumbers) {
  const auto t0 = std::chrono::steady_clock::now();
  ScreenStream& late = viewer(2);  // joins after two passes of the others
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(viewer(0).passForTesting(t0 + i * 100ms));
    ASSERT_TRUE(viewer(1).passForTesting(t0 + i * 100ms));
    if (i >= 2) ASSERT_TRUE(late.passForTesting(t0 + i * 100ms));
  }
  EXPECT_EQ(screen.captures, 3) << "one capture per tick for every viewer";
  auto a = sent(0), b = sent(1), c = sent(2);
  ASSERT_EQ(a.frames.size(), 3u);
  ASSERT_EQ(b.frames.size(), 3u);
  ASSERT_EQ(c.frames.size(), 1u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a.frames[i].number, i + 1);
    EXPECT_EQ(b.frames[i].number, i + 1);
    EXPECT_EQ(a.frames[i].jpeg, b.frames[i].jpeg);
  }
  EXPECT_EQ(c.frames[0].number, 1u) << "a viewer's frame numbers are its own, from 1";
  EXPECT_EQ(c.frames[0].jpeg, a.frames[2].jpeg);

  // A viewer held back by its connection makes no capture; with every viewer held back there is none.
  viewers[1].channel->buffered = 131073;
  viewers[2].channel->buffered = 131073;
  ASSERT_TRUE(viewer(1).passForTesting(t0 + 300ms));
  ASSERT_TRUE(viewer(2).passForTesting(t0 + 300ms));
  EXPECT_EQ(screen.captures, 3);
  ASSERT_TRUE(viewer(0).passForTesting(t0 + 300ms));
  EXPECT_EQ(screen.captures, 4);
  EXPECT_EQ(sent(0).frames.at(0).number, 4u);
  EXPECT_TRUE(sent(1).frames.empty());
}

TEST_F(SharedScreenTest, AViewerThatSkippedPassesSendsEveryChangeSinceItsLastPass) {
  const auto t0 = std::chrono::steady_clock::now();
  auto passBoth = [&](int i) {
    ASSERT_TRUE(viewer(0).passForTesting(t0 + i * 100ms));
    ASSERT_TRUE(viewer(1).passForTesting(t0 + i * 100ms));
  };
  viewer(0).enableTiles();
  viewer(1).enableTiles();
  passBoth(0);
  ASSERT_EQ(sent(0).tiles.size(), 1u);
  ASSERT_EQ(sent(1).tiles.size(), 1u);

  viewers[1].channel->buffered = 131073;  // viewer 1 skips the next two passes
  screen.dots = {{300, 200}};
  passBoth(1);
  screen.dots = {{300, 200}, {1000, 700}};
  passBoth(2);
  auto held = sent(1);
  EXPECT_TRUE(held.tiles.empty());
  auto steady = sent(0);
  ASSERT_EQ(steady.tiles.size(), 2u);
  EXPECT_EQ(steady.tiles[0].rect, (Rect{256, 128, 128, 128}));
  EXPECT_EQ(steady.tiles[1].rect, (Rect{896, 640, 128, 128}));

  viewers[1].channel->buffered = 0;
  screen.dots = {{1000, 700}};  // the first tile is back as it was before viewer 1 missed it
  passBoth(3);
  auto caughtUp = sent(1);
  ASSERT_EQ(caughtUp.tiles.size(), 2u) << "the union of everything viewer 1 missed";
  EXPECT_EQ(caughtUp.tiles[0].rect, (Rect{256, 128, 128, 128}));
  EXPECT_EQ(caughtUp.tiles[1].rect, (Rect{896, 640, 128, 128}));
  EXPECT_EQ(caughtUp.tiles[0].number, 2u);
  EXPECT_EQ(caughtUp.tiles[1].number, 3u);
  auto onlyLast = sent(0);
  ASSERT_EQ(onlyLast.tiles.size(), 1u);
  EXPECT_EQ(onlyLast.tiles[0].rect, (Rect{256, 128, 128, 128}));
  EXPECT_EQ(onlyLast.tiles[0].jpeg, caughtUp.tiles[0].jpeg) << "the same rectangle of the same capture";
  EXPECT_EQ(screen.captures, 4);
}

TEST_F(SharedScreenTest, ADisplaySwitchMovesTheViewerToThatDisplaysFeed) {
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(viewer(0).passForTesting(t0));
  ASSERT_TRUE(viewer(1).passForTesting(t0));
  EXPECT_EQ(feeds->runningForTesting(), 1u);
  ASSERT_TRUE(viewer(0).setDisplay(1));
  ASSERT_TRUE(viewer(0).passForTesting(t0 + 100ms));
  EXPECT_EQ(feeds->runningForTesting(), 2u);
  ASSERT_TRUE(viewer(1).setDisplay(1));
  ASSERT_TRUE(viewer(1).passForTesting(t0 + 100ms));
  EXPECT_EQ(feeds->runningForTesting(), 1u) << "display 0's last viewer left it";
  EXPECT_EQ(screen.captures, 2) << "display 1 captured once for both";
  auto a = sent(0), b = sent(1);
  ASSERT_EQ(a.frames.size(), 2u);
  ASSERT_EQ(b.frames.size(), 2u);
  EXPECT_NE(a.frames[0].jpeg, a.frames[1].jpeg);
  EXPECT_EQ(a.frames[1].jpeg, b.frames[1].jpeg);
  viewers.clear();
  EXPECT_EQ(feeds->runningForTesting(), 0u) << "the last viewer stops the feed";
}

}  // namespace
}  // namespace qva

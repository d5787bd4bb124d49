#include "clipboard/clipsession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/logger.h"
#include "clipboard/fakeclipboard.h"
#include "net/testsupport/fakedatachannel.h"
#include "testing/fakeclock.h"
#include "testing/logcapture.h"

namespace qva::clipboard {
namespace {

using qva::testing::FakeClipboard;
using qva::testing::FakeClock;
using qva::testing::LogCapture;

// The session's `control` channel as the clipboard sees it: open, and carrying text alone.
using FakeControl = net::testing::FakeDataChannel;
std::shared_ptr<FakeControl> openControl() {
  auto c = std::make_shared<FakeControl>("control");
  c->openQuietly();
  return c;
}

// The chunks of clipboard text sent, as messages read back.
std::vector<ClipMsg> chunksSent(FakeControl& control) {
  std::vector<ClipMsg> out;
  for (const std::string& t : control.sentTexts())
    if (auto m = json::decode<ClipMsg>(t); m && m->T == "clip") out.push_back(*m);
  return out;
}

// The texts that went out, joined from their chunks (which must come whole and in order).
std::vector<std::string> textsSent(const std::vector<ClipMsg>& chunks) {
  std::vector<std::string> out;
  std::string text;
  for (const ClipMsg& c : chunks) {
    // Piece 0 starts a text and piece N-1 completes it: with N = 3 the text is added at I = 2, so
    // a text cut short does not appear in the result.
    if (c.I == 0) text.clear();
    text += c.S;
    if (c.I + 1 == c.N) out.push_back(text);
  }
  return out;
}

std::string viewerChunk(std::uint32_t id, int i, int n, std::string_view s) {
  return encodeChunk({.ID = id, .I = i, .N = n, .S = std::string(s)});
}

class ClipSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setPrefix(std::string(log::programPrefix));
    log::setDestinations({capture});
  }
  void TearDown() override {
    session.reset();
    EXPECT_TRUE(control->sentBinaries().empty()) << "the clipboard sends text alone";
    log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})});
  }

  // Starts the session, with the watcher waiting for its first tick.
  void start() {
    session->start();
    // The watcher reads its starting sequence number before it first sleeps, so a copy made after
    // this wait counts as a change.
    ASSERT_TRUE(clock.waitForSleepers(1));
  }
  // One poll of the watcher, waited out: it looked at the clipboard and sleeps again.
  void tick() {
    // Taken before the clock moves, since the watcher may look as soon as it does.
    const int looks = clipboard->looks();
    clock.advance(pollPeriod);
    ASSERT_TRUE(clipboard->waitForLooks(looks + 1));
    // Asleep again means the change has been dealt with, or that the watcher is waiting for room
    // on a full control channel.
    ASSERT_TRUE(clock.waitForSleepers(1));
  }
  // Copies text on the office computer and lets the watcher see it.
  void copy(std::optional<std::string> text) {
    clipboard->copy(std::move(text));
    tick();
  }

  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
  FakeClock clock;
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeControl> control = openControl();
  std::unique_ptr<SessionClipboard> session = clipboardFactory(clipboard, clock)(control);
};

TEST_F(ClipSessionTest, StartSaysClipReadyOnceAndTheTextAlreadyThereIsNotSent) {
  clipboard->copy("there before the viewer");
  start();
  session->start();
  tick();
  tick();
  EXPECT_EQ(control->sentTexts(), std::vector<std::string>{R"({"t":"clip-ready"})"});
  EXPECT_EQ(clipboard->reads(), 0);

  copy("copied later");
  EXPECT_EQ(control->sentTexts().back(), R"({"t":"clip","id":1,"i":0,"n":1,"s":"copied later"})");
  EXPECT_TRUE(capture->lines().empty());
}

TEST_F(ClipSessionTest, OfficeTextsAreSentWithLFLineEndsUpTo512KiB) {
  // 524,288 bytes once CRLF is LF, though more on the clipboard.
  std::string atLimit;
  while (atLimit.size() + 100 <= maxTextBytes) atLimit += std::string(99, 'x') + "\r\n";
  const std::string atLimitLF = toUnixLines(atLimit + std::string(maxTextBytes - toUnixLines(atLimit).size(), 'y'));
  ASSERT_EQ(atLimitLF.size(), maxTextBytes);
  ASSERT_GT(toWindowsLines(atLimitLF).size(), maxTextBytes);

  struct Case {
    const char* name;
    std::optional<std::string> copied;
    std::vector<std::string> sent;
    std::vector<std::string> logged;
  } cases[] = {
      {"two lines", "one\r\ntwo", {"one\ntwo"}, {}},
      {"a lone CR stays", "one\rtwo\r\n", {"one\rtwo\n"}, {}},
      {"an empty text", "", {}, {}},
      {"no text on the clipboard", std::nullopt, {}, {}},
      {"524,288 bytes after CRLF became LF", toWindowsLines(atLimitLF), {atLimitLF}, {}},
      {"524,289 bytes", std::string(maxTextBytes + 1, 'z'), {}, {"clipboard: 524289 bytes copied, more than the 512 KB shared; not sent"}},
      {"ill-formed UTF-8 from the machine", "a\xFF", {"a\xEF\xBF\xBD"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control = openControl();
    session = clipboardFactory(clipboard, clock)(control);
    start();
    copy(c.copied);
    EXPECT_EQ(textsSent(chunksSent(*control)), c.sent);
    EXPECT_EQ(capture->lines(), c.logged);
    for (const ClipMsg& m : chunksSent(*control)) EXPECT_EQ(m.ID, 1u);
    session->stop();
    capture = std::make_shared<LogCapture>();
    log::setDestinations({capture});
  }
}

TEST_F(ClipSessionTest, TheSameTextCopiedTwiceIsSentOnceAndIdsCountEveryTextRead) {
  start();
  copy("same");
  copy("same");
  copy(std::nullopt);  // no text: no id
  copy("other");
  copy("same");
  const auto chunks = chunksSent(*control);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(textsSent(chunks), (std::vector<std::string>{"same", "other", "same"}));
  EXPECT_EQ(chunks[0].ID, 1u);
  EXPECT_EQ(chunks[1].ID, 3u);
  EXPECT_EQ(chunks[2].ID, 4u);
}

TEST_F(ClipSessionTest, AFailedReadIsLoggedAndTriedAgainOnlyAfterTheNextChange) {
  start();
  clipboard->failReads(Error("OpenClipboard: Access is denied."));
  copy("locked");
  tick();
  tick();
  EXPECT_EQ(clipboard->reads(), 1);
  EXPECT_EQ(capture->lines(), std::vector<std::string>{"clipboard: OpenClipboard: Access is denied."});
  clipboard->failReads(std::nullopt);
  tick();
  EXPECT_TRUE(chunksSent(*control).empty());
  copy("free");
  EXPECT_EQ(textsSent(chunksSent(*control)), std::vector<std::string>{"free"});
}

TEST_F(ClipSessionTest, LargeTextsGoOutInChunksOfOneId) {
  start();
  copy(std::string(40000, 'a'));
  const auto chunks = chunksSent(*control);
  ASSERT_EQ(chunks.size(), 3u);
  for (const ClipMsg& c : chunks) {
    EXPECT_EQ(c.ID, 1u);
    EXPECT_EQ(c.N, 3);
  }
  EXPECT_EQ(chunks[0].S.size(), 16384u);
  EXPECT_EQ(chunks[1].S.size(), 16384u);
  EXPECT_EQ(chunks[2].S.size(), 7232u);
  for (const std::string& t : control->sentTexts()) EXPECT_LE(t.size(), maxMessageBytes);
}

TEST_F(ClipSessionTest, AFailedSendGivesUpTheRestOfTheTextWithALogLine) {
  start();
  control->breakAfter(1);
  copy(std::string(40000, 'a'));
  EXPECT_EQ(chunksSent(*control).size(), 1u);
  EXPECT_EQ(capture->lines(),
            std::vector<std::string>{"clipboard: sending the copied text to the viewer failed after 1 of 3 chunks; the rest "
                                     "is not sent: send: channel broken"});
}

TEST_F(ClipSessionTest, AClosedControlChannelDropsTextsSilently) {
  start();
  control->state = net::ChannelState::Closed;
  copy("gone");
  EXPECT_TRUE(chunksSent(*control).empty());
  EXPECT_TRUE(capture->lines().empty());
}

TEST_F(ClipSessionTest, ChunksWaitWhileTheViewerHasNotTakenWhatIsQueued) {
  start();
  control->buffered = sendBacklog + 1;
  clipboard->copy(std::string(40000, 'a'));
  tick();  // the watcher now waits for room
  EXPECT_TRUE(chunksSent(*control).empty());
  const int checks = control->checks();
  clock.advance(drainPoll);
  ASSERT_TRUE(control->waitForChecks(checks + 1));
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_TRUE(chunksSent(*control).empty());

  control->buffered = 0;
  clock.advance(drainPoll);
  ASSERT_TRUE(control->waitForTexts(4));
  ASSERT_TRUE(clock.waitForSleepers(1));  // done with the text
  EXPECT_TRUE(capture->lines().empty());
  EXPECT_EQ(textsSent(chunksSent(*control)), std::vector<std::string>{std::string(40000, 'a')});

  // A viewer that takes nothing for drainPatience loses the rest of the text, with a log line.
  control->buffered = sendBacklog + 1;
  clipboard->copy(std::string(40000, 'b'));
  tick();
  clock.advance(drainPatience);
  ASSERT_TRUE(capture->waitForPart("failed after 0 of 3 chunks"));
  EXPECT_EQ(capture->lines(),
            std::vector<std::string>{"clipboard: sending the copied text to the viewer failed after 0 of 3 chunks; the rest "
                                     "is not sent: the viewer took nothing from the control channel for 10s"});
  EXPECT_EQ(chunksSent(*control).size(), 3u);
}

TEST_F(ClipSessionTest, ViewerTextsReachTheClipboardWithCRLFAndAreNotEchoed) {
  start();
  session->receiveChunk(viewerChunk(77, 0, 1, "line one\nline two"));
  EXPECT_EQ(clipboard->writes(), std::vector<std::string>{"line one\r\nline two"});
  tick();  // the clipboard changed by our own write
  tick();
  EXPECT_EQ(clipboard->reads(), 1);
  EXPECT_TRUE(chunksSent(*control).empty()) << "nothing echoed back";

  // The same text from the viewer again is already there.
  session->receiveChunk(viewerChunk(78, 0, 1, "line one\r\nline two"));
  EXPECT_EQ(clipboard->writes().size(), 1u);

  // Copied again at the office, it equals the last text; something new is sent.
  copy("line one\r\nline two");
  copy("office text");
  EXPECT_EQ(textsSent(chunksSent(*control)), std::vector<std::string>{"office text"});
  EXPECT_TRUE(capture->lines().empty());
}

TEST_F(ClipSessionTest, ViewerChunksAreAssembledInAnyOrder) {
  const std::string text = std::string(16384, 'a') + std::string(16384, 'b') + "c";
  const auto chunks = clipChunks(5, text);
  ASSERT_EQ(chunks.size(), 3u);
  // Piece 0 comes twice and must not count as two: the text is complete only when piece 1 arrives.
  // No start() is needed, as receiving does not depend on the watcher.
  for (std::size_t i : {2, 0, 0, 1}) session->receiveChunk(encodeChunk(chunks[i]));
  EXPECT_EQ(clipboard->writes(), std::vector<std::string>{text});
}

TEST_F(ClipSessionTest, MalformedViewerChunksWriteNothing) {
  const char* ignored[] = {
      "not json",
      "[]",
      R"({"t":"clip","id":1,"i":0,"n":34,"s":"x"})",
      R"({"t":"clip","id":1,"i":1,"n":1,"s":"x"})",
      R"({"t":"clip","id":1,"i":-1,"n":1,"s":"x"})",
      R"({"t":"clip","id":1,"i":0,"n":0,"s":"x"})",
      R"({"t":"clip","id":1,"i":0,"n":1000000000000,"s":"x"})",
      R"({"t":"clip","id":1,"i":0,"n":99999999999999999999,"s":"x"})",
      R"({"t":"clip","id":"1","i":0,"n":1,"s":"x"})",
      R"({"t":"clip","id":-1,"i":0,"n":1,"s":"x"})",
      R"({"t":"clip","id":4294967296,"i":0,"n":1,"s":"x"})",
      R"({"t":"clip","id":1,"i":0.5,"n":1,"s":"x"})",
      R"({"t":"clip","id":1,"i":0,"n":"1","s":"x"})",
      R"({"t":"clip","id":1,"i":0,"n":1,"s":7})",
      R"({"t":"clip","id":1,"i":0,"n":1,"s":["x"]})",
      R"({"t":7,"id":1,"i":0,"n":1,"s":"x"})",
      "{\"t\":\"clip\",\"id\":1,\"i\":0,\"n\":1,\"s\":\"bad \xFF byte\"}",
      "{\"t\":\"clip\",\"id\":1,\"i\":0,\"n\":1,\"s\":\"half \xE2\x82\"}",
      R"({"t":"clip","id":1,"i":0,"n":1,"s":"lone \ud800 surrogate"})",
  };
  for (const char* m : ignored) session->receiveChunk(m);
  EXPECT_TRUE(clipboard->writes().empty());
  EXPECT_TRUE(control->sentTexts().empty());
  EXPECT_TRUE(capture->lines().empty());
  // Missing keys read as zero, and a key matches its field without regard to case.
  session->receiveChunk(R"({"t":"clip","n":1,"S":"case-blind"})");
  EXPECT_EQ(clipboard->writes(), std::vector<std::string>{"case-blind"});
}

TEST_F(ClipSessionTest, ViewerTextsUpTo512KiBAreWrittenAndLargerOnesDroppedSilently) {
  for (std::size_t bytes : {maxTextBytes + 1, maxTextBytes}) {
    const std::string text(bytes, bytes == maxTextBytes ? 'k' : 'd');
    for (const ClipMsg& m : clipChunks(9, text)) session->receiveChunk(encodeChunk(m));
  }
  ASSERT_EQ(clipboard->writes().size(), 1u);
  EXPECT_EQ(clipboard->writes()[0], std::string(maxTextBytes, 'k'));
  EXPECT_TRUE(capture->lines().empty());
  EXPECT_TRUE(control->sentTexts().empty());
}

TEST_F(ClipSessionTest, AFailedWriteAnswersClipErrorWithTheReasonAndTheSameTextIsTriedAgain) {
  start();
  clipboard->failWrites(Error("OpenClipboard: Access is denied."));
  session->receiveChunk(viewerChunk(1, 0, 1, "paste me"));
  EXPECT_EQ(control->sentTexts().back(), R"({"t":"clip-error","message":"OpenClipboard: Access is denied."})");
  EXPECT_EQ(capture->lines(),
            std::vector<std::string>{"clipboard: could not paste from the viewer: OpenClipboard: Access is denied."});

  clipboard->failWrites(std::nullopt);
  session->receiveChunk(viewerChunk(2, 0, 1, "paste me"));
  EXPECT_EQ(clipboard->writes(), std::vector<std::string>{"paste me"});
  EXPECT_EQ(control->sentTexts().size(), 2u);
}

TEST_F(ClipSessionTest, RepeatedWriteFailuresAnswerEachTimeButAreLoggedAboutOnceASecond) {
  start();
  clipboard->failWrites(Error("EmptyClipboard: Access is denied."));
  for (int k = 0; k < 5; ++k) session->receiveChunk(viewerChunk(k, 0, 1, "try " + std::to_string(k)));
  EXPECT_EQ(control->sentTexts().size(), 6u);
  EXPECT_EQ(capture->lines().size(), 1u);
  clock.advance(std::chrono::seconds(2));
  session->receiveChunk(viewerChunk(9, 0, 1, "later"));
  EXPECT_EQ(capture->lines().back(), "clipboard: could not paste from the viewer: EmptyClipboard: Access is denied.");
  EXPECT_EQ(capture->linesWith("not logged").size(), 1u);
}

TEST_F(ClipSessionTest, StopIsIdempotentFromAnyThreadAndJoinsTheWatcher) {
  start();
  std::thread other([&] { session->stop(); });
  session->stop();
  other.join();
  session->stop();
  const int looks = clipboard->looks();
  clipboard->copy("after the end");
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(clipboard->looks(), looks) << "the watcher has ended";
  EXPECT_TRUE(chunksSent(*control).empty());

  // Stopped, a session neither starts again nor writes.
  session->start();
  session->receiveChunk(viewerChunk(1, 0, 1, "late"));
  EXPECT_EQ(control->sentTexts(), std::vector<std::string>{R"({"t":"clip-ready"})"});
  EXPECT_TRUE(clipboard->writes().empty());
}

TEST_F(ClipSessionTest, StopWhileWaitingForTheViewerEndsTheWaitAtOnce) {
  start();
  control->buffered = sendBacklog + 1;
  clipboard->copy(std::string(40000, 'a'));
  tick();
  session->stop();  // would hang here if the wait ignored the stop
  EXPECT_TRUE(chunksSent(*control).empty());
  EXPECT_TRUE(capture->lines().empty());
}

TEST_F(ClipSessionTest, AStopBeforeStartMeansNoWatcherAtAll) {
  session->stop();
  session->start();
  clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(control->sentTexts().empty());
  EXPECT_EQ(clipboard->looks(), 0);
}

}  // namespace
}  // namespace qva::clipboard

#include "session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "base/fs.h"
#include "clipboard/clipsession.h"
#include "clipboard/fakeclipboard.h"
#include "input/injector.h"
#include "input/mousemap.h"
#include "session/sasrequester.h"
#include "session/testsupport/fakepeer.h"
#include "session/testsupport/fakescreen.h"
#include "testing/fakeclock.h"
#include "testing/fakedisplays.h"
#include "testing/logcapture.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

using qva::testing::FakeChannel;
using qva::testing::FakeDisplays;
using qva::testing::FakePeer;
using qva::testing::FakePeers;
using qva::testing::FakeScreen;
using qva::testing::LogCapture;

// Keeps one entry per send() call, so the number of batches tells how many times the session
// injected and not how many records it produced. The records are copied because a span does not
// own them.
class RecordingSink final : public input::InputSink {
 public:
  void send(std::span<const input::WinInput> records) override { batches.emplace_back(records.begin(), records.end()); }
  std::vector<std::vector<input::WinInput>> batches;
};

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  // Reports bad JSON in the test's own text, then goes on with a null value so that the helper can
  // be used inside an expression.
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setPrefix(std::string(log::programPrefix));
    log::setDestinations({capture});
  }
  void TearDown() override { log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})}); }

  // The session's dependencies with the fixture's fakes. The factories for Ctrl+Alt+Delete, the
  // clipboard and files stay empty, so those features are off unless a test adds them. The
  // capturer factory refers to the fixture's screen, so a session must not outlive the fixture.
  SessionDeps deps() {
    return {.peers = &peers,
            .displays = displays,
            .input = sink,
            .newCapturer = [this] { return std::make_unique<FakeScreen::Capturer>(screen); },
            .clock = clock,
            .describeDesktop = [] { return std::string("\"Winlogon\""); },
            .preLogon = false};
  }

  // Creates a session but does not start it: no offer goes out and the channels are still
  // connecting. Payloads are collected under a lock because the session may send from more than
  // one thread.
  std::shared_ptr<Session> make() {
    auto s = Session::create({{.urls = {"stun:localhost:3478"}},
                              {.urls = {"turn:localhost:3478?transport=udp"}, .username = "u1", .credential = "p1"}},
                             [this](json::Value payload) {
                               std::lock_guard lock(sentMu);
                               sent.push_back(std::move(payload));
                             },
                             deps());
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : nullptr;
  }

  std::shared_ptr<Session> openedSession() {
    auto s = make();
    // Opens control alone. The screen channel stays closed, so no capture task runs behind the
    // test's back.
    peer().channel(channelControl).open();
    return s;
  }

  // Refers to the peer of the session made last, so it changes its meaning when a test creates
  // another one.
  FakePeer& peer() { return *peers.last; }
  FakeChannel& control() { return peer().channel(channelControl); }

  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
  FakePeers peers;
  std::shared_ptr<FakeDisplays> displays =
      std::make_shared<FakeDisplays>(std::vector<Rect>{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}, Rect{0, 0, 3840, 1080});
  // Null leaves the choice to the session's defaults. The deadline tests point it at a fake clock
  // before they call make().
  Clock* clock = nullptr;  // the session's steady clock
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  FakeScreen screen;
  std::mutex sentMu;
  std::vector<json::Value> sent;
};

TEST_F(SessionTest, CreatesTheFourChannelsInOrderWithTheTicketsServers) {
  auto s = make();
  ASSERT_TRUE(s);
  std::vector<std::string> labels;
  for (auto& c : peer().channels) labels.push_back(c->label());
  EXPECT_EQ(labels, (std::vector<std::string>{"input", "control", "screen", "files"}));
  ASSERT_EQ(peers.iceSeen.size(), 2u);
  EXPECT_EQ(peers.iceSeen[1].urls, std::vector<std::string>{"turn:localhost:3478?transport=udp"});
  EXPECT_EQ(peers.iceSeen[1].username, "u1");
  EXPECT_EQ(peers.iceSeen[1].credential, "p1");
  // Creating and starting are separate steps, so the host can register a session before its first
  // payload leaves.
  EXPECT_TRUE(sent.empty()) << "nothing goes out before start()";
}

TEST_F(SessionTest, CreationFailuresMakeNoSessionAndCloseTheHalfMadeConnection) {
  peers.refuse = true;
  // Here the factory itself fails, so there is no connection to close and its error comes back
  // unchanged.
  auto refused = Session::create({}, [](json::Value) {}, deps());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "create peer connection: no certificate");

  peers.refuse = false;
  // The third of four channels fails, after input and control exist. The error names the channel,
  // and the connection made so far has to be closed by create(), since no session is left to do
  // it.
  peers.failChannel = "screen";
  auto half = Session::create({}, [](json::Value) {}, deps());
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message(), "create channel screen: create data channel: refused");
  EXPECT_EQ(peer().closes, 1);
}

TEST_F(SessionTest, StartSendsTheOfferAtOnceAndCandidatesTrickleInInitForm) {
  auto s = make();
  ASSERT_TRUE(s->start());
  ASSERT_EQ(peer().local.size(), 1u);
  EXPECT_EQ(peer().local[0].first, net::SdpType::Offer);
  ASSERT_EQ(sent.size(), 1u);
  // Compares the dumped text, so the order of the keys and the absence of extra ones are checked
  // as well as the values.
  EXPECT_EQ(json::dump(sent[0]), R"({"kind":"offer","sdp":"v=0 offer-sdp"})");

  peer().handlers.onCandidate({.candidate = "candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host",
                               .sdpMid = "0",
                               .sdpMLineIndex = 0,
                               .usernameFragment = "frag"});
  ASSERT_EQ(sent.size(), 2u);
  // The connection supplied the fragment "frag", yet null goes out: the key is present but its
  // value is not passed on.
  EXPECT_EQ(json::dump(sent[1]),
            R"({"kind":"candidate","candidate":{"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host",)"
            R"("sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})");
}

// A viewer can do nothing with a candidate until it has the offer. One that is found too early is
// held back and sent directly after it, ahead of those found later.
TEST_F(SessionTest, CandidatesFoundBeforeTheOfferWentOutFollowIt) {
  auto s = make();
  // Gathering starts with the local description, before start() has sent the offer.
  peer().handlers.onCandidate({.candidate = "candidate:early", .sdpMid = "0", .sdpMLineIndex = 0});
  EXPECT_TRUE(sent.empty());
  ASSERT_TRUE(s->start());
  peer().handlers.onCandidate({.candidate = "candidate:late", .sdpMid = "0", .sdpMLineIndex = 0});
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["kind"], "offer");
  EXPECT_EQ(sent[1]["candidate"]["candidate"], "candidate:early");
  EXPECT_EQ(sent[2]["candidate"]["candidate"], "candidate:late");
}

// Both steps come before the send, so a failure in either leaves the viewer with nothing. The
// prefix of the message tells which step it was. The second call also shows that a failed start()
// does not block another attempt.
TEST_F(SessionTest, StartFailuresAreReturnedAndSendNothing) {
  auto s = make();
  peer().offerError = "no transceivers";
  auto r = s->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create offer: no transceivers");
  peer().offerError.reset();
  peer().localError = "wrong state";
  r = s->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "set offer: wrong state");
  EXPECT_TRUE(sent.empty());
}

TEST_F(SessionTest, SignalPayloads) {
  auto s = make();
  s->handleSignal(parsed(R"({"kind":"answer","sdp":"v=0 answer"})"));
  ASSERT_EQ(peer().remote.size(), 1u);
  EXPECT_EQ(peer().remote[0], std::make_pair(net::SdpType::Answer, std::string("v=0 answer")));

  s->handleSignal(parsed(
      R"({"kind":"candidate","candidate":{"candidate":"candidate:2 1 udp 1 ::1 4000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"abc"}})"));
  s->handleSignal(parsed(R"({"kind":"candidate","candidate":{"candidate":"candidate:3","sdpMid":null,"sdpMLineIndex":null}})"));
  // The null members in the second payload count as absent and do not make it malformed.
  ASSERT_EQ(peer().candidates.size(), 2u);
  EXPECT_EQ(peer().candidates[0].candidate, "candidate:2 1 udp 1 ::1 4000 typ host");
  EXPECT_EQ(peer().candidates[0].sdpMid, "0");
  EXPECT_EQ(peer().candidates[0].sdpMLineIndex, 0);
  EXPECT_EQ(peer().candidates[0].usernameFragment, "abc");
  EXPECT_FALSE(peer().candidates[1].sdpMid);
  EXPECT_FALSE(peer().candidates[1].sdpMLineIndex);

  // Ignored without a trace: wrong shapes, unknown kinds, an offer from the viewer.
  for (const char* ignored : {
           R"("answer")", "null", "[1,2]", R"({"kind":5})", R"({"kind":"answer","sdp":7})",
           R"({"kind":"offer","sdp":"v=0 viewer offer"})", R"({"kind":"bye"})",
           R"({"kind":"candidate","candidate":"candidate:4"})",
           R"({"kind":"candidate","candidate":{"candidate":"c","sdpMLineIndex":-1}})",
           R"({"kind":"candidate","candidate":{"candidate":"c","sdpMLineIndex":70000}})",
           R"({"kind":"candidate","candidate":{"candidate":"c","sdpMid":1}})",
       }) {
    // An sdpMLineIndex has to fit 16 bits, so -1 and 70000 void the whole candidate instead of
    // being wrapped. A member of the wrong type does the same, and an offer is not accepted
    // because the session is the offering side.
    s->handleSignal(parsed(ignored));
  }
  EXPECT_EQ(peer().remote.size(), 1u);
  EXPECT_EQ(peer().candidates.size(), 2u);
  EXPECT_TRUE(capture->lines().empty());

  // A candidate the connection refuses is dropped quietly; an answer it refuses is logged.
  s->handleSignal(parsed(R"({"kind":"candidate","candidate":{"candidate":""}})"));
  // The count rises to 3 because the fake records the attempt before refusing it: the empty
  // candidate did reach the connection, unlike the malformed ones above.
  EXPECT_EQ(peer().candidates.size(), 3u);
  EXPECT_TRUE(capture->lines().empty());
  s->handleSignal(parsed(R"({"kind":"answer","sdp":"bad"})"));
  EXPECT_EQ(capture->lines(), std::vector<std::string>{"session: set answer: SetRemoteDescription called with invalid SDP"});
}

TEST_F(SessionTest, ControlOpeningAnnouncesTheDisplaysFirstAndOnlyThat) {
  auto s = openedSession();
  EXPECT_EQ(control().sentTexts(),
            std::vector<std::string>{
                R"({"t":"displays","count":2,"current":0,"displays":[{"w":1920,"h":1080},{"w":1920,"h":1080}]})"});
  // A single text and a single log line. Nothing about tiles or the clipboard may precede or
  // follow the displays here, as neither has been asked for or provided.
  EXPECT_EQ(capture->lines(), std::vector<std::string>{"session: announced 2 display(s)"});
}

TEST_F(SessionTest, NoDisplaysReportedCountsOne) {
  // Cleared before control opens, so the announcement already sees the empty list. The count is
  // then 1 while the list stays empty: the viewer still gets a display that it can select.
  displays->list.clear();
  auto s = openedSession();
  EXPECT_EQ(control().sentTexts(), std::vector<std::string>{R"({"t":"displays","count":1,"current":0,"displays":[]})"});
  // Display 0 is the one there is.
  control().receive(R"({"t":"display","index":0})");
  EXPECT_EQ(capture->linesWith("switched").size(), 1u);
}

TEST_F(SessionTest, AFailedAnnouncementIsLogged) {
  auto s = make();
  control().breakAfter(0);
  control().open();
  EXPECT_EQ(capture->lines(), std::vector<std::string>{"session: announcing 2 display(s) failed: send: channel broken"});
}

TEST_F(SessionTest, TilesAreSwitchedOnOnlyByCapsWithTiles) {
  auto s = openedSession();
  control().receive(R"({"t":"caps","tiles":false})");
  control().receive(R"({"t":"caps"})");
  // The one text is the announcement. A viewer that declines tiles, or does not mention them,
  // hears nothing back.
  EXPECT_EQ(control().sentTexts().size(), 1u) << "no caps-ok for tiles false";
  EXPECT_FALSE(s->screenForTesting().tilesForTesting());

  control().receive(R"({"t":"caps","tiles":true})");
  EXPECT_EQ(control().sentTexts().back(), R"({"t":"caps-ok","tiles":true})");
  EXPECT_TRUE(s->screenForTesting().tilesForTesting());
  // The viewer has no picture to apply changed tiles to yet, so switching the mode also asks for a
  // whole one.
  EXPECT_TRUE(s->screenForTesting().keyFrameDueForTesting());

  // Once on, it stays on.
  control().receive(R"({"t":"caps","tiles":false})");
  EXPECT_TRUE(s->screenForTesting().tilesForTesting());
}

TEST_F(SessionTest, DisplaySwitching) {
  auto s = openedSession();
  // With two displays the valid indexes are 0 and 1, so 2 is the first one out of range. A
  // fraction, a string and a number too large for an integer must be refused, not rounded or cut
  // to fit.
  for (const char* ignored : {R"({"t":"display","index":5})", R"({"t":"display","index":2})", R"({"t":"display","index":-1})",
                              R"({"t":"display","index":1.5})", R"({"t":"display","index":"1"})",
                              R"({"t":"display","index":99999999999999999999})"}) {
    control().receive(ignored);
    EXPECT_EQ(s->currentDisplay(), 0) << ignored;
  }
  // A refused switch must not cost a key frame either, or a viewer could force whole pictures with
  // nonsense.
  EXPECT_FALSE(s->screenForTesting().keyFrameDueForTesting());
  EXPECT_TRUE(capture->linesWith("switched").empty());

  control().receive(R"({"t":"display","index":1})");
  EXPECT_EQ(s->currentDisplay(), 1);
  // The new display shares nothing with the picture that the viewer has, so the next pass has to
  // be complete.
  EXPECT_TRUE(s->screenForTesting().keyFrameDueForTesting());
  EXPECT_EQ(capture->linesWith("switched"), std::vector<std::string>{"session: switched to monitor 1"});
  // No announcement follows a switch; a request gets one with the current index.
  EXPECT_EQ(control().sentTexts().size(), 1u);
  control().receive(R"({"t":"displays"})");
  EXPECT_EQ(control().sentTexts().back(),
            R"({"t":"displays","count":2,"current":1,"displays":[{"w":1920,"h":1080},{"w":1920,"h":1080}]})");
}

TEST_F(SessionTest, KeyframeRequestsAndIgnoredControlMessages) {
  auto s = openedSession();
  // Clip and sas are well-formed here but belong to features that this session was not given. They
  // are treated like an unknown type: no reply, no log line, no effect on the stream.
  for (const char* ignored : {"not json", "", "[]", R"({"t":7})", R"({"t":"caps","tiles":"yes"})", R"({"t":"zoom"})",
                              R"({"t":"clip","id":1,"i":0,"n":1,"s":"x"})", R"({"t":"sas"})"}) {
    control().receive(ignored);
  }
  EXPECT_EQ(control().sentTexts().size(), 1u);
  EXPECT_FALSE(s->screenForTesting().keyFrameDueForTesting());
  EXPECT_EQ(capture->lines().size(), 1u) << "only the announcement is logged";

  control().receive(R"({"t":"keyframe"})");
  EXPECT_TRUE(s->screenForTesting().keyFrameDueForTesting());
}

// A Ctrl+Alt+Delete requester that records its calls and answers when the test says so.
struct FakeSas {
  struct Requester final : SasRequester {
    Requester(FakeSas& fake, ControlReply reply) : fake(fake), reply(std::move(reply)) {}
    void request() override { ++fake.requests; }
    void stop() override { ++fake.stops; }
    FakeSas& fake;
    ControlReply reply;
  };
  int made = 0, requests = 0;
  std::atomic<int> stops{0};
  // Points at an object that the session owns, so it may be used only while that session exists.
  Requester* last = nullptr;
  SasFactory factory() {
    return [this](ControlReply reply) {
      ++made;
      auto r = std::make_unique<Requester>(*this, std::move(reply));
      // Taken before the requester is handed over, since ownership moves to the caller on return.
      last = r.get();
      return r;
    };
  }
};

TEST_F(SessionTest, SasGoesToTheSessionsOwnRequesterWhichAnswersOnControlAndStopsWithTheSession) {
  FakeSas fake;
  SessionDeps d = deps();
  d.newSas = fake.factory();
  auto s = Session::create({}, [](json::Value) {}, d);
  ASSERT_TRUE(s);
  ASSERT_EQ(fake.made, 1);
  control().open();
  control().receive(R"({"t":"sas"})");
  control().receive(R"({"t":"sas"})");
  EXPECT_EQ(fake.requests, 2);
  fake.last->reply(parsed(R"({"t":"sas-result","ok":false,"message":"no answer"})"));
  EXPECT_EQ(control().sentTexts().back(), R"({"t":"sas-result","ok":false,"message":"no answer"})");

  EXPECT_EQ(fake.stops, 0);
  (*s)->close();
  EXPECT_EQ(fake.stops, 1) << "a waiting request ends with the session";
  peer().handlers.onState(net::PeerState::Closed);
  s->reset();
  EXPECT_EQ(fake.stops, 1) << "and only once";
}

// Talks to the real requester through files in a folder, with the test in the service's place: the
// request appears as sas-request, the service removes it to show that it has taken it, then writes
// its answer to sas-result.
TEST(StateFolderSas, TheServicesAnswerReachesTheViewerAsASasResult) {
  testing::TempDir dir;
  std::mutex mu;
  std::vector<std::string> replies;
  auto requester = stateFolderSas(dir.path(), steadyClock())([&](const json::Value& v) {
    std::lock_guard lock(mu);
    replies.push_back(json::dump(v));
  });
  requester->request();
  // Plays the service: takes the request and answers.
  const std::string request = fs::join(dir.path(), "sas-request");
  // Waits up to 400 * 10 ms = 4 s, because request() returns without promising that the file is
  // there already.
  for (int i = 0; i < 400 && !fs::exists(request); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(request));
  // Taking the request comes before answering it, the order in which the service behaves.
  ASSERT_TRUE(fs::removeFile(request));
  ASSERT_TRUE(fs::writeFile(fs::join(dir.path(), "sas-result"), "ok"));
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lock(mu);
      if (!replies.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  requester->stop();
  EXPECT_EQ(replies, std::vector<std::string>{R"({"t":"sas-result","ok":true})"});
}

// A clipboard that records how the session uses it.
struct FakeSessionClipboard {
  // Writes its calls into one list in the order they come, so a test can check the sequence and
  // not just the counts.
  struct Clip final : SessionClipboard {
    Clip(FakeSessionClipboard& fake, std::shared_ptr<net::DataChannel> control) : fake(fake), control(std::move(control)) {}
    void start() override { fake.calls.push_back("start"); }
    void receiveChunk(std::string_view m) override { fake.calls.push_back("chunk " + std::string(m)); }
    void stop() override { fake.calls.push_back("stop"); }
    FakeSessionClipboard& fake;
    std::shared_ptr<net::DataChannel> control;
  };
  int made = 0;
  std::vector<std::string> calls;
  net::DataChannel* control = nullptr;
  ClipboardFactory factory() {
    return [this](std::shared_ptr<net::DataChannel> c) {
      ++made;
      // Read before the pointer is moved on. It is kept for comparing identities and does not keep
      // the channel alive.
      control = c.get();
      return std::make_unique<Clip>(*this, std::move(c));
    };
  }
};

TEST_F(SessionTest, TheClipboardStartsWhenControlOpensTakesClipFromInputAndStopsWithTheWork) {
  // The same message goes to input before control opens, to control, and to input again. Just the
  // two on input may reach the clipboard.
  const std::string clip = R"({"t":"clip","id":1,"i":0,"n":1,"s":"hi"})";
  struct Case {
    const char* how;
    std::function<void(std::shared_ptr<Session>&, FakePeer&)> end;
  } cases[] = {
      {"closed by the host", [](auto& s, FakePeer&) { s->close(); }},
      {"connection failed", [](auto&, FakePeer& p) { p.handlers.onState(net::PeerState::Failed); }},
      {"connection closed", [](auto&, FakePeer& p) { p.handlers.onState(net::PeerState::Closed); }},
      {"session dropped", [](auto& s, FakePeer&) { s.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    FakeSessionClipboard fake;
    SessionDeps d = deps();
    d.newClipboard = fake.factory();
    auto made = Session::create({}, [](json::Value) {}, d);
    ASSERT_TRUE(made);
    auto s = std::move(*made);
    ASSERT_EQ(fake.made, 1);
    // The sink is shared by the four cases, so what the last one left, including any releases at
    // its end, has to go first.
    sink->batches.clear();
    EXPECT_EQ(fake.control, &control()) << "it sends on control";
    FakeChannel& in = peer().channel(channelInput);
    in.receive(clip);  // before control opens too
    control().open();
    EXPECT_EQ(control().sentTexts().size(), 1u) << "the displays first, then the clipboard's own";
    control().receive(clip);  // not on control
    in.receive(R"({"t":"mm","x":0.5,"y":0.5})");
    in.receive(clip);
    c.end(s, *peers.last);
    // Four ways to end must give the same list: a chunk is accepted before start, the clip on
    // control is missing from it, and stop comes exactly once and last.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"chunk " + clip, "start", "chunk " + clip, "stop"}));
    // The mouse move is the one batch. Clip messages share the channel with input events but must
    // not be injected as such.
    EXPECT_EQ(sink->batches.size(), 1u);
  }
}

TEST_F(SessionTest, ClipboardSharingEndToEndThroughTheSession) {
  // This clock drives the clipboard watcher alone; the session keeps its own.
  testing::FakeClock clipClock;
  auto machine = std::make_shared<testing::FakeClipboard>();
  SessionDeps d = deps();
  d.newClipboard = clipboard::clipboardFactory(machine, clipClock);
  auto s = Session::create({}, [](json::Value) {}, d);
  ASSERT_TRUE(s);
  control().open();
  EXPECT_EQ(control().sentTexts().back(), R"({"t":"clip-ready"})");
  // The watcher has to be asleep before time is advanced. Otherwise it could start its wait
  // afterwards and sleep through the poll that the test is counting on.
  ASSERT_TRUE(clipClock.waitForSleepers(1));

  peer().channel(channelInput).receive(R"({"t":"clip","id":3,"i":0,"n":1,"s":"from the\nviewer"})");
  // The viewer's line feed arrives on the clipboard as carriage return and line feed, the line
  // ending that Windows programs expect.
  EXPECT_EQ(machine->writes(), std::vector<std::string>{"from the\r\nviewer"});

  const int looks = machine->looks();
  machine->copy("from the office");
  clipClock.advance(clipboard::pollPeriod);
  // Announcement and clip-ready are the first two texts, so the third is the copied text. It comes
  // from the watcher's thread, hence the polling for up to 2 s.
  for (int i = 0; i < 400 && control().sentTexts().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The number 1 is the office side's own count and has nothing to do with the id 3 that the
  // viewer used.
  EXPECT_EQ(control().sentTexts().back(), R"({"t":"clip","id":1,"i":0,"n":1,"s":"from the office"})");

  (*s)->close();
  const int seen = machine->looks();
  EXPECT_GT(seen, looks);
  clipClock.advance(std::chrono::seconds(5));
  // Five more seconds of clock time bring no further look at the clipboard, so close() ended the
  // watcher and did not just silence it.
  EXPECT_EQ(machine->looks(), seen) << "the watcher has ended with the session's work";
}

TEST_F(SessionTest, PreLogonSharesNoClipboardEitherWay) {
  testing::FakeClock clipClock;
  auto machine = std::make_shared<testing::FakeClipboard>();
  SessionDeps d = deps();
  d.newClipboard = clipboard::clipboardFactory(machine, clipClock);
  // The factory is supplied as well, so the test shows that the flag wins over it. Without that
  // the clipboard would be off anyway.
  d.preLogon = true;
  auto s = Session::create({}, [](json::Value) {}, d);
  ASSERT_TRUE(s);
  control().open();
  EXPECT_EQ(control().sentTexts(),
            std::vector<std::string>{
                R"({"t":"displays","count":2,"current":0,"displays":[{"w":1920,"h":1080},{"w":1920,"h":1080}]})"});
  peer().channel(channelInput).receive(R"({"t":"clip","id":3,"i":0,"n":1,"s":"from the viewer"})");
  machine->copy("from the office");
  clipClock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(machine->writes().empty());
  // Stronger than finding nothing sent: the machine's clipboard is not even read.
  EXPECT_EQ(machine->looks(), 0) << "no watcher";
  EXPECT_EQ(control().sentTexts().size(), 1u);
  (*s)->close();
}

TEST_F(SessionTest, SendControlNeedsAnOpenChannel) {
  auto s = make();
  s->sendControl(parsed(R"({"t":"sas-result","ok":true})"));
  // The fake channel would have recorded a text in any state, so an empty list means that the
  // session checked first. The message is dropped and not kept: after opening, the one found last
  // was sent later.
  EXPECT_TRUE(control().sentTexts().empty());
  control().open();
  s->sendControl(parsed(R"({"t":"sas-result","ok":true})"));
  EXPECT_EQ(control().sentTexts().back(), R"({"t":"sas-result","ok":true})");
}

// The same relative position is sent before and after a display switch. Halfway across is x = 960
// on the first display but 1920 + 960 = 2880 on the second, so the display has to be looked up for
// each event.
TEST_F(SessionTest, InputEventsAreInjectedAtTheCurrentDisplay) {
  auto s = openedSession();
  FakeChannel& in = peer().channel(channelInput);
  in.receive(R"({"t":"mm","x":0.5,"y":0.5})");
  control().receive(R"({"t":"display","index":1})");
  in.receive(R"({"t":"mm","x":0.5,"y":0.5})");
  for (const char* ignored : {"garbage", R"({"t":"mm","x":"left"})", R"({"t":"clip","id":1,"i":0,"n":1,"s":"hi"})",
                              R"({"t":"teleport"})"})
    in.receive(ignored);

  // Two moves, two batches. The four messages after them add none, the clip included, as this
  // session has no clipboard.
  ASSERT_EQ(sink->batches.size(), 2u);
  const int index0 = 0, index1 = 1;
  EXPECT_EQ(sink->batches[0][0], input::mouseEventDisplay(input::mouseMove | input::mouseAbsolute | input::mouseVirtualDesk,
                                                          index0, 0.5, 0.5, *displays));
  EXPECT_EQ(sink->batches[1][0], input::mouseEventDisplay(input::mouseMove | input::mouseAbsolute | input::mouseVirtualDesk,
                                                          index1, 0.5, 0.5, *displays));
  // Guards the two comparisons above: if the mapping ignored the display index, expected and
  // actual values would agree and still be wrong.
  EXPECT_NE(sink->batches[0][0], sink->batches[1][0]);
}

TEST_F(SessionTest, ConnectionStatesAreLoggedAndCloseClosesOnce) {
  auto s = make();
  for (auto state : {net::PeerState::Connecting, net::PeerState::Connected, net::PeerState::Disconnected,
                     net::PeerState::Connected, net::PeerState::Failed})
    peer().handlers.onState(state);
  // Each change gets a line, also a return to a state already seen, so a connection that comes and
  // goes stays visible in the log.
  EXPECT_EQ(capture->lines(),
            (std::vector<std::string>{"session: connection connecting", "session: connection connected",
                                      "session: connection disconnected", "session: connection connected",
                                      "session: connection failed"}));
  // A failed connection keeps nothing open, though the session stays until the viewer leaves.
  EXPECT_EQ(peer().closes, 1);
  s->close();
  s->close();
  // The failure has closed the connection already, so the host's later calls find nothing left to
  // do.
  EXPECT_EQ(peer().closes, 1);
}

TEST_F(SessionTest, CloseClosesTheConnectionOnceAndADisconnectKeepsIt) {
  auto s = make();
  peer().handlers.onState(net::PeerState::Connected);
  peer().handlers.onState(net::PeerState::Disconnected);
  // Disconnected can still recover by itself in WebRTC, unlike failed, so the session must not
  // give up on it.
  EXPECT_EQ(peer().closes, 0);
  s->close();
  s->close();
  EXPECT_EQ(peer().closes, 1);
}

TEST_F(SessionTest, HandlersOutliveTheSessionHarmlessly) {
  auto s = make();
  // Copies of the handlers stand for calls that the library still makes after the session has
  // gone.
  auto handlers = peer().handlers;
  auto controlHandlers = control().handlers;
  // Keeps the peer reachable in the test's own name, so its close count can be read after the
  // reset.
  auto keep = peers.last;
  s.reset();
  EXPECT_EQ(keep->closes, 1) << "a dropped session closes its connection";
  handlers.onCandidate({.candidate = "candidate:1"});
  controlHandlers.onOpen();
  controlHandlers.onMessage({.binary = false, .data = R"({"t":"displays"})"});
  // None of the late calls may send or log anything, or touch the session that has been destroyed.
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(capture->lines().empty());
  // The state change that closing causes is still logged.
  handlers.onState(net::PeerState::Closed);
  EXPECT_EQ(capture->lines(), std::vector<std::string>{"session: connection closed"});
}


// ---- the screen stream, as the session drives it (the stream itself: screenstream_test.cpp) ----

TEST_F(SessionTest, ScreenOpeningStartsTheStreamAndEveryEndOfTheSessionStopsItForGood) {
  struct Case {
    const char* how;
    std::function<void(std::shared_ptr<Session>&, FakePeer&)> end;
  } cases[] = {
      {"connection failed", [](auto&, FakePeer& p) { p.handlers.onState(net::PeerState::Failed); }},
      {"connection closed", [](auto&, FakePeer& p) { p.handlers.onState(net::PeerState::Closed); }},
      {"closed by the host", [](auto& s, FakePeer&) { s->close(); }},
      {"screen closed", [](auto&, FakePeer& p) { p.channel(channelScreen).handlers.onClose(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    auto s = openedSession();
    FakeChannel& screenChannel = peer().channel(channelScreen);
    EXPECT_FALSE(s->screenForTesting().passForTesting(std::chrono::steady_clock::now())) << "screen is not open yet";
    screenChannel.open();  // starts the capture task
    for (int i = 0; i < 200 && screenChannel.sentBinaries().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_FALSE(screenChannel.sentBinaries().empty()) << "no frame within 5 s";
    c.end(s, peer());
    ASSERT_TRUE(s->screenForTesting().waitEndedForTesting(std::chrono::seconds(5)));
    const std::size_t sent = screenChannel.sentBinaries().size();
    screenChannel.open();  // a session captures once in its life
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(screenChannel.sentBinaries().size(), sent);
  }
}


// ---- a viewer that misbehaves or vanishes ----

std::vector<std::string> described(const std::vector<input::WinInput>& batch) {
  std::vector<std::string> out;
  // Comparing descriptions instead of raw records makes a failure readable.
  for (const input::WinInput& r : batch) out.push_back(input::describe(r));
  return out;
}

TEST_F(SessionTest, KeysAndButtonsHeldByTheViewerAreReleasedWhenTheSessionEnds) {
  // What is still down at the end, in the order it was pressed: ControlLeft, AltRight and the left
  // button. KeyA and the button with b = 2 are missing because the viewer released them itself.
  const std::vector<std::string> releases = {
      input::describe(input::keyRecord(0x11, input::keyUp)),
      input::describe(input::keyRecord(0x12, input::keyUp | input::keyExtended)),
      input::describe(input::mouseRecord(0, 0, 0, input::mouseLeftUp)),
  };
  struct Case {
    const char* how;
    std::function<void(std::shared_ptr<Session>&, FakePeer&)> end;
  } cases[] = {
      {"closed by the host (client-left, stop)", [](auto& s, FakePeer&) { s->close(); }},
      {"connection failed", [](auto&, FakePeer& p) { p.handlers.onState(net::PeerState::Failed); }},
      {"connection closed", [](auto&, FakePeer& p) { p.handlers.onState(net::PeerState::Closed); }},
      {"session dropped", [](auto& s, FakePeer&) { s.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    sink->batches.clear();
    auto s = openedSession();
    FakeChannel& in = peer().channel(channelInput);
    // Copied so that an event can still be delivered after the session has been dropped.
    auto handlers = in.handlers;
    for (const char* e : {R"({"t":"kd","code":"ControlLeft"})", R"({"t":"kd","code":"AltRight"})", R"({"t":"kd","code":"KeyA"})",
                          R"({"t":"ku","code":"KeyA"})", R"({"t":"md","x":0.5,"y":0.5,"b":0})", R"({"t":"md","b":2})",
                          R"({"t":"mu","b":2})"})
      in.receive(e);
    const std::size_t injected = sink->batches.size();
    ASSERT_EQ(injected, 7u);
    auto keep = peers.last;
    c.end(s, *keep);
    // The releases come together in one batch, whichever of the four ways ended the session.
    ASSERT_EQ(sink->batches.size(), injected + 1);
    EXPECT_EQ(described(sink->batches.back()), releases);
    // Ending again, or a late event, presses and releases nothing more.
    if (s) s->close();
    // A key press that arrives late must not be injected: after the releases, nothing would let
    // that key go again.
    handlers.onMessage({.binary = false, .data = R"({"t":"kd","code":"ShiftLeft"})"});
    EXPECT_EQ(sink->batches.size(), injected + 1);
  }
}

// A files handler whose worker stops with a bare join, as the files channel's workers once did: two
// callers at once join one thread twice, which throws std::system_error and aborts the agent. Its end
// is slow on purpose, so that a second caller that does not wait for it returns first.
struct BareJoinFiles final : ChannelHandler {
  explicit BareJoinFiles(std::atomic<int>& ends) : ends(ends) {}
  ~BareJoinFiles() override {
    quit = true;
    if (worker.joinable()) worker.join();
  }
  void onSessionEnd() override {
    ++ends;
    quit = true;
    if (worker.joinable()) worker.join();  // no guard against a second caller, on purpose
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    done = true;
  }
  std::atomic<int>& ends;
  std::atomic<bool> quit{false};
  std::atomic<bool> done{false};
  std::thread worker{[this] {
    while (!quit) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }};
};

// The host's close() and the connection's end ("failed" with client-left, or "closed") on two threads
// at once: the work ends once, and neither returns before it has ended.
TEST_F(SessionTest, TheWorkEndsOnceWhenCloseAndTheConnectionsEndComeTogether) {
  for (const net::PeerState state : {net::PeerState::Failed, net::PeerState::Closed}) {
    SCOPED_TRACE(net::peerStateName(state));
    for (int round = 0; round < 100; ++round) {
      std::atomic<int> ends{0};
      BareJoinFiles* files = nullptr;
      FakeSas sas;
      SessionDeps d = deps();
      d.newSas = sas.factory();
      d.newFilesHandler = [&](std::shared_ptr<net::DataChannel>) {
        auto h = std::make_unique<BareJoinFiles>(ends);
        files = h.get();
        return h;
      };
      auto made = Session::create({}, [](json::Value) {}, d);
      ASSERT_TRUE(made);
      std::shared_ptr<Session> s = std::move(*made);
      std::shared_ptr<FakePeer> pc = peers.last;
      // Both threads spin until the other is ready too, so that the two ends meet.
      std::atomic<int> ready{0};
      auto together = [&ready] {
        ++ready;
        while (ready < 2) std::this_thread::yield();
      };
      std::atomic<bool> closeReturnedEnded{false}, stateReturnedEnded{false};
      std::atomic<int> returned{0};
      std::thread host([&] {
        together();
        s->close();
        closeReturnedEnded = files->done.load();
        ++returned;
      });
      std::thread webrtc([&] {
        together();
        pc->handlers.onState(state);
        stateReturnedEnded = files->done.load();
        ++returned;
      });
      // Two joins of one thread can also hang for good: that ends the test here, loudly.
      for (int i = 0; i < 1000 && returned < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (returned < 2) {
        std::fprintf(stderr, "close() and the state handler hung ending the work together (round %d)\n", round);
        std::abort();
      }
      host.join();
      webrtc.join();
      ASSERT_EQ(ends, 1) << "round " << round;
      EXPECT_EQ(sas.stops, 1) << "round " << round;
      ASSERT_TRUE(closeReturnedEnded) << "close() returned before the work had ended, round " << round;
      ASSERT_TRUE(stateReturnedEnded) << "the state handler returned before the work had ended, round " << round;
      s.reset();
      EXPECT_EQ(ends, 1) << "nor again when the session goes";
      EXPECT_EQ(pc->closes, 1);
    }
  }
}

TEST_F(SessionTest, RemoteCandidatesAreCappedWithOneLogLine) {
  auto s = make();
  // Candidates 0 to 63 reach the connection. The other 436 are dropped, and one log line stands
  // for all of them.
  for (int i = 0; i < 500; ++i)
    s->handleSignal(parsed(R"({"kind":"candidate","candidate":{"candidate":"candidate:)" + std::to_string(i) +
                           R"( 1 udp 1 127.0.0.1 4000 typ host","sdpMid":"0"}})"));
  ASSERT_EQ(peer().candidates.size(), std::size_t(maxRemoteCandidates));
  EXPECT_EQ(peer().candidates.back().candidate, "candidate:63 1 udp 1 127.0.0.1 4000 typ host");
  EXPECT_EQ(capture->lines(),
            std::vector<std::string>{"session: more than 64 ICE candidates from the viewer; ignoring the rest"});
}

TEST_F(SessionTest, RepeatedRequestsGetFewLogLinesAndNoRepliesWhileTheViewerDoesNotRead) {
  auto s = openedSession();
  for (int i = 0; i < 200; ++i) control().receive(R"({"t":"displays"})");
  // The announcement on opening plus 200 replies. Log lines are limited here, replies are not.
  EXPECT_EQ(control().sentTexts().size(), 201u) << "a viewer that reads gets every reply";
  EXPECT_LE(capture->linesWith("announced").size(), 3u) << "at most about one line a second";

  // The viewer stops reading: replies wait in the channel, and past the bound none are added.
  control().buffered = controlReplyBacklog + 1;
  for (int i = 0; i < 200; ++i) {
    control().receive(R"({"t":"displays"})");
    control().receive(R"({"t":"caps","tiles":true})");
  }
  s->sendControl(parsed(R"({"t":"sas-result","ok":true})"));
  // Neither kind of request adds a reply, and sendControl() is held back by the same bound.
  // Dropping them keeps the queue from growing for as long as the viewer does not read.
  EXPECT_EQ(control().sentTexts().size(), 201u);
  EXPECT_LE(capture->linesWith("not reading").size(), 3u);
  EXPECT_GE(capture->linesWith("not reading").size(), 1u);
  EXPECT_TRUE(s->screenForTesting().tilesForTesting()) << "the request itself still counts";

  // Exactly at the bound replies flow again. Those dropped before are not made up for; the viewer
  // has to ask once more.
  control().buffered = controlReplyBacklog;
  control().receive(R"({"t":"caps","tiles":true})");
  EXPECT_EQ(control().sentTexts().back(), R"({"t":"caps-ok","tiles":true})");
}

TEST_F(SessionTest, ARefusedAnswerRepeatedIsLoggedAboutOnceASecond) {
  auto s = make();
  // The hundred calls take far less than a second, so the limit lets just the first line through.
  // Each answer is still tried.
  for (int i = 0; i < 100; ++i) s->handleSignal(parsed(R"({"kind":"answer","sdp":"bad"})"));
  EXPECT_EQ(capture->lines(), std::vector<std::string>{"session: set answer: SetRemoteDescription called with invalid SDP"});
}

class SessionDeadlineTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Set before a test calls make(), which reads the member through deps(). The base class has
    // run first and has already redirected the log.
    clock = &fakeClock;
  }
  qva::testing::FakeClock fakeClock;
};

TEST_F(SessionDeadlineTest, ASessionThatDoesNotConnectIn30sClosesItsConnection) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    // The two cases that reach connected must survive the deadline, even when the connection is
    // interrupted later: the limit is for coming up, not for staying up.
    std::vector<net::PeerState> states;  // before the deadline
    int closes;                          // after it
  } cases[] = {
      {"never connects", {}, 1},
      {"still checking", {net::PeerState::Connecting}, 1},
      {"connected", {net::PeerState::Connecting, net::PeerState::Connected}, 0},
      {"connected, then disconnected", {net::PeerState::Connected, net::PeerState::Disconnected}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = make();
    ASSERT_TRUE(s->start());
    // The deadline's task has to be waiting before time moves. If it began its 30 s after the
    // advance, the deadline would not be reached at the moment that the test checks.
    ASSERT_TRUE(fakeClock.waitForSleepers(1));
    for (auto state : c.states) peer().handlers.onState(state);
    // Stops one second short to show that nothing is closed early; the next advance makes it
    // exactly 30 s.
    fakeClock.advance(29s);
    EXPECT_EQ(peer().closes, 0);
    fakeClock.advance(1s);
    if (c.closes) {
      ASSERT_TRUE(capture->waitFor("session: not connected after 30s; closing the connection"));
      // The log line can appear before the close that it announces, and both happen on the
      // deadline's thread, so the test waits up to 2 s more.
      for (int i = 0; i < 400 && peer().closes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    s.reset();  // joins the deadline's task
    // Without the deadline the close comes from the session's end. With it, the session's end must
    // not close again. The task has been joined, so the count is final.
    EXPECT_EQ(peers.last->closes, 1) << "closed once, by the deadline or by the session's end";
    EXPECT_EQ(capture->linesWith("not connected").size(), std::size_t(c.closes));
    // A fresh log for each case, so the counts of the last one do not carry over.
    capture = std::make_shared<qva::testing::LogCapture>();
    log::setDestinations({capture});
  }
}

TEST_F(SessionDeadlineTest, ClosingBeforeTheDeadlineEndsItsTaskAtOnce) {
  auto s = make();
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(fakeClock.waitForSleepers(1));
  s->close();
  s.reset();  // would wait for ever if the task did not see the stop
  EXPECT_TRUE(capture->linesWith("not connected").empty());
}

// The capture task is the stream's own: it ends and is joined when the session goes, and the capturer
// it made is released on it.
TEST_F(SessionTest, TheCaptureTaskIsJoinedWhenTheSessionGoes) {
  std::atomic<std::thread::id> released{};
  auto base = deps();
  auto s = Session::create({}, [](json::Value) {},
                           {.peers = &peers,
                            .displays = displays,
                            .input = sink,
                            .newCapturer = [&] { return std::make_unique<testing::ReleaseWatchedCapturer>(base.newCapturer(), released); },
                            .describeDesktop = base.describeDesktop});
  ASSERT_TRUE(s);
  FakeChannel& screenChannel = peer().channel(channelScreen);
  screenChannel.open();
  for (int i = 0; i < 200 && screenChannel.sentBinaries().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_FALSE(screenChannel.sentBinaries().empty());
  s->reset();
  EXPECT_NE(released.load(), std::thread::id{}) << "the task had not ended when the session went";
  EXPECT_NE(released.load(), std::this_thread::get_id());
}

}  // namespace
}  // namespace qva

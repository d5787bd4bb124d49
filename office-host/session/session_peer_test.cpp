// A session against a real answering peer in the same process, both through the WebRTC shim. The
// test plays the viewer: it answers the offer, trickles candidates, and talks on the channels.
// CTest runs these in a network namespace with only the loopback interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "session/session.h"

#include "base/clock.h"
#include "clipboard/clipsession.h"
#include "clipboard/fakeclipboard.h"
#include "testing/logcapture.h"

namespace qva {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// Upper bound for one waitUntil() call. A condition that already holds returns at once, so the
// length costs time only in a run that is about to fail.
constexpr auto kWait = 20s;

// Two monitors side by side with different sizes, so a test can tell which one it got. The second
// starts at x = 1280, where the first ends, which makes the virtual screen 1280 + 800 = 2080 wide
// and as high as the taller one.
class StillDisplays final : public Displays {
 public:
  std::vector<Rect> bounds() override { return {{0, 0, 1280, 720}, {1280, 0, 800, 600}}; }
  Rect virtualScreen() override { return {0, 0, 2080, 720}; }
};

class NullSink final : public input::InputSink {
 public:
  void send(std::span<const input::WinInput>) override {}
};

// A system slow to take input: each batch takes a millisecond.
class SlowSink final : public input::InputSink {
 public:
  void send(std::span<const input::WinInput>) override {
    // The count goes up after the sleep, so batches holds finished work. A reading below the
    // number of events sent means that the sink is still busy.
    std::this_thread::sleep_for(1ms);
    ++batches;
  }
  std::atomic<int> batches{0};
};

class SolidScreen final : public ScreenCapturer {
 public:
  CaptureResult capture(const Rect& r) override {
    // Four bytes per pixel, so the first display takes 1280 * 720 * 4 = 3,686,400 bytes. The
    // returned view merely points into pixels_, which is why the buffer is a member: it has to
    // stay put after capture() returns.
    pixels_.assign(std::size_t(r.w) * r.h * 4, 0x80);
    return ImageView{pixels_.data(), r.w, r.h, std::size_t(r.w) * 4};
  }

 private:
  std::vector<std::uint8_t> pixels_;
};

// The viewer's side: what arrives, in order.
struct Viewer {
  // Guards the collections below, which the connection's callbacks fill on the library's threads
  // while the test body reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<net::PeerConnection> pc;
  std::vector<std::pair<std::string, bool>> channels;  // label, ordered, in arrival order
  std::map<std::string, std::shared_ptr<net::DataChannel>> byLabel;
  std::map<std::string, std::vector<std::string>> texts;
  std::map<std::string, std::size_t> binaryMessages;
  std::vector<json::Value> fromSession;  // payloads the session sent

  template <class Pred>
  bool waitUntil(Pred pred) {
    // The condition runs with mu held, so it may read the collections directly but must not lock
    // mu itself. On a timeout the result is the condition's last value, which lets callers assert
    // on it.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, pred);
  }
};

class SessionPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setPrefix(std::string(log::programPrefix));
    log::setDestinations({capture});
    viewer = std::make_shared<Viewer>();
    // The viewer owns the connection and the connection keeps these callbacks. A strong pointer in
    // them would close a circle and neither would be freed.
    std::weak_ptr<Viewer> weak = viewer;
    auto pc = net::shimPeerConnectionFactory().create(
        {}, {.onCandidate =
                 [this, weak](const net::IceCandidate& c) {
                   if (auto v = weak.lock()) deliverToSession(*v, c);
                 },
             .onState = {},
             .onDataChannel = [weak](std::shared_ptr<net::DataChannel> ch) -> net::ChannelHandlers {
               auto v = weak.lock();
               if (!v) return {};
               {
                 std::lock_guard lock(v->mu);
                 v->channels.emplace_back(ch->label(), ch->ordered());
                 v->byLabel[ch->label()] = ch;
               }
               v->cv.notify_all();
               // The message handler keeps the label instead of the channel: a channel whose own
               // handler held it could not be released.
               std::string label = ch->label();
               return {.onMessage = [weak, label](const net::ChannelMessage& m) {
                 if (auto v = weak.lock()) {
                   {
                     // Texts are kept whole because tests compare them. Binary messages are just
                     // counted, since here it matters merely that the screen channel carries
                     // something.
                     std::lock_guard lock(v->mu);
                     if (m.binary)
                       ++v->binaryMessages[label];
                     else
                       v->texts[label].emplace_back(m.data);
                   }
                   v->cv.notify_all();
                 }
               }};
             }});
    // A fatal failure here skips the test body but still runs TearDown(), which is why that checks
    // viewer->pc before closing it.
    ASSERT_TRUE(pc) << pc.error().message();
    viewer->pc = *pc;
  }

  void TearDown() override {
    if (session) {
      session->close();
      // The capture task must not outlive the test: the process's statics go at its end.
      EXPECT_TRUE(session->screenForTesting().waitEndedForTesting(10s));
    }
    if (viewer->pc) viewer->pc->close();
    // The stderr writer is not owned here, so the shared pointer gets a deleter that does nothing.
    log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})});
  }

  // The viewer's candidates reach the session as the gateway would hand them over.
  void deliverToSession(Viewer&, const net::IceCandidate& c) {
    json::Value init = json::Value::object();
    init["candidate"] = c.candidate;
    // A missing sdpMid or sdpMLineIndex is written as an explicit null, the form a browser's
    // candidate init has, instead of leaving the key out.
    init["sdpMid"] = c.sdpMid ? json::Value(*c.sdpMid) : json::Value(nullptr);
    init["sdpMLineIndex"] = c.sdpMLineIndex ? json::Value(*c.sdpMLineIndex) : json::Value(nullptr);
    json::Value payload = json::Value::object();
    payload["kind"] = "candidate";
    payload["candidate"] = init;
    std::shared_ptr<Session> s;
    {
      // The lock covers just the copy of the pointer. handleSignal() runs without it, so callbacks
      // that it sets off can take sessionMu again.
      std::lock_guard lock(sessionMu);
      s = session;
    }
    // There is no session before startSession() has stored one, nor after a test has reset it. A
    // candidate that arrives then is dropped.
    if (s) s->handleSignal(payload);
  }

  // What the session sends goes to the viewer: the offer is answered, candidates are added.
  void fromSession(json::Value payload) {
    std::shared_ptr<Viewer> v = viewer;
    {
      std::lock_guard lock(v->mu);
      v->fromSession.push_back(payload);
    }
    const std::string kind = payload.value("kind", "");
    if (kind == "offer") {
      // The order is fixed by WebRTC: an answer can be created only once the offer is set, and
      // setting the answer locally is what starts the viewer's candidate gathering.
      ASSERT_TRUE(v->pc->setRemoteDescription(net::SdpType::Offer, payload["sdp"].get<std::string>()));
      auto answer = v->pc->createAnswer();
      ASSERT_TRUE(answer) << answer.error().message();
      ASSERT_TRUE(v->pc->setLocalDescription(net::SdpType::Answer, *answer));
      json::Value reply = json::Value::object();
      reply["kind"] = "answer";
      reply["sdp"] = *answer;
      std::shared_ptr<Session> s;
      {
        std::lock_guard lock(sessionMu);
        s = session;
      }
      // Used without a null check. The offer goes out from within start(), and startSession() has
      // stored the session by then.
      s->handleSignal(reply);
    } else if (kind == "candidate") {
      const json::Value& c = payload["candidate"];
      net::IceCandidate init{.candidate = c["candidate"].get<std::string>()};
      // A null stays an empty optional, so the viewer's connection sees the same absence that the
      // session reported.
      if (c["sdpMid"].is_string()) init.sdpMid = c["sdpMid"].get<std::string>();
      if (c["sdpMLineIndex"].is_number_unsigned()) init.sdpMLineIndex = c["sdpMLineIndex"].get<std::uint16_t>();
      (void)v->pc->addIceCandidate(init);
    }
    v->cv.notify_all();
  }

  void startSession(std::shared_ptr<input::InputSink> sink = std::make_shared<NullSink>(),
                    ClipboardFactory newClipboard = {}) {
    // The peers member stays empty, so the session gets the real shim factory, while displays,
    // input and capture are replaced.
    auto created = Session::create(
        {}, [this](json::Value p) { fromSession(std::move(p)); },
        {.displays = std::make_shared<StillDisplays>(),
         .input = std::move(sink),
         .newCapturer = [] { return std::make_unique<SolidScreen>(); },
         .newClipboard = std::move(newClipboard)});
    ASSERT_TRUE(created) << created.error().message();
    {
      std::lock_guard lock(sessionMu);
      // Must come before start(): that call sends the offer, and fromSession() hands the answer
      // straight back through this member.
      session = *created;
    }
    ASSERT_TRUE(session->start());
  }

  bool allOpen() {
    return viewer->waitUntil([&] {
      // The size is checked first because all_of is true for an empty map, which would report
      // success before a channel had arrived.
      if (viewer->byLabel.size() != 4) return false;
      return std::ranges::all_of(viewer->byLabel,
                                 [](auto& kv) { return kv.second->readyState() == net::ChannelState::Open; });
    });
  }

  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
  std::shared_ptr<Viewer> viewer;
  std::mutex sessionMu;
  // Declared last and so destroyed first, while the mutex, the viewer and the log that its
  // callbacks use still exist.
  std::shared_ptr<Session> session;
};

TEST_F(SessionPeerTest, ChannelsArriveInOrderAndTheControlChannelWorks) {
  startSession();
  ASSERT_TRUE(allOpen()) << "the channels did not open";
  {
    std::lock_guard lock(viewer->mu);
    // Each of the four arrives once, ordered. Their order of arrival is the library's: two pion ends
    // negotiate message interleaving, and the receiving end then hands channels over in its own
    // scheduler's order; a browser, which negotiates none, gets them in the order the office created
    // them (the end-to-end tests check that).
    auto arrived = viewer->channels;
    std::ranges::sort(arrived);
    EXPECT_EQ(arrived, (std::vector<std::pair<std::string, bool>>{
                           {"control", true}, {"files", true}, {"input", true}, {"screen", true}}));
    EXPECT_EQ(viewer->fromSession.at(0).value("kind", ""), "offer") << "the offer goes out first";
    const auto candidates = std::ranges::count_if(
        viewer->fromSession, [](const json::Value& p) { return p.value("kind", "") == "candidate"; });
    EXPECT_GT(candidates, 0);
    for (const json::Value& p : viewer->fromSession) {
      if (p.value("kind", "") != "candidate") continue;
      EXPECT_TRUE(p["candidate"]["sdpMid"].is_string()) << json::dump(p);
      EXPECT_TRUE(p["candidate"]["usernameFragment"].is_null()) << json::dump(p);
    }
  }
  ASSERT_TRUE(viewer->waitUntil([&] { return !viewer->texts["control"].empty(); }));
  EXPECT_EQ(viewer->texts["control"][0],
            R"({"t":"displays","count":2,"current":0,"displays":[{"w":1280,"h":720},{"w":800,"h":600}]})");

  auto control = viewer->byLabel["control"];
  ASSERT_TRUE(control->sendText("garbage"));
  ASSERT_TRUE(control->sendText(R"({"t":"display","index":7})"));
  ASSERT_TRUE(control->sendText(R"({"t":"caps","tiles":false})"));
  ASSERT_TRUE(control->sendText(R"({"t":"caps","tiles":true})"));
  ASSERT_TRUE(viewer->waitUntil([&] { return viewer->texts["control"].size() >= 2; }));
  EXPECT_EQ(viewer->texts["control"][1], R"({"t":"caps-ok","tiles":true})");
  ASSERT_TRUE(control->sendText(R"({"t":"display","index":1})"));
  ASSERT_TRUE(capture->waitFor("session: switched to monitor 1"));
  EXPECT_EQ(session->currentDisplay(), 1);

  // The screen channel carries tiles now: the first pass is a key frame.
  ASSERT_TRUE(viewer->waitUntil([&] { return viewer->binaryMessages["screen"] > 0; }));
}

TEST_F(SessionPeerTest, ABurstOfInputDoesNotHoldUpTheControlChannel) {
  auto sink = std::make_shared<SlowSink>();
  startSession(sink);
  ASSERT_TRUE(allOpen());
  ASSERT_TRUE(viewer->waitUntil([&] { return !viewer->texts["control"].empty(); }));
  constexpr int burst = 3000;  // three seconds of work for the slow sink
  auto input = viewer->byLabel["input"];
  for (int i = 0; i < burst; ++i) ASSERT_TRUE(input->sendText(R"({"t":"mm","x":0.5,"y":0.5})"));
  ASSERT_TRUE(viewer->byLabel["control"]->sendText(R"({"t":"displays"})"));
  // The first text is the announcement made on opening, so the second is the reply to the request
  // that was sent after the whole burst.
  ASSERT_TRUE(viewer->waitUntil([&] { return viewer->texts["control"].size() >= 2; }));
  EXPECT_LT(sink->batches.load(), burst) << "the control reply waited for the whole burst";
  // And every event is still injected, in its own time.
  for (int i = 0; i < 400 && sink->batches.load() < burst; ++i) std::this_thread::sleep_for(25ms);
  // The loop above allows 400 * 25 ms = 10 s for about 3 s of work. Equality shows that moves are
  // neither dropped nor merged under load.
  EXPECT_EQ(sink->batches.load(), burst);
}

// Through the real library, whose channels close on a message over 65,536 bytes: the largest texts,
// escapes and all, arrive whole, in both directions, and the channels stay open.
TEST_F(SessionPeerTest, ClipboardTextsOfTheLargestSizeCrossWholeBothWays) {
  auto machine = std::make_shared<testing::FakeClipboard>();
  startSession(std::make_shared<NullSink>(), clipboard::clipboardFactory(machine, steadyClock()));
  ASSERT_TRUE(allOpen());
  ASSERT_TRUE(viewer->waitUntil([&] { return viewer->texts["control"].size() >= 2; }));
  EXPECT_EQ(viewer->texts["control"][1], R"({"t":"clip-ready"})");
  // The watcher notes the clipboard as it finds it within a poll; what is copied after that is sent.
  std::this_thread::sleep_for(clipboard::pollPeriod);

  std::string controls;
  // Cycles through the bytes 1 to 8 (i = 7 gives 8, i = 8 gives 1 again). JSON has to escape each
  // of them, so this text grows far beyond its raw size when encoded, while the second text does
  // not grow.
  for (std::size_t i = 0; i < clipboard::maxTextBytes; ++i) controls += char(1 + i % 8);
  const std::string texts[] = {controls, std::string(clipboard::maxTextBytes, 'p')};
  for (const std::string& text : texts) {
    std::size_t before = 0;
    {
      std::lock_guard lock(viewer->mu);
      // Marks where this copy's messages begin, so that chunks of the previous text are not joined
      // to it.
      before = viewer->texts["control"].size();
    }
    machine->copy(text);
    std::string joined;
    ASSERT_TRUE(viewer->waitUntil([&] {
      // The condition runs again after each notification and rescans from the mark, so the partial
      // text of the last run has to go.
      joined.clear();
      auto& got = viewer->texts["control"];
      for (std::size_t k = before; k < got.size(); ++k) {
        auto chunk = json::decode<clipboard::ClipMsg>(got[k]);
        if (!chunk) return false;
        joined += chunk->S;
        // Chunk indexes count from zero: with N = 3 the text is complete at I = 2.
        if (chunk->I + 1 == chunk->N) return true;
      }
      return false;
    })) << "the text did not arrive";
    EXPECT_EQ(joined, text);
    std::lock_guard lock(viewer->mu);
    for (std::size_t k = before; k < viewer->texts["control"].size(); ++k)
      EXPECT_LE(viewer->texts["control"][k].size(), clipboard::maxMessageBytes);
  }

  auto input = viewer->byLabel["input"];
  for (const clipboard::ClipMsg& m : clipboard::clipChunks(8, std::string(clipboard::maxTextBytes, 'v')))
    ASSERT_TRUE(input->sendText(clipboard::encodeChunk(m)));
  for (int i = 0; i < 400 && machine->writes().empty(); ++i) std::this_thread::sleep_for(25ms);
  // One write for the whole text shows that the chunks are joined before the clipboard is touched.
  ASSERT_EQ(machine->writes().size(), 1u);
  EXPECT_EQ(machine->writes()[0], std::string(clipboard::maxTextBytes, 'v'));
  for (const char* label : {"input", "control"})
    EXPECT_EQ(viewer->byLabel[label]->readyState(), net::ChannelState::Open) << label;
}

TEST_F(SessionPeerTest, ClosingEndsTheConnectionAndLeavesNoHandlersBehind) {
  startSession();
  ASSERT_TRUE(allOpen());
  std::weak_ptr<Session> weak = session;
  session->close();
  ASSERT_TRUE(capture->waitFor("session: connection closed"));
  {
    std::lock_guard lock(sessionMu);
    // This was the test's last strong reference. The reset happens under sessionMu because
    // candidate callbacks may be copying the pointer at that moment.
    session.reset();
  }
  // Once the connection has finished closing nothing holds the session any more.
  for (int i = 0; i < 400 && !weak.expired(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(weak.expired());
}

#ifndef _WIN32
std::size_t openFiles() {
  std::size_t n = 0;
  // The iterator's own descriptor is in the listing too. It is there on each call, so comparing
  // two results is sound while a single result is one too high.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(SessionPeerTest, ViewersThatVanishMidNegotiationLeaveNothingOpen) {
  // Sessions whose offer is never answered, closed as the host does when the viewer leaves.
  const std::size_t before = openFiles();
  std::vector<std::weak_ptr<Session>> gone;
  for (int i = 0; i < 10; ++i) {
    auto s = Session::create({}, [](json::Value) {},
                             {.displays = std::make_shared<StillDisplays>(), .input = std::make_shared<NullSink>()});
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->start());
    (*s)->close();
    // Just a weak pointer is kept. The strong one goes at the end of each round, so what still
    // holds a session afterwards is the session's own machinery or the library.
    gone.push_back(*s);
  }
  for (int i = 0; i < 400; ++i) {
    // The library finishes closing on its own threads, hence the polling for up to 10 s. Fewer
    // descriptors than before are fine as well.
    if (openFiles() <= before && std::ranges::all_of(gone, [](auto& w) { return w.expired(); })) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_LE(openFiles(), before);
  EXPECT_TRUE(std::ranges::all_of(gone, [](auto& w) { return w.expired(); }));
}
#endif

}  // namespace
}  // namespace qva

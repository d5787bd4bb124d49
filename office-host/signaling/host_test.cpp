/*
 * Drives a Host over scripted gateway connections and judges it by what comes out: log lines,
 * frames written, and the events and signals its sessions have recorded. A test pushes gateway
 * messages, waits with waitIdle() until the host's loop has worked through them, and then looks;
 * an expectation placed before that wait would race the loop. Things are told apart by the order
 * they were made in: hello(n) and iceOf(n) go with the nth ticket fetched, and session(i) counts
 * from 0 over the sessions made. Ticket fetches and session creations therefore cannot be added or
 * moved without renumbering what follows.
 */
#include "signaling/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "signaling/testhost.h"

namespace qva {
namespace {

using namespace std::chrono_literals;
using namespace hosttest;
using std::chrono::nanoseconds;
using testing::LogCapture;

// ---- gateway messages ----------------------------------------------------------------------------

using HostMessages = HostTest;

TEST_F(HostMessages, ReadyIsLoggedAndChangesNothing) {
  auto conn = connect();
  // The keys the host has no use for must not keep the message from being read.
  conn->push(R"({"type":"ready","peers":3,"extra":{"x":[1,2]}})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(capture->lines(), (std::vector<std::string>{"host: signaling connected", "host: ready"}));
  // The one frame is the greeting sent on connecting; ready gets no answer.
  EXPECT_EQ(conn->frames(), std::vector{hello(1)});
  EXPECT_TRUE(host->connected());
}

TEST_F(HostMessages, MalformedAndUnknownMessagesAreIgnoredWithoutALogLine) {
  auto conn = connect();
  // Most entries fail in parseGatewayMessage: not JSON, cut short, not an object, or a type that
  // is absent, not a string or unknown. Type values are compared exactly, so READY is unknown. The
  // last entry gets further: its type is known, but the numeric "from" reads as empty, and
  // routeSignal finds no session under the empty peer id.
  const char* ignored[] = {
      R"([{"type":"ready"}])",
      R"("ready")",
      "42",
      "null",
      "not json at all",
      R"({"type":"client-joined","peerId":"p1")",
      "",
      "{}",
      R"({"type":5,"peerId":"p1"})",
      R"({"type":null})",
      R"({"type":"hello","ticket":"t"})",
      R"({"type":"READY"})",
      R"({"type":"client-gone","peerId":"p1"})",
      R"({"type":"signal","from":7,"payload":{"kind":"answer"}})",
  };
  // All of them go to one connection, so an entry that ended the loop or dropped the link would
  // also show in the join that follows.
  for (const char* text : ignored) conn->push(text);
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(capture->lines(), std::vector<std::string>{"host: signaling connected"});
  EXPECT_EQ(sessionCount(), 0u);
  EXPECT_EQ(conn->frames(), std::vector{hello(1)});

  // Still reading, and keys match without regard to case.
  conn->push(R"({"Type":"client-joined","PEERID":"p1"})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_TRUE(capture->waitFor("host: client p1 joined"));
  EXPECT_EQ(sessionCount(), 1u);
}

TEST_F(HostMessages, SignalsReachTheSessionOfTheirPeerOnly) {
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  conn->push(R"({"type":"client-joined","peerId":"p2"})");
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), 2u);

  // Payloads go over as they came, key order and number forms included.
  const std::string answer = R"({"sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n","kind":"answer"})";
  // Picked to show any rewriting: the keys are not in alphabetical order, one value is null, and
  // 1.0 must not come back as 1.
  const std::string candidate =
      R"({"kind":"candidate","candidate":{"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null},"w":1.0})";
  // p2 is signalled before p1, the reverse of the joins, so that routing by arrival order instead
  // of by "from" would be noticed.
  conn->push(R"({"type":"signal","from":"p2","payload":)" + answer + "}");
  conn->push(R"({"type":"signal","from":"p1","payload":)" + candidate + "}");
  conn->push(R"({"type":"signal","from":"nobody","payload":{"kind":"answer"}})");
  // Without "from" the peer id is the empty string, which no session here is registered under, so
  // this ends like the signal from "nobody".
  conn->push(R"({"type":"signal","payload":{"kind":"answer"}})");
  conn->push(R"({"type":"signal","from":"p1"})");
  ASSERT_TRUE(conn->waitIdle());

  auto p1 = session(0)->signals();
  auto p2 = session(1)->signals();
  // The candidate and the signal without a payload. A missing payload does not stop the routing;
  // the session is handed a JSON null and has to cope with it.
  ASSERT_EQ(p1.size(), 2u);
  EXPECT_EQ(json::dump(p1[0]), candidate);
  EXPECT_TRUE(p1[1].is_null()) << "a missing payload arrives empty";
  ASSERT_EQ(p2.size(), 1u);
  EXPECT_EQ(json::dump(p2[0]), answer);
  EXPECT_EQ(capture->lines(), (std::vector<std::string>{"host: signaling connected", "host: client p1 joined",
                                                        "host: client p2 joined"}))
      << "signals for unknown peers are dropped silently";
}

// ---- sessions ----------------------------------------------------------------------------------

using HostSessions = HostTest;

TEST_F(HostSessions, JoinRegistersAndStartsASessionThatSendsInSignalEnvelopes) {
  auto conn = connect();
  EXPECT_FALSE(host->viewing());
  // The quote in the peer id has to survive being parsed, used as the registry key and escaped
  // again in the "to" of each envelope.
  conn->push(R"({"type":"client-joined","peerId":"p\"1","staff":true,"viewer":"v-9","who":"Ann"})");
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), 1u);
  auto s = session(0);
  EXPECT_EQ(s->events(), std::vector<std::string>{"start"}) << "started before the next message is read";
  // Ticket 1 was spent on connecting; admit() fetches ticket 2 through freshIce() just before it
  // calls the factory.
  EXPECT_EQ(s->ice, std::vector{iceOf(2)}) << "fresh relay credentials, not the connection's";
  EXPECT_TRUE(host->viewing());

  s->send(parsed(R"({"kind":"offer","sdp":"v=0\r\n"})"));
  // A null payload is still sent, in a full envelope, not dropped.
  s->send(json::Value());
  EXPECT_EQ(conn->frames(), (std::vector<std::string>{
                                hello(1),
                                R"({"payload":{"kind":"offer","sdp":"v=0\r\n"},"to":"p\"1","type":"signal"})"
                                "\n",
                                R"({"payload":null,"to":"p\"1","type":"signal"})"
                                "\n",
                            }));
}

TEST_F(HostSessions, FreshCredentialsFallBackToTheLastKnownList) {
  // The tickets run: 1 for the connection, 2 for p1 (fails), 3 for p2, 4 for p3 (fails). So p1
  // falls back to list 1, and p3 to list 3, because p2's successful fetch has replaced the list
  // that is kept.
  ticketFailures.emplace(2, Error("ticket HTTP 502: bad gateway"));
  ticketFailures.emplace(4, Error("Post \"https://gw.test:8443/signal/ticket\": timeout"));
  auto conn = connect();
  for (const char* peer : {"p1", "p2", "p3"}) conn->push(fmt::format(R"({{"type":"client-joined","peerId":"{}"}})", peer));
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), 3u);
  EXPECT_EQ(session(0)->ice, std::vector{iceOf(1)}) << "the connection's list";
  EXPECT_EQ(session(1)->ice, std::vector{iceOf(3)}) << "a fresh list";
  EXPECT_EQ(session(2)->ice, std::vector{iceOf(3)}) << "the last fresh list that was fetched";
  EXPECT_EQ(capture->linesWith("relay credentials"),
            (std::vector<std::string>{
                "host: new relay credentials: ticket HTTP 502: bad gateway; using the ones from connecting",
                "host: new relay credentials: Post \"https://gw.test:8443/signal/ticket\": timeout; using the ones "
                "from connecting"}));
}

TEST_F(HostSessions, ClientLeftClosesAndUnregistersOnlyThatPeer) {
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  conn->push(R"({"type":"client-joined","peerId":"p2"})");
  conn->push(R"({"type":"client-left","peerId":"p1"})");
  // Pushed after the leave, so the registry no longer has p1 and routeSignal drops it.
  conn->push(R"({"type":"signal","from":"p1","payload":{"kind":"answer"}})");
  ASSERT_TRUE(conn->waitIdle());
  auto p1 = session(0), p2 = session(1);
  EXPECT_EQ(p1->events(), (std::vector<std::string>{"start", "close"}));
  EXPECT_TRUE(p1->signals().empty()) << "a departed peer's signals go nowhere";
  EXPECT_EQ(p2->events(), std::vector<std::string>{"start"});
  EXPECT_TRUE(host->viewing());

  conn->push(R"({"type":"client-left","peerId":"ghost"})");
  // No peerId reads as an empty one. handleLeft logs whether or not it found a session, hence the
  // line with two spaces in the list below.
  conn->push(R"({"type":"client-left"})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(p2->events(), std::vector<std::string>{"start"}) << "unknown peers change nothing";
  EXPECT_TRUE(host->viewing());

  conn->push(R"({"type":"client-left","peerId":"p2"})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(p2->events(), (std::vector<std::string>{"start", "close"}));
  EXPECT_FALSE(host->viewing());
  EXPECT_EQ(capture->linesWith(" left"),
            (std::vector<std::string>{"host: client p1 left", "host: client ghost left", "host: client  left",
                                      "host: client p2 left"}));
}

TEST_F(HostSessions, ASecondJoinForThePeerReplacesAndClosesTheFirstSession) {
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  conn->push(R"({"type":"signal","from":"p1","payload":{"kind":"answer"}})");
  ASSERT_TRUE(conn->waitIdle());
  // Counts the sessions made, closed ones included, not those registered: the host holds one here.
  ASSERT_EQ(sessionCount(), 2u);
  // The new session takes over the registry entry first, then the old one is closed and the new
  // one started. The signal pushed after both joins can thus reach just the new one.
  EXPECT_EQ(session(0)->events(), (std::vector<std::string>{"start", "close"}));
  EXPECT_TRUE(session(0)->signals().empty());
  EXPECT_EQ(session(1)->events(), std::vector<std::string>{"start"});
  EXPECT_EQ(session(1)->signals().size(), 1u);

  conn->push(R"({"type":"client-left","peerId":"p1"})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_FALSE(host->viewing());
  // The replaced session has left the registry, so the peer's leave finds and closes just its
  // successor.
  EXPECT_EQ(session(0)->events(), (std::vector<std::string>{"start", "close"})) << "closed once";
}

TEST_F(HostSessions, CreateAndStartFailuresAreLogged) {
  // The factory's error makes admit() return before anything is registered, and its guard takes
  // p1's mark away on the way out.
  createFailure = Error("no peer connection");
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_FALSE(host->viewing()) << "nothing registered";
  {
    std::lock_guard lock(mu);
    createFailure.reset();
    startResult = fail("create offer: no channels");
  }
  conn->push(R"({"type":"client-joined","peerId":"p2"})");
  conn->push(R"({"type":"signal","from":"p2","payload":{"kind":"answer"}})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_TRUE(host->viewing()) << "a session that failed to start stays registered";
  // Index 0 is p2's session: the failed creation for p1 made none.
  EXPECT_EQ(session(0)->signals().size(), 1u);
  EXPECT_EQ(capture->lines(),
            (std::vector<std::string>{"host: signaling connected", "host: client p1 joined",
                                      "host: session create: no peer connection", "host: client p2 joined",
                                      "host: session start: create offer: no channels"}));
}

TEST_F(HostSessions, WithoutASessionFactoryJoinsAreLoggedAndSkipped) {
  withSessions = false;
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  conn->push(R"({"type":"signal","from":"p1","payload":{"kind":"answer"}})");
  conn->push(R"({"type":"client-left","peerId":"p1"})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_FALSE(host->viewing());
  // The one ticket is the connection's. admit() looks for a factory before it calls freshIce(),
  // and swapping the two would make this 2.
  EXPECT_EQ(ticketCount(), 1) << "no relay credentials fetched for a session that cannot be made";
  EXPECT_EQ(capture->lines(),
            (std::vector<std::string>{"host: signaling connected", "host: client p1 joined",
                                      "host: session create: no session support in this build",
                                      "host: client p1 left"}));
}

TEST_F(HostSessions, SessionsOutliveTheConnectionAndSendOnTheNextOne) {
  auto first = addConnection();
  auto second = addConnection();
  makeHost();
  startRun();
  // The join must be pushed once the first connection is being read; the second one is dialled
  // only after the first has dropped.
  ASSERT_TRUE(first->waitIdle());
  first->push(R"({"type":"client-joined","peerId":"p1"})");
  ASSERT_TRUE(first->waitIdle());
  auto s = session(0);

  first->drop(Error("EOF"));
  // Waits until the loop sleeps in its back-off. From then on there is surely no connection, and
  // the fake clock keeps it so until it is advanced.
  ASSERT_TRUE(clock->waitForSleepers(1));
  // The send function discards the write's result, so the session is not told that the payload
  // went nowhere, and nothing is queued for the next connection.
  s->send(parsed(R"({"kind":"candidate","n":1})"));  // lost: nothing to write on
  EXPECT_TRUE(host->viewing());
  EXPECT_EQ(first->frames(), std::vector{hello(1)}) << "a send while disconnected is lost";

  clock->advance(clock->lengths().back());  // to the end of the wait
  ASSERT_TRUE(second->waitIdle());
  s->send(parsed(R"({"kind":"candidate","n":2})"));
  second->push(R"({"type":"signal","from":"p1","payload":{"kind":"answer"}})");
  ASSERT_TRUE(second->waitIdle());
  // Ticket 2 went to p1's session, so the second connection greets with ticket 3. Candidate 1 does
  // not turn up after it.
  EXPECT_EQ(second->frames(),
            (std::vector<std::string>{hello(3), R"({"payload":{"kind":"candidate","n":2},"to":"p1","type":"signal"})"
                                                "\n"}));
  EXPECT_EQ(s->signals().size(), 1u);
  EXPECT_EQ(s->events(), std::vector<std::string>{"start"}) << "a reconnect leaves sessions alone";
}

// ---- the cap on sessions ------------------------------------------------------------------------

using HostCap = HostTest;

// The doubled braces are fmt's escape for literal ones. The peer name goes in unescaped, so it
// must need no JSON escaping.
std::string joined(const std::string& peer) { return fmt::format(R"({{"type":"client-joined","peerId":"{}"}})", peer); }

TEST_F(HostCap, ViewersPastTheCapAreRefusedWithALineUntilOneLeaves) {
  auto conn = connect();
  for (std::size_t i = 0; i < maxSessions; ++i) conn->push(joined(fmt::format("p{}", i)));
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), maxSessions);
  // Taken after the cap is reached, to show that admit() checks for room before it fetches a
  // ticket.
  const int ticketsBefore = ticketCount();

  conn->push(joined("one-too-many"));
  conn->push(R"({"type":"signal","from":"one-too-many","payload":{"kind":"answer"}})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(sessionCount(), maxSessions) << "no session made";
  EXPECT_EQ(ticketCount(), ticketsBefore) << "no relay credentials fetched for a refused viewer";
  EXPECT_EQ(capture->linesWith("one-too-many"),
            (std::vector<std::string>{"host: client one-too-many joined",
                                      "host: 16 viewers already connected; one-too-many not admitted"}));

  // A peer that is already in rejoins: its session is replaced, not refused.
  conn->push(joined("p3"));
  // hasRoomLocked() lets a registered peer through even at 16, since its new session takes the old
  // one's entry and the registry does not grow.
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), maxSessions + 1);
  EXPECT_EQ(session(3)->events(), (std::vector<std::string>{"start", "close"}));
  EXPECT_EQ(session(maxSessions)->events(), std::vector<std::string>{"start"});

  conn->push(R"({"type":"client-left","peerId":"p0"})");
  conn->push(joined("next"));
  ASSERT_TRUE(conn->waitIdle());
  // 18 sessions made: the first 16, the rejoin of p3 and "next". Registered are 16 again, as p0's
  // leave freed a place and the rejoin used none.
  ASSERT_EQ(sessionCount(), maxSessions + 2);
  EXPECT_EQ(session(maxSessions + 1)->events(), std::vector<std::string>{"start"}) << "room again after a leave";
  EXPECT_EQ(capture->linesWith("not admitted").size(), 1u);
}

// Covers the second check for room in admit(). With 15 registered, "late" passes the first check;
// while its session is being made the racer becomes the 16th, so the check at registration finds
// no place left.
TEST_F(HostCap, ASessionThatFindsTheRegistryFullWhenMadeIsClosedUnstarted) {
  // Another admission fills the last place while this peer's session is being made.
  bool raced = false;
  auto conn = connect();
  // Stops one short of the cap: p0 to p14.
  for (std::size_t i = 0; i + 1 < maxSessions; ++i) conn->push(joined(fmt::format("p{}", i)));
  ASSERT_TRUE(conn->waitIdle());
  {
    std::lock_guard lock(mu);
    onCreate = [&] {
      // Making the racer's session runs this hook again; the flag ends the recursion after one
      // round.
      if (std::exchange(raced, true)) return;
      // Runs a whole admission inside the other one, on the same thread. That works because
      // admit() does not hold the host lock while it calls the factory; if it did, this would
      // deadlock.
      host->startSession("racer", "");
    };
  }
  conn->push(joined("late"));
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), maxSessions + 1);
  // The hook runs before the outer session is recorded, so the racer has index 15 and "late" index
  // 16.
  EXPECT_EQ(session(maxSessions - 1)->events(), std::vector<std::string>{"start"}) << "the racer got the place";
  EXPECT_EQ(session(maxSessions)->events(), std::vector<std::string>{"close"}) << "late: closed, never started";
  EXPECT_EQ(capture->linesWith("not admitted"),
            std::vector<std::string>{"host: 16 viewers already connected; late not admitted"});
  EXPECT_TRUE(host->viewing());
}

// ---- stopping ----------------------------------------------------------------------------------

using HostStop = HostTest;

TEST_F(HostStop, WhileConnectedEndsTheReadAndClosesEverySession) {
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  conn->push(R"({"type":"client-joined","peerId":"p2"})");
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_TRUE(host->viewing());

  stopAndJoin();
  EXPECT_TRUE(conn->closed());
  EXPECT_FALSE(host->connected());
  EXPECT_FALSE(host->viewing());
  EXPECT_EQ(session(0)->events(), (std::vector<std::string>{"start", "close"}));
  EXPECT_EQ(session(1)->events(), (std::vector<std::string>{"start", "close"}));
  EXPECT_EQ(dialCount(), 1) << "no reconnect after stop";
  EXPECT_TRUE(capture->linesWith("retry in").empty()) << "no retry announced that will not be made";
  // The loop did not begin a back-off wait either.
  EXPECT_TRUE(clock->lengths().empty());

  // The first stop() emptied the registry, so the second finds no session to close and the event
  // lists stay at two entries.
  host->stop();  // again: harmless
  EXPECT_EQ(session(0)->events().size(), 2u);
}

TEST_F(HostStop, DuringSessionCreationTheNewSessionIsClosedUnregistered) {
  // Stops the host from within the factory call, on the loop's own task. stop() does not wait for
  // run(), or this would hang. It clears the pending marks and sets the stopped flag, and admit()
  // then closes the finished session instead of registering it.
  onCreate = [this] { host->stop(); };
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  // Comes back only if the loop ends after the stop; there is no connection left to wait on.
  joinRun();
  ASSERT_EQ(sessionCount(), 1u);
  EXPECT_EQ(session(0)->events(), std::vector<std::string>{"close"}) << "closed and never started";
  EXPECT_FALSE(host->viewing());
}

// ---- concurrency --------------------------------------------------------------------------------

using HostConcurrency = HostTest;

TEST_F(HostConcurrency, SessionSendsFromManyThreadsWhileTheLoopReadsAndRoutes) {
  constexpr int peers = 4, perPeer = 250;
  auto conn = connect();
  for (int p = 0; p < peers; ++p) conn->push(fmt::format(R"({{"type":"client-joined","peerId":"p{}"}})", p));
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), static_cast<std::size_t>(peers));

  // Holds the threads back until all exist, so that their work overlaps instead of running one
  // after the other.
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int p = 0; p < peers; ++p)
    senders.emplace_back([&, s = session(p)] {
      while (!go) std::this_thread::yield();
      // One thread per peer, numbering its payloads from 0, gives each peer an order that can be
      // checked. Between peers no order is promised.
      for (int n = 0; n < perPeer; ++n) s->send(json::Value{{"kind", "candidate"}, {"n", n}});
    });
  std::atomic<int> wrongAnswers{0};
  std::thread watcher([&] {
    while (!go) std::this_thread::yield();
    // Both answers must be true throughout: the four sessions stay registered, and the passing
    // peer only adds a fifth for a while.
    for (int i = 0; i < 2000; ++i)
      if (!host->connected() || !host->viewing()) ++wrongAnswers;
  });
  go = true;
  // Meanwhile the loop routes signals and lets a passing peer come and go.
  for (int n = 0; n < perPeer; ++n) {
    // Signals go round the peers: p0 gets 0, 4, 8 and so on, p1 gets 1, 5, 9.
    conn->push(fmt::format(R"({{"type":"signal","from":"p{}","payload":{{"n":{}}}}})", n % peers, n));
    // Ten times in 250 rounds. These sessions are made after the first four, so session(0) to
    // session(3) still mean p0 to p3.
    if (n % 25 == 0) {
      conn->push(R"({"type":"client-joined","peerId":"passing"})");
      conn->push(R"({"type":"signal","from":"passing","payload":{}})");
      conn->push(R"({"type":"client-left","peerId":"passing"})");
    }
  }
  for (auto& t : senders) t.join();
  watcher.join();
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(wrongAnswers, 0) << "connected() and viewing() while the loop works";

  // The link lock, held across each write, is what keeps the frames of four senders apart.
  EXPECT_FALSE(conn->overlapped()) << "two frames were written at once";
  const auto frames = conn->frames();
  std::map<std::string, std::vector<int>> byPeer;
  // Frame 0 is the greeting, which is no signal envelope.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    ASSERT_TRUE(frames[i].ends_with('\n'));
    auto frame = json::parse(std::string_view(frames[i]).substr(0, frames[i].size() - 1));
    ASSERT_TRUE(frame) << frames[i];
    ASSERT_EQ((*frame)["type"], "signal");
    byPeer[(*frame)["to"].get<std::string>()].push_back((*frame)["payload"]["n"].get<int>());
  }
  std::vector<int> each(perPeer);
  for (int n = 0; n < perPeer; ++n) each[n] = n;
  // Just the four senders appear; the passing peer's sessions send nothing.
  ASSERT_EQ(byPeer.size(), static_cast<std::size_t>(peers));
  for (auto& [peer, ns] : byPeer) EXPECT_EQ(ns, each) << peer << ": every frame, in its sender's order";
  for (int p = 0; p < peers; ++p) {
    std::vector<int> routed;
    for (auto& payload : session(p)->signals()) routed.push_back(payload["n"].get<int>());
    std::vector<int> expected;
    // The numbers n with n % peers == p, in the order they were pushed; for p1 that is 1, 5, up to
    // 249.
    for (int n = p; n < perPeer; n += peers) expected.push_back(n);
    EXPECT_EQ(routed, expected) << "p" << p;
  }

  // Sends that race stop() are either written or dropped, never a fault.
  std::vector<std::thread> late;
  // Each thread keeps its own reference to the session, so the object outlives its removal from
  // the registry by stop().
  for (int p = 0; p < peers; ++p)
    late.emplace_back([s = session(p)] {
      for (int n = 0; n < 200; ++n) s->send(json::Value{{"n", n}});
    });
  stopAndJoin();
  for (auto& t : late) t.join();
  // Sends after the close must not add events or start the session again.
  for (int p = 0; p < peers; ++p) EXPECT_EQ(session(p)->events().back(), "close");
  EXPECT_FALSE(host->viewing());
}

}  // namespace
}  // namespace qva

/*
 * Drives the WebSocket client over TLS against a TestServer whose paths each play one kind of
 * peer, such as an echo, a server that never reads or one that refuses the upgrade. The fixture
 * starts a server for each test, and its dial() opens a connection that is expected to succeed.
 * Reads have no deadline, so readWithin() adds one by closing the connection from a second thread.
 * Tests of blocked calls run the call through std::async and then end it from the test's own
 * thread or by the write timeout.
 */
#include "net/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/testsupport/testserver.h"

namespace qva::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TestServer;

// Sent as a bearer token, so that failing handshakes can be searched for it in their error
// messages.
constexpr char kWsSecret[] = "ws-s3cret-0123456789";

// A read that is still blocked after `limit` is ended with close(), so that a fault fails the
// test instead of hanging it.
Result<std::string> readWithin(WebSocketConnection& ws, std::size_t maxBytes, std::chrono::milliseconds limit = 20s) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    // wait_for answers with the value of done, so neither a spurious wakeup nor a read that
    // finished before this wait began closes the connection.
    if (!cv.wait_for(lock, limit, [&] { return done; })) ws.close();
  });
  auto result = ws.readText(maxBytes);
  {
    // Setting done under the lock keeps the notification from falling between the watchdog's check
    // and its sleep; it would then sleep out the whole limit.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  // The watchdog uses mu, cv and done by reference, so it has to end before they go out of scope.
  watchdog.join();
  return result;
}

// A missing key reads as an empty string, so other kinds of events simply do not match.
bool isWsEnd(const nlohmann::json& e, std::string_view path) {
  return e.value("event", "") == "ws-end" && e.value("path", "") == path;
}

class NetWebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestServer::start();
    // A fatal failure in SetUp keeps the test body from running, so tests can use server without a
    // null check.
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
  }

  // A failed dial is recorded and answered with null, since ASSERT macros cannot be used in a
  // function that returns a value. Callers therefore assert the pointer before they use it.
  std::unique_ptr<WebSocket> dial(std::string_view path, const Headers& headers = {}) {
    auto ws = WebSocket::dial(server->url("wss", "tls", path), headers, 20s);
    EXPECT_TRUE(ws) << ws.error().message();
    return ws ? std::move(*ws) : nullptr;
  }

  // Belongs to the fixture and so outlives the connections, which are locals of the test bodies.
  std::unique_ptr<TestServer> server;
};

TEST_F(NetWebSocket, HandshakeCarriesHeadersAndTextGoesBothWays) {
  auto ws = dial("/ws/echo", {{"Authorization", std::string("Bearer ") + kWsSecret}, {"X-Case", "echo"}});
  ASSERT_TRUE(ws);
  // The echo path first sends a JSON hello with the path and headers it received; it has to be
  // read before the echoes.
  auto hello = readWithin(*ws, 1 << 20);
  ASSERT_TRUE(hello) << hello.error().message();
  // With exceptions turned off, bad JSON gives a discarded value that the next assertion can
  // report.
  auto seen = nlohmann::json::parse(*hello, nullptr, false);
  ASSERT_FALSE(seen.is_discarded()) << *hello;
  EXPECT_EQ(seen["path"], "/ws/echo");
  // Header values arrive as a list, so comparing the whole array also shows that the header was
  // sent once.
  EXPECT_EQ(seen["headers"]["Authorization"], nlohmann::json::array({std::string("Bearer ") + kWsSecret}));
  EXPECT_EQ(seen["headers"]["X-Case"], nlohmann::json::array({"echo"}));

  // Covers an empty message, a single byte, multi-byte UTF-8, 70000 bytes (past the 65535 that a
  // 16-bit frame length can hold) and 1 MiB.
  const std::string messages[] = {
      "", "x", "\xc3\xa9t\xc3\xa9 \xe2\x98\x83", std::string(70000, 'm'), std::string(1 << 20, 'z'),
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(message.size());
    auto sent = ws->writeText(message);
    ASSERT_TRUE(sent) << sent.error().message();
    // 2 MiB is twice the largest message, so the read limit plays no part here.
    auto back = readWithin(*ws, 2 << 20);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, message);
  }
}

TEST_F(NetWebSocket, BinaryMessagesAreSkippedAndTheConnectionStays) {
  auto ws = dial("/ws/binary-first");
  ASSERT_TRUE(ws);
  auto text = readWithin(*ws, 1 << 10);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "after the binary ones");
}

TEST_F(NetWebSocket, AnswersTheServersPingWhileReading) {
  auto ws = dial("/ws/ping");
  ASSERT_TRUE(ws);
  // The server sends a ping and writes a text message only when our pong arrives.
  auto message = readWithin(*ws, 1024);
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(*message, "pong:p-4711");
}

TEST_F(NetWebSocket, CloseEndsAPendingReadAtOnceWithoutACloseFrame) {
  auto ws = dial("/ws/watch");
  ASSERT_TRUE(ws);
  // Set only after readText() returns, so a false value after the pause means that the read has
  // not ended.
  std::atomic<bool> returned{false};
  auto reader = std::async(std::launch::async, [&] {
    auto result = ws->readText(1024);
    returned = true;
    // The time is taken on the reader's thread, which leaves out any delay before the test's
    // thread wakes up.
    return std::make_pair(result, Clock::now());
  });
  // Gives the reader time to enter the read; otherwise close() could come first and the test would
  // show only a read on a closed connection.
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(returned) << "the read should be waiting for a message";
  auto closedAt = Clock::now();
  ws->close();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto [read, returnedAt] = reader.get();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(errClosed())) << read.error().message();
  // Reads have no deadline of their own, so a quick return shows that close() woke this one.
  EXPECT_LT(returnedAt - closedAt, 2s);

  // The server saw the connection end without a close frame (an abnormal closure, 1006).
  auto end = server->takeEvent([](const nlohmann::json& e) { return isWsEnd(e, "/ws/watch"); }, 10s);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["closeFrame"], false) << end->dump();
  EXPECT_EQ((*end)["code"], 1006) << end->dump();

  // Everything after close() says so; closing again is harmless.
  auto write = ws->writeText("late");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().is(errClosed())) << write.error().message();
  auto again = ws->readText(1024);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(errClosed())) << again.error().message();
  ws->close();
}

TEST_F(NetWebSocket, CloseEndsAWriteBlockedOnAFullConnection) {
  auto ws = dial("/ws/deaf");
  ASSERT_TRUE(ws);
  // The server never reads: socket buffers fill within a few messages and a write blocks.
  const std::string chunk(1 << 20, 'b');
  // Counts finished writes; atomic because the test's thread watches it while the writer runs.
  std::atomic<int> written{0};
  auto writer = std::async(std::launch::async, [&] {
    // Bounds the loop at 512 MiB, so a server that did take the data would fail the test and not
    // keep it running.
    for (int i = 0; i < 512; ++i) {
      if (auto sent = ws->writeText(chunk); !sent) return std::make_pair(sent, Clock::now());
      ++written;
    }
    return std::make_pair(Result<void>{}, Clock::now());
  });
  // Wait until the writes stop making progress.
  for (int last = -1; written != last;) {
    // Starting from -1 forces a first round. If written goes from 0 to 3 during the wait, another
    // round follows; if it is still 3 after the next 500 ms, the writer counts as blocked.
    last = written;
    ASSERT_EQ(writer.wait_for(500ms), std::future_status::timeout) << "all writes went through";
  }
  auto closedAt = Clock::now();
  // Has to come well within the 15 seconds a write may take, or the write would fail with
  // errTimeout() and not errClosed().
  ws->close();
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  auto [sent, returnedAt] = writer.get();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(errClosed())) << sent.error().message();
  EXPECT_LT(returnedAt - closedAt, 2s);
}

TEST_F(NetWebSocket, AWriteTheServerNeverTakesTimesOutAndDropsTheConnection) {
  // Set before dialing, because it applies to connections made from then on.
  setWebSocketWriteTimeoutForTesting(300ms);
  // The setting is shared by the whole program. A destructor restores it even when a failed ASSERT
  // leaves the test early, so later tests get their 15 seconds back.
  struct Restore {
    ~Restore() { setWebSocketWriteTimeoutForTesting(0ms); }
  } restore;
  auto ws = dial("/ws/deaf");
  ASSERT_TRUE(ws);
  // A read blocked meanwhile, as the host's always is.
  auto reader = std::async(std::launch::async, [&] { return ws->readText(1024); });
  // The server never reads: socket buffers fill within a few messages and a write stalls.
  const std::string chunk(1 << 20, 'b');
  Result<void> sent;
  // A default Result<void> counts as success, so the loop starts and then stops at the first
  // failed write, keeping its error in sent.
  for (int i = 0; i < 512 && sent; ++i) sent = ws->writeText(chunk);
  ASSERT_FALSE(sent) << "all writes went through";
  EXPECT_TRUE(sent.error().is(errTimeout())) << sent.error().message();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "the read goes on after the connection was dropped";
  auto read = reader.get();
  // The kind of error is left open here: the interface promises only that the blocked read fails.
  ASSERT_FALSE(read);
  // Only the write that stalled reports the timeout; later ones find a closed connection.
  auto again = ws->writeText("after");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(errClosed())) << again.error().message();
}

TEST_F(NetWebSocket, MessageOverTheLimitIsRefusedAndEndsTheConnection) {
  constexpr std::size_t limit = 5000;
  // Tests both sides of the boundary: 5000 bytes are accepted at a limit of 5000, while 5001 and
  // 15000 are refused.
  const struct {
    std::size_t size;
    bool fits;
  } cases[] = {{limit, true}, {limit + 1, false}, {3 * limit, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Each case needs a new connection, since a refused message ends the old one.
    auto ws = dial("/ws/echo");
    ASSERT_TRUE(ws);
    ASSERT_TRUE(readWithin(*ws, 1 << 20));  // the hello
    // Sending has no such limit; the refusal happens when the echo is read back.
    ASSERT_TRUE(ws->writeText(std::string(c.size, 'L')));
    auto back = readWithin(*ws, limit);
    if (c.fits) {
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(back->size(), c.size);
      continue;
    }
    ASSERT_FALSE(back);
    EXPECT_TRUE(back.error().is(errTooLarge())) << back.error().message();
    EXPECT_EQ(back.error().message(), "websocket: read limit exceeded");
    // The connection is over: reads repeat the refusal, writes find it closed.
    auto next = readWithin(*ws, 1 << 20, 5s);
    // The larger limit of 1 MiB would hold the message, yet it does not revive the connection.
    ASSERT_FALSE(next);
    EXPECT_TRUE(next.error().is(errTooLarge())) << next.error().message();
    auto write = ws->writeText("more");
    ASSERT_FALSE(write);
    EXPECT_TRUE(write.error().is(errClosed())) << write.error().message();
  }
}

TEST_F(NetWebSocket, ConcurrentWritersNeverInterleaveWhileAnotherThreadReads) {
  auto ws = dial("/ws/count");
  ASSERT_TRUE(ws);
  constexpr int kWriters = 4, kMessages = 25;
  // The reader waits for the tally while the writers are still busy.
  auto tally = std::async(std::launch::async, [&] { return readWithin(*ws, 1024, 60s); });
  // Each writer touches only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, w] {
      for (int seq = 0; seq < kMessages; ++seq) {
        // Sizes from a few bytes to beyond the 4 KiB write buffer, so messages span several frames.
        std::size_t n = static_cast<std::size_t>((w * 7919 + seq * 104729) % 60000);
        // For w = 1 and seq = 2, n is 217377 % 60000 = 37377 and the letter is 'j', so the message
        // is "1:2:37377:" followed by 37377 times 'j'.
        char letter = static_cast<char>('a' + (w * 7 + seq) % 26);
        // The prefix states writer, sequence and length, so a message mixed with another one no
        // longer matches its own description.
        auto message = std::to_string(w) + ":" + std::to_string(seq) + ":" + std::to_string(n) + ":" +
                       std::string(n, letter);
        if (auto sent = ws->writeText(message); !sent) {
          failures[w] = sent.error().message();
          return;
        }
      }
    });
  }
  // All writers have to finish before "done" is sent, or the tally could be taken with messages
  // still to come.
  for (auto& writer : writers) writer.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[w], "") << "writer " << w;
  ASSERT_TRUE(ws->writeText("done"));
  auto result = tally.get();
  ASSERT_TRUE(result) << result.error().message();
  // Four writers with 25 messages each make the expected text "good=100 bad=0".
  EXPECT_EQ(*result, "good=" + std::to_string(kWriters * kMessages) + " bad=0");
}

TEST_F(NetWebSocket, HandshakeTimesOut) {
  const struct {
    std::string listener;
    std::string path;
    std::string why;
  } cases[] = {
      {"silent", "/ws/echo", "TCP accepted, TLS never answered"},
      {"tls", "/ws/stall", "TLS done, the upgrade never answered"},
  };
  constexpr auto timeout = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto start = Clock::now();
    // Calls WebSocket::dial directly, because the fixture's dial() would record the expected
    // failure as a test failure.
    auto ws = WebSocket::dial(server->url("wss", c.listener, c.path),
                              {{"Authorization", std::string("Bearer ") + kWsSecret}}, timeout);
    auto took = Clock::now() - start;
    ASSERT_FALSE(ws);
    EXPECT_TRUE(ws.error().is(errTimeout())) << ws.error().message();
    EXPECT_EQ(ws.error().message().find(kWsSecret), std::string::npos);
    // The lower bound shows that the dial really waited and did not fail early for another reason;
    // the upper one is loose to allow for slow machines.
    EXPECT_GE(took, timeout);
    EXPECT_LT(took, 10s);
  }
}

TEST_F(NetWebSocket, HandshakesThatFailAreErrors) {
  // The first three fail on the certificate, before any upgrade request; the last completes TLS
  // and is refused with an HTTP status.
  const struct {
    std::string listener;
    std::string path;
    std::string reason;
  } cases[] = {
      {"untrusted", "/ws/echo", "certificate signed by unknown authority"},
      {"wronghost", "/ws/echo", "not localhost"},
      {"expired", "/ws/echo", "expired"},
      {"tls", "/ws/deny", "websocket: bad handshake (HTTP status 401)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener + c.path);
    auto ws = WebSocket::dial(server->url("wss", c.listener, c.path),
                              {{"Authorization", std::string("Bearer ") + kWsSecret}}, 20s);
    ASSERT_FALSE(ws);
    EXPECT_NE(ws.error().message().find(c.reason), std::string::npos) << ws.error().message();
    // A refusal well before the 20 seconds are up must stay distinguishable from a slow handshake.
    EXPECT_FALSE(ws.error().is(errTimeout()));
    EXPECT_EQ(ws.error().message().find(kWsSecret), std::string::npos);
  }
}

TEST_F(NetWebSocket, ServerCloseEndsReadsWithItsCode) {
  auto ws = dial("/ws/bye");
  ASSERT_TRUE(ws);
  auto bye = readWithin(*ws, 1024);
  ASSERT_TRUE(bye) << bye.error().message();
  EXPECT_EQ(*bye, "bye");
  auto next = readWithin(*ws, 1024);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "websocket: close 1000 (normal): done");
  // errClosed() stands for a close() on this side, so an orderly close by the server must not pass
  // for it.
  EXPECT_FALSE(next.error().is(errClosed()));
}

TEST_F(NetWebSocket, DialerAndConnectionInterfacesReachTheSameConnection) {
  auto ws = shimWebSocketDialer().dial(server->url("wss", "tls", "/ws/echo"), {}, 20s);
  ASSERT_TRUE(ws) << ws.error().message();
  // Takes the hello off the connection, so that the next read gets the echo. The first star opens
  // the Result, the second the unique_ptr.
  ASSERT_TRUE(readWithin(**ws, 1 << 20));
  ASSERT_TRUE((*ws)->writeText("through the interface"));
  auto back = readWithin(**ws, 1024);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "through the interface");
}

}  // namespace
}  // namespace qva::net

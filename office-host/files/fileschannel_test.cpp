/*
 * Drives a FilesChannel with fake transfer services, a fake signed-in user and real temporary
 * folders, then checks what comes out. A message goes in through onMessage. Replies collect in
 * Outbox, and calls to the receiver and sender collect in Calls with their thread. Browse commands
 * are answered later on task threads, so the tests wait for a number of replies, while transfer
 * messages have been handled by the time onMessage returns. The last test leaves the handler out
 * and checks bindChannel on a fake data channel.
 */
#include "files/fileschannel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/logger.h"
#include "base/stopwait.h"
#include "files/paths.h"
#include "files/testfakes.h"
#include "net/testsupport/fakedatachannel.h"
#include "testing/fakeclock.h"
#include "testing/logcapture.h"
#include "testing/tempdir.h"

namespace qva::files {
namespace {

using testing::DenyingFileSystem;
using testing::FakeUserSystem;
using namespace std::chrono_literals;

// Everything the channel's services send, as text.
class Outbox {
 public:
  // The functions hold this Outbox by pointer, so it must outlive the channel that sends through
  // it. Binary sends succeed and nothing is ever queued.
  FilesSend send() {
    return {.sendJSON = [this](const json::Value& v) { push(json::dump(v)); },
            .sendBin = [](std::string_view) -> Result<void> { return {}; },
            .buffered = []() -> std::uint64_t { return 0; }};
  }
  void push(std::string text) {
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
    cv_.notify_all();
  }
  // Waits (boundedly) for n messages.
  std::vector<std::string> waitFor(std::size_t n) {
    // The count runs from the last clear(), not from the last call: after one reply has been read,
    // the next is awaited with n = 2. On a timeout the shorter list comes back, so callers check
    // the size before they index it.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return texts_.size() >= n; });
    return texts_;
  }
  std::vector<json::Value> values(std::size_t n) {
    std::vector<json::Value> out;
    for (auto& t : waitFor(n)) out.push_back(*json::parse(t));
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return texts_.size();
  }
  void clear() {
    std::lock_guard lock(mu_);
    texts_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

// What the handler hands the transfer services, with the thread it came on.
struct Calls {
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<std::thread::id> threads;
  void add(std::string what) {
    // Text and thread id are added under one lock, so entry i of both lists belongs to the same
    // call.
    std::lock_guard lock(mu);
    log.push_back(std::move(what));
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return log;
  }
  bool waitFor(const std::string& what) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return std::find(log.begin(), log.end(), what) != log.end(); });
  }
  std::condition_variable cv;
};

class FakeReceiver final : public FileReceiver {
 public:
  explicit FakeReceiver(Calls& calls) : calls_(calls) {}
  void onJSON(std::string_view text) override { calls_.add("receiver json " + std::string(text)); }
  void onBinary(std::string_view bytes) override { calls_.add("receiver binary " + std::string(bytes)); }
  void close() override { calls_.add("receiver close"); }

 private:
  Calls& calls_;
};

class FakeSender final : public FileSender {
 public:
  explicit FakeSender(Calls& calls) : calls_(calls) {}
  void run(std::stop_token stop) override {
    calls_.add("sender run");
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so only a stop request or the 30 s limit ends the wait, and the
    // line logged next tells which it was.
    qva::waitFor(cv, lock, stop, 30s, [] { return false; });
    calls_.add(stop.stop_requested() ? "sender run ended" : "sender run timed out");
  }
  Result<void> sendPath(const std::string& path) override {
    calls_.add("sender get " + path);
    // getFile asks busy() before it calls sendPath, so a busy sender should leave no "sender get"
    // line; the tests compare the size of the log to see that.
    if (isBusy) return fail("another transfer is already running");
    return {};
  }
  void onReply(std::string_view text) override { calls_.add("sender reply " + std::string(text)); }
  void close() override { calls_.add("sender close"); }
  bool busy() override { return isBusy; }
  // Set by the test's thread and read on a browse task's thread, hence atomic.
  std::atomic<bool> isBusy{false};

 private:
  Calls& calls_;
};

// The order of the members matters. The channel comes last because make() uses the ones above it,
// and it is destroyed first, which joins its threads while the fakes, the outbox and the folder
// still exist.
struct ChannelFixture : ::testing::Test {
  FakeUserSystem sys;
  DenyingFileSystem fs;
  SignedInUser user{sys, fs};
  Calls calls;
  Outbox out;
  // The current channel's fake, set by make(). It must stand before channel, or its own
  // initialiser would put it back to null after make() had run. The channel owns the object, so
  // the pointer is good only while that channel lives.
  FakeSender* sender = nullptr;
  // Reached through a lambda at each listing, so a test can replace it after the channel is made.
  // limitBytes is read in the same way.
  std::function<std::vector<FsEntry>()> drives = [] { return std::vector<FsEntry>{{.name = "C:\\", .dir = true}}; };
  qva::testing::TempDir dir;
  std::size_t limitBytes = defaultMaxMessageBytes;
  qva::testing::FakeClock clock;
  std::unique_ptr<FilesChannel> channel = make();

  std::unique_ptr<FilesChannel> make() {
    return std::make_unique<FilesChannel>(
        out.send(),
        FilesChannelDeps{.newReceiver = [this](auto) { return std::make_shared<FakeReceiver>(calls); },
                         .newSender =
                             [this](FilesSend) {
                               auto s = std::make_shared<FakeSender>(calls);
                               sender = s.get();
                               return s;
                             },
                         .user = &user,
                         .drives = [this] { return drives(); },
                         .maxMessageBytes = [this] { return limitBytes; },
                         .clock = &clock});
  }
  // The text need only live for the call: browse commands copy their strings into the task, and
  // other messages are finished before onMessage returns.
  void text(std::string_view t) { channel->onMessage({.binary = false, .data = t}); }
};

TEST_F(ChannelFixture, TransferMessagesReachReceiverThenSenderOnTheFileWorkThread) {
  text(R"({"t":"offer","id":"1","name":"a.txt","size":3})");
  channel->onMessage({.binary = true, .data = "abc"});
  text(R"({"t":"in-accept","id":"o1"})");
  // Not readable into the four strings: a number where a string belongs.
  text(R"({"t":"ls","path":5})");
  text("not json");
  EXPECT_EQ(calls.all(), (std::vector<std::string>{
                             R"(receiver json {"t":"offer","id":"1","name":"a.txt","size":3})",
                             R"(sender reply {"t":"offer","id":"1","name":"a.txt","size":3})",
                             "receiver binary abc",
                             R"(receiver json {"t":"in-accept","id":"o1"})",
                             R"(sender reply {"t":"in-accept","id":"o1"})",
                             R"(receiver json {"t":"ls","path":5})",
                             R"(sender reply {"t":"ls","path":5})",
                             "receiver json not json",
                             "sender reply not json",
                         }));
  // Read without the lock, since the transfer calls have returned and no outbox was opened that
  // could still add an entry.
  for (auto id : calls.threads) EXPECT_NE(id, std::this_thread::get_id());
  channel.reset();  // joins every task: nothing more can come
  EXPECT_EQ(out.count(), 0u);  // the number path got no reply
}

TEST_F(ChannelFixture, ListsDrivesAndFolders) {
  ASSERT_TRUE(fs::makeDirs(dir.file("Sub")));
  ASSERT_TRUE(fs::writeFile(dir.file("x.bin"), "1234"));
  text(R"({"t":"ls","path":""})");
  auto drivesReply = out.values(1);
  ASSERT_EQ(drivesReply.size(), 1u);
  // Compared as one text, so an extra key such as "cut" or "total" would fail too.
  EXPECT_EQ(json::dump(drivesReply[0]),
            R"({"t":"ls-result","path":"","up":"","entries":[{"name":"C:\\","dir":true,"size":0,"mod":""}]})");

  text(json::dump(json::Value{{"t", "ls"}, {"path", dir.file("Sub")}}));
  // Each reply is awaited before the next request goes out. Listings run on several tasks, and
  // without the wait sub[1] could be the answer to another request.
  auto sub = out.values(2);
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub[1]["path"], dir.file("Sub"));
  EXPECT_EQ(sub[1]["up"], dir.path());
  EXPECT_TRUE(sub[1]["entries"].is_array());  // never null
  EXPECT_TRUE(sub[1]["entries"].empty());

  // The separator at the end shows that an error carries the path as the viewer sent it, not the
  // cleaned one.
  const std::string missing = dir.file("gone") + fs::separator;
  text(json::dump(json::Value{{"t", "ls"}, {"path", missing}}));
  auto errs = out.values(3);
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(json::dump(errs[2]), json::dump(json::Value{{"t", "fs-error"},
                                                        {"message", "That folder no longer exists on the office computer."},
                                                        {"path", missing}}));
}

TEST_F(ChannelFixture, NobodySignedIn) {
  sys.nobodySignedIn = true;
  text(R"({"t":"ls","path":""})");
  auto r = out.values(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["message"], "Nobody is signed in at the office computer, so there is nothing to browse.");
  EXPECT_EQ(r[0]["path"], "");
}

TEST_F(ChannelFixture, MakeFolder) {
  ASSERT_TRUE(fs::makeDirs(dir.file("Reports")));
  ASSERT_TRUE(fs::makeDirs(dir.file("Reports (2)")));
  text(R"({"t":"mkdir","id":"m1","path":"  ","name":"Reports"})");
  auto r = out.values(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(json::dump(r[0]), R"({"t":"mkdir-error","id":"m1","message":"Open the office folder it should go in first."})");

  // "Reports" and "Reports (2)" are taken, so the first free name is "Reports (3)", and the reply
  // must name the folder really made.
  text(json::dump(json::Value{{"t", "mkdir"}, {"id", "m2"}, {"path", dir.path()}, {"name", "Reports"}}));
  r = out.values(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(json::dump(r[1]), json::dump(json::Value{{"t", "mkdir-ok"}, {"id", "m2"}, {"path", dir.file("Reports (3)")}}));
  EXPECT_TRUE(fs::exists(dir.file("Reports (3)")));

  // Friendly words are given only when the system code is in the error itself or directly under
  // its "<op> <path>" context, so this also shows that the refusal comes through makeUniqueDir
  // without further wrapping.
  fs.denyCreateIn(dir.path());
  text(json::dump(json::Value{{"t", "mkdir"}, {"id", "m3"}, {"path", dir.path()}, {"name", "New"}}));
  r = out.values(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2]["t"], "mkdir-error");
  EXPECT_EQ(r[2]["message"], std::string(textAccessDenied));
}

TEST_F(ChannelFixture, GetGoesToTheSenderAndReportsItsOwnText) {
  const std::string file = dir.file("a.txt");
  text(json::dump(json::Value{{"t", "get"}, {"path", file}}));
  EXPECT_TRUE(calls.waitFor("sender get " + file));
  channel.reset();  // waits for the task
  EXPECT_EQ(out.count(), 0u);  // a get that started answers nothing here

  channel = make();
  const std::size_t before = calls.all().size();
  sender->isBusy = true;
  // While a file is current every get gets the busy answer, a path that would be refused included:
  // busy is asked first.
  text(json::dump(json::Value{{"t", "get"}, {"path", file}}));
  // The raw string keeps the JSON escapes; the path that arrives is \\server\share\x.txt.
  text(R"({"t":"get","path":"\\\\server\\share\\x.txt"})");
  // Both answers must be in before isBusy is cleared below, or a late task would find the sender
  // free. They are the same text, so their order does not matter.
  auto r = out.values(2);
  ASSERT_EQ(r.size(), 2u);
  for (const auto& reply : r) EXPECT_EQ(json::dump(reply), R"({"t":"fs-error","message":"another transfer is already running"})");
  EXPECT_EQ(calls.all().size(), before);

  // Network and device paths never reach the sender.
  sender->isBusy = false;
  text(R"({"t":"get","path":"\\\\server\\share\\x.txt"})");
  r = out.values(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2]["t"], "fs-error");
  // An fs-error for a get has no path, unlike the one for an ls.
  EXPECT_FALSE(r[2].contains("path"));
  EXPECT_EQ(calls.all().size(), before);
}

// A listing that does not fit one message is cut from the end to the channel's limit, and says so.
// The limit is the channel's own: the default, or a smaller one it was made with.
TEST_F(ChannelFixture, AListingTooLargeForOneMessageIsCutFromTheEndAndSaysSo) {
  // Four digits with leading zeros make byte order the same as number order, so a cut from the end
  // must leave 0000, 0001 and so on without a gap.
  const std::string longPart(100, 'x');
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(fs::writeFile(dir.file(fmt::format("{:04}{}", i, longPart)), ""));
  for (std::size_t limit : {defaultMaxMessageBytes, std::size_t{16384}}) {
    SCOPED_TRACE(limit);
    auto capture = std::make_shared<qva::testing::LogCapture>();
    log::setDestinations({capture});
    limitBytes = limit;
    channel = make();
    text(json::dump(json::Value{{"t", "ls"}, {"path", dir.path()}}));
    auto texts = out.waitFor(1);
    channel.reset();
    // The log destinations are shared by the whole process, so they are put back before the first
    // ASSERT can leave the test. The deleter does nothing because the stderr writer is not the
    // pointer's to free.
    log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})});
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_LE(texts[0].size(), limit);
    auto v = *json::parse(texts[0]);
    const auto& entries = v["entries"];
    // An entry takes about 170 bytes with its 104-character name, so some 380 fit in 65,535 bytes
    // and some 95 in 16,384.
    ASSERT_GT(entries.size(), 50u);
    ASSERT_LT(entries.size(), 1000u);
    EXPECT_EQ(v["cut"], true);
    EXPECT_EQ(v["total"], 1000);
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i]["name"], fmt::format("{:04}{}", i, longPart));
    // One more entry would not have fitted.
    json::Value more = v;
    // The names are equally long and the files empty, so a copy of the last entry is as large as
    // the first one dropped.
    more["entries"].push_back(more["entries"].back());
    EXPECT_GT(json::dump(more).size(), limit);
    EXPECT_EQ(capture->linesWith("cut from 1000 to " + std::to_string(entries.size()) + " entries").size(), 1u);
    // Otherwise the next round's waitFor(1) would return this round's reply at once.
    out.clear();
  }
  // A listing that fits carries neither key.
  ASSERT_TRUE(fs::makeDirs(dir.file("small")));
  channel = make();
  text(json::dump(json::Value{{"t", "ls"}, {"path", dir.file("small")}}));
  auto v = out.values(1);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_FALSE(v[0].contains("cut"));
  EXPECT_FALSE(v[0].contains("total"));
}

TEST_F(ChannelFixture, BrowseCommandsAreBounded) {
  auto capture = std::make_shared<qva::testing::LogCapture>();
  log::setDestinations({capture});
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  drives = [&] {
    std::unique_lock lock(m);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return open; });
    return std::vector<FsEntry>{};
  };
  // 4 + 16 + 3 = 23 requests: four run, sixteen wait and three are refused.
  const std::size_t sent = maxBrowseTasks + maxWaitingBrowse + 3;
  text(R"({"t":"ls","path":""})");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside == 1; }));
  }
  for (std::size_t i = 1; i < sent; ++i) text(R"({"t":"ls","path":""})");
  // Messages refused at once, before any listing finished.
  auto refused = out.values(3);
  ASSERT_EQ(refused.size(), 3u);
  for (auto& r : refused) EXPECT_EQ(r["message"], std::string(textBusy));
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return inside == static_cast<int>(maxBrowseTasks); }));
    // Gives a fifth listing 50 ms to show itself; running out of time is the expected result.
    cv.wait_for(lock, 50ms, [&] { return inside > static_cast<int>(maxBrowseTasks); });
    EXPECT_EQ(inside, static_cast<int>(maxBrowseTasks));  // never more at once
    open = true;
  }
  cv.notify_all();
  // The 20 accepted listings and the 3 refusals. Waiting for them also means that no listing still
  // uses this test's local variables.
  EXPECT_EQ(out.waitFor(sent).size(), sent);
  log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})});
  // Three refusals, one line: the others are held by the brake (the fixture's clock stands still).
  EXPECT_EQ(capture->linesWith("filetransfer: too many browse commands at once; refused ls").size(), 1u);
}

// A viewer repeating a refused request cannot flood the log: one line a second per kind and session,
// then a count of what was held back. Another session's brake is its own.
TEST_F(ChannelFixture, LinesAViewerCanRepeatAreBraked) {
  auto capture = std::make_shared<qva::testing::LogCapture>();
  log::setDestinations({capture});
  const std::string missing = dir.file("gone");
  auto mkdirIn = [&](FilesChannel& c, int i) {
    c.onMessage({.binary = false,
                 .data = json::dump(json::Value{{"t", "mkdir"}, {"id", std::to_string(i)}, {"path", missing}, {"name", "x"}})});
  };
  for (int i = 0; i < 200; ++i) {
    mkdirIn(*channel, i);
    ASSERT_EQ(out.waitFor(i + 1).size(), static_cast<std::size_t>(i + 1));  // every request is still answered
  }
  EXPECT_EQ(capture->linesWith("filetransfer: cannot make a folder").size(), 1u);
  // Of the 200 refusals one was logged and 199 held back. Once the period has passed, the 201st is
  // logged and the held ones appear as a single count.
  clock.advance(LogBrake::defaultPeriod);
  mkdirIn(*channel, 200);
  EXPECT_EQ(out.waitFor(201).size(), 201u);
  channel.reset();
  EXPECT_EQ(capture->linesWith("filetransfer: cannot make a folder").size(), 2u);
  EXPECT_EQ(capture->linesWith("filetransfer: 199 similar line(s) not logged").size(), 1u);

  // The clock has not moved since, so a third line can only come from a brake of the new channel's
  // own.
  auto other = make();
  mkdirIn(*other, 0);
  EXPECT_EQ(out.waitFor(202).size(), 202u);
  other.reset();
  log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})});
  EXPECT_EQ(capture->linesWith("filetransfer: cannot make a folder").size(), 3u);
}

// The end of the session's work may come from the close handler and the connection-state handler at
// the same moment, and again afterwards.
TEST_F(ChannelFixture, TheEndFromTwoThreadsAtOnce) {
  for (int round = 0; round < 100; ++round) {
    channel = make();
    channel->onOpen();
    std::atomic<bool> go{false};
    auto end = [&] {
      while (!go) std::this_thread::yield();
      channel->onSessionEnd();
    };
    std::thread a(end), b(end);
    // Both threads spin until now, so that their calls overlap as closely as possible. Only one
    // can take the outbox thread and join it.
    go = true;
    a.join();
    b.join();
    channel->onClose();
    channel.reset();
  }
}

TEST_F(ChannelFixture, OpenStartsTheOutboxAndTheEndStopsEverything) {
  channel->onOpen();
  channel->onOpen();  // once only
  EXPECT_TRUE(calls.waitFor("sender run"));
  channel->onClose();
  channel->onSessionEnd();
  channel->onSessionEnd();
  // No wait is needed: onSessionEnd joins the outbox thread, so its last line is already there.
  // The closes are only counted as at least one, because onClose and each onSessionEnd close both
  // services again.
  auto all = calls.all();
  EXPECT_EQ(std::count(all.begin(), all.end(), "sender run"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "sender run ended"), 1);
  EXPECT_GE(std::count(all.begin(), all.end(), "receiver close"), 1);
  EXPECT_GE(std::count(all.begin(), all.end(), "sender close"), 1);
  // After the end, transfer messages go nowhere.
  const std::size_t before = all.size();
  text(R"({"t":"offer","id":"1"})");
  EXPECT_EQ(calls.all().size(), before);
}

// Replies have the same 64 KiB brake as `control`, on top of what a transfer queues by itself: a
// viewer that stops reading cannot grow the office side's memory, and a download under way does not
// silence the replies.
TEST(BindChannel, RepliesWaitWhileTheViewerIsNotReading) {
  auto capture = std::make_shared<qva::testing::LogCapture>();
  log::setDestinations({capture});
  // Records its texts and queues as much as the test says.
  auto channel = std::make_shared<net::testing::FakeDataChannel>("files");
  channel->openQuietly();
  qva::testing::FakeClock clock;
  FilesSend send = bindChannel(channel, [] { return std::size_t{100}; }, &clock);
  const json::Value reply{{"t", "fs-error"}, {"message", "x"}};
  struct Case {
    std::size_t queued;
    bool sent;
  };
  // The limit itself still passes and one byte more does not. The reply is 30 bytes long, well
  // under the 100 allowed, so only the queue decides here.
  const Case cases[] = {{0, true}, {sendBrakeBytes + sendChunkBytes, true}, {filesReplyBacklog, true},
                        {filesReplyBacklog + 1, false}, {64u << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued);
    channel->buffered = c.queued;
    channel->clearSent();
    for (int i = 0; i < 3; ++i) send.sendJSON(reply);
    EXPECT_EQ(channel->sentTexts().size(), c.sent ? 3u : 0u);
  }
  // The queue is checked before the size, so it must be empty for the long message to be dropped
  // for its length.
  channel->buffered = 0;
  channel->clearSent();
  send.sendJSON(json::Value{{"t", "fs-error"}, {"message", std::string(200, 'x')}});  // over the limit of 100
  EXPECT_TRUE(channel->sentTexts().empty());
  log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})});
  // Six replies were dropped in the two full cases, but the clock stands still, so one line is
  // logged. The line for the large message has a brake of its own and is not held back by this
  // one.
  EXPECT_EQ(capture->linesWith("filetransfer: the viewer is not reading the files channel; reply dropped").size(), 1u);
  EXPECT_EQ(capture->linesWith("is too large to send; dropped").size(), 1u);
}

}  // namespace
}  // namespace qva::files

#include "files/outbox.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/stopwait.h"
#include "files/receive.h"
#include "testing/fakeclock.h"
#include "testing/logcapture.h"
#include "testing/tempdir.h"

namespace qva::files {
namespace {

using namespace std::chrono_literals;

// What went out on the channel.
class Wire {
 public:
  void json(const json::Value& v) {
    std::lock_guard lock(mu_);
    texts_.push_back(v);
    cv_.notify_all();
  }
  Result<void> bin(std::string_view b) {
    std::lock_guard lock(mu_);
    bytes_ += b;
    ++chunks_;
    maxChunk_ = std::max(maxChunk_, b.size());
    return {};
  }
  // The n-th text message (from 0), waiting for it.
  std::optional<json::Value> text(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return texts_.size() > n; })) return std::nullopt;
    return texts_[n];
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return texts_.size();
  }
  std::string bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  std::size_t maxChunk() {
    std::lock_guard lock(mu_);
    return maxChunk_;
  }
  std::atomic<std::uint64_t> queued{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::Value> texts_;
  std::string bytes_;
  std::size_t chunks_ = 0;
  std::size_t maxChunk_ = 0;
};

// A sender over a temporary outbox with the machine's outbox calls, run by its own task.
struct OutboxFixture {
  qva::testing::TempDir tmp;
  // Moved by hand; how often each length of sleep began tells when the outbox task has finished a
  // scan (it then sleeps 2 s again) or a pump waits for an answer.
  qva::testing::FakeClock clock;
  Wire wire;
  std::shared_ptr<qva::testing::LogCapture> logs = std::make_shared<qva::testing::LogCapture>();
  std::string outbox;
  std::shared_ptr<FileSender> tx;
  std::jthread task;

  OutboxFixture() {
    log::setPrefix(std::string(log::programPrefix));
    log::setDestinations({logs});
    outbox = tmp.file("Print to my computer");
    SenderDeps deps;
    deps.send.sendJSON = [this](const json::Value& v) { wire.json(v); };
    deps.send.sendBin = [this](std::string_view b) { return wire.bin(b); };
    deps.send.buffered = [this] { return wire.queued.load(); };
    deps.outboxDir = [this]() -> Result<std::string> { return outbox; };
    deps.asUser = [](const std::function<Result<void>()>& work) { return work(); };
    deps.statAsUser = [](const std::string& p) -> Result<std::int64_t> { return fs::fileSize(p); };
    deps.fs = &outboxFileSystem();
    deps.clock = &clock;
    tx = makeFileSender(std::move(deps));
    task = std::jthread([this](std::stop_token stop) { tx->run(stop); });
    EXPECT_TRUE(clock.waitBegan(outboxScanEvery, 1));
  }
  ~OutboxFixture() {
    if (tx) tx->close();
    task = {};
    tx.reset();
    log::setDestinations({});
  }

  // Moves the clock on by at least one scan period: the outbox task scans once and is asleep again
  // when this returns.
  void settle(std::chrono::nanoseconds d) {
    const int before = clock.began(outboxScanEvery);
    clock.advance(d);
    EXPECT_TRUE(clock.waitBegan(outboxScanEvery, before + 1));
  }
  void scan() { settle(outboxScanEvery); }
  std::string put(std::string_view name, std::string_view data) {
    std::string p = fs::join(outbox, name);
    EXPECT_TRUE(fs::writeFile(p, data));
    return p;
  }
  // The pump of an ended transfer lets go of it on its own thread.
  void waitIdle() {
    for (int i = 0; i < 2000 && tx->busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(tx->busy());
  }
  // Scans until the n-th text message has gone out: the scan that a long wait's advance brought may
  // already have made the offer, or come before the pump let go of the old one.
  bool sentBy(std::size_t n) {
    for (int i = 0; i < 200; ++i) {
      if (wire.count() > n) return true;
      if (!tx->busy()) scan();
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void reply(std::string_view t, const json::Value& id) {
    tx->onReply(json::dump(json::Value{{"t", std::string(t)}, {"id", id}}));
  }
};

std::string kind(const std::optional<json::Value>& v) { return v ? v->value("t", std::string("?")) : "<none>"; }

TEST(Outbox, OfferedTwoToFourSecondsAfterItsSizeSettles) {
  OutboxFixture f;
  f.scan();  // 2 s: the outbox is made
  f.put("scan.pdf", "12");
  f.scan();  // 4 s: first seen
  fs::AppendFile::open(fs::join(f.outbox, "scan.pdf"))->write("345");
  f.scan();  // 6 s: it grew; its stability starts again
  EXPECT_EQ(f.wire.count(), 0u);
  f.scan();  // 8 s: unchanged since 6 s, 2 s >= 1.5 s
  auto offer = f.wire.text(0);
  ASSERT_TRUE(offer);
  EXPECT_EQ(kind(offer), "in-offer");
  EXPECT_EQ((*offer)["name"], "scan.pdf");
  EXPECT_EQ((*offer)["size"], 5);
}

TEST(Outbox, SkippedNamesAndEmptyFiles) {
  OutboxFixture f;
  f.scan();
  for (auto n : {"notes.part", "data.tmp", "empty.txt"}) f.put(n, n == std::string("empty.txt") ? "" : "x");
  ASSERT_TRUE(fs::makeDirs(fs::join(f.outbox, "folder")));
#ifndef _WIN32
  ASSERT_EQ(::symlink("/etc/hostname", fs::join(f.outbox, "link.txt").c_str()), 0);
#endif
  f.put("report.PART", "y");  // another stem: Windows names are case-blind
  f.scan();
  f.scan();
  auto offer = f.wire.text(0);
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["name"], "report.PART");
  f.reply("in-decline", (*offer)["id"]);
  f.waitIdle();
  f.scan();  // offered again with a new, later id
  auto again = f.wire.text(1);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["name"], "report.PART");
  EXPECT_GT(std::stoll((*again)["id"].get<std::string>().substr(1)), std::stoll((*offer)["id"].get<std::string>().substr(1)));
  f.reply("in-decline", (*again)["id"]);
  f.waitIdle();
  // Content in the empty file: offered like any new file, after the declined one in name order.
  fs::AppendFile::open(fs::join(f.outbox, "empty.txt"))->write("now");
  f.put("report.PART", "yy");  // changed: its stability starts again too
  f.scan();
  f.scan();
  auto third = f.wire.text(2);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["name"], "empty.txt");
}

TEST(Outbox, SentInChunksConfirmedAndRemoved) {
  OutboxFixture f;
  f.scan();
  std::string data(3 * sendChunkBytes + 100, 'z');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const std::string path = f.put("a.bin", data);
  f.put("b.bin", "second");
  f.scan();
  f.scan();
  auto offer = f.wire.text(0);
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["name"], "a.bin");  // byte order of names
  f.reply("in-accept", (*offer)["id"]);
  auto done = f.wire.text(1);
  EXPECT_EQ(kind(done), "in-done");
  EXPECT_EQ(f.wire.bytes(), data);
  EXPECT_EQ(f.wire.maxChunk(), sendChunkBytes);
  EXPECT_TRUE(fs::exists(path));  // not before the receipt
  f.reply("in-received", (*offer)["id"]);
  EXPECT_TRUE(f.logs->waitFor("filetransfer: sent \"a.bin\" to the user (49252 bytes) and cleared it"));
  EXPECT_FALSE(fs::exists(path));
  f.waitIdle();
  f.scan();
  auto next = f.wire.text(2);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["name"], "b.bin");
}

TEST(Outbox, TheBrakeHoldsChunksWhileTheChannelIsFull) {
  OutboxFixture f;
  f.scan();
  f.put("a.bin", std::string(sendChunkBytes * 2, 'q'));
  f.wire.queued = sendBrakeBytes + 1;
  f.scan();
  f.scan();
  auto offer = f.wire.text(0);
  ASSERT_TRUE(offer);
  f.reply("in-accept", (*offer)["id"]);
  ASSERT_TRUE(f.clock.waitBegan(sendBrakePoll, 1));
  EXPECT_EQ(f.wire.bytes().size(), 0u);
  f.wire.queued = sendBrakeBytes;  // at the brake, not above: go on
  f.clock.advance(sendBrakePoll);
  EXPECT_EQ(kind(f.wire.text(1)), "in-done");
  EXPECT_EQ(f.wire.bytes().size(), sendChunkBytes * 2);
}

TEST(Outbox, CancelStopsTheDataAndKeepsTheFileUntilItChanges) {
  OutboxFixture f;
  f.scan();
  const std::string path = f.put("a.bin", std::string(sendChunkBytes * 2, 'q'));
  f.wire.queued = sendBrakeBytes + 1;  // held at the brake, mid-transfer
  f.scan();
  f.scan();
  auto offer = f.wire.text(0);
  ASSERT_TRUE(offer);
  f.reply("in-accept", (*offer)["id"]);
  ASSERT_TRUE(f.clock.waitBegan(sendBrakePoll, 1));
  f.reply("in-cancel", (*offer)["id"]);
  auto cancelled = f.wire.text(1);
  EXPECT_EQ(kind(cancelled), "in-cancelled");
  EXPECT_EQ((*cancelled)["id"], (*offer)["id"]);
  f.wire.queued = 0;
  f.clock.advance(sendBrakePoll);
  EXPECT_TRUE(f.logs->waitFor("filetransfer: the user cancelled \"a.bin\""));
  for (int i = 0; i < 3; ++i) f.scan();
  EXPECT_EQ(f.wire.count(), 2u);  // no in-done, no new offer
  EXPECT_EQ(f.wire.bytes().size(), 0u);
  EXPECT_TRUE(fs::exists(path));
  fs::AppendFile::open(path)->write("more");
  f.scan();
  f.scan();
  EXPECT_EQ(kind(f.wire.text(2)), "in-offer");
}

TEST(Outbox, OfferedAgainWithoutAnswerOrReceipt) {
  OutboxFixture f;
  f.scan();
  const std::string path = f.put("a.bin", "payload");
  f.scan();
  f.scan();
  auto offer = f.wire.text(0);
  ASSERT_TRUE(offer);
  f.reply("in-accept", "stale");  // ignored
  ASSERT_TRUE(f.clock.waitBegan(offerAnswerWait, 1));
  f.settle(offerAnswerWait);
  EXPECT_TRUE(f.logs->waitFor("filetransfer: the portal never answered the offer of \"a.bin\""));
  ASSERT_TRUE(f.sentBy(1));
  auto again = f.wire.text(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(kind(again), "in-offer");
  f.reply("in-accept", (*again)["id"]);
  EXPECT_EQ(kind(f.wire.text(2)), "in-done");
  ASSERT_TRUE(f.clock.waitBegan(receiptWait, 1));
  f.settle(receiptWait);
  EXPECT_TRUE(f.logs->waitFor("filetransfer: \"a.bin\" was sent but never confirmed — leaving it in the outbox"));
  EXPECT_TRUE(fs::exists(path));
  const int scansBefore = f.clock.began(outboxScanEvery);
  ASSERT_TRUE(f.sentBy(3));
  EXPECT_EQ(kind(f.wire.text(3)), "in-offer");
  EXPECT_LE(f.clock.began(outboxScanEvery) - scansBefore, 1);  // its stability record is kept: the next scan
}

TEST(Outbox, AFileThatShrinksOrGrowsWhileSending) {
  for (bool grows : {false, true}) {
    SCOPED_TRACE(grows ? "grows" : "shrinks");
    OutboxFixture f;
    f.scan();
    const std::string path = f.put("a.bin", std::string(sendChunkBytes + 10, 'a'));
    f.scan();
    f.scan();
    auto offer = f.wire.text(0);
    ASSERT_TRUE(offer);
    if (grows)
      fs::AppendFile::open(path)->write(std::string(sendChunkBytes, 'b'));
    else
      std::filesystem::resize_file(std::filesystem::u8path(path), 100);
    f.reply("in-accept", (*offer)["id"]);
    EXPECT_EQ(kind(f.wire.text(1)), "in-done");
    EXPECT_EQ(f.wire.bytes(), grows ? std::string(sendChunkBytes + 10, 'a') : std::string(100, 'a'));
  }
}

TEST(Outbox, GetByPath) {
  OutboxFixture f;
  qva::testing::TempDir elsewhere;
  const std::string path = elsewhere.file("report.pdf");
  ASSERT_TRUE(fs::writeFile(path, "pdf"));
  ASSERT_TRUE(f.tx->sendPath(path));
  auto second = f.tx->sendPath(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another transfer is already running");
  auto offer = f.wire.text(0);
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["name"], "report.pdf");
  f.reply("in-accept", (*offer)["id"]);
  EXPECT_EQ(kind(f.wire.text(1)), "in-done");
  EXPECT_TRUE(f.logs->waitFor("filetransfer: sent \"report.pdf\" to the user (3 bytes)"));
  f.reply("in-received", (*offer)["id"]);
  EXPECT_TRUE(fs::exists(path));  // a fetched file is never removed
  auto missing = f.tx->sendPath(elsewhere.file("gone.pdf"));  // the size lookup's error is the answer
  ASSERT_FALSE(missing);
}

// Before the receipt, the outbox is swapped for a link to a folder holding a file of the same name, or
// the file itself is replaced: nothing is removed, inside or outside the outbox.
TEST(Outbox, RemovalDeletesNothingButTheSentFile) {
#ifdef _WIN32
  for (bool swapFolder : {false}) {  // the folder swap needs a symbolic link: the Linux build shows it
#else
  for (bool swapFolder : {true, false}) {
#endif
    SCOPED_TRACE(swapFolder ? "outbox swapped for a link" : "file replaced");
    OutboxFixture f;
    qva::testing::TempDir elsewhere;
    f.scan();
    const std::string path = f.put("a.bin", "payload");
    f.scan();
    f.scan();
    auto offer = f.wire.text(0);
    ASSERT_TRUE(offer);
    f.reply("in-accept", (*offer)["id"]);
    EXPECT_EQ(kind(f.wire.text(1)), "in-done");
    const std::string sentinel = elsewhere.file("a.bin");
    ASSERT_TRUE(fs::writeFile(sentinel, "keep me"));
    if (swapFolder) {
#ifndef _WIN32
      ASSERT_EQ(::rename(f.outbox.c_str(), (f.outbox + ".moved").c_str()), 0);
      ASSERT_EQ(::symlink(elsewhere.path().c_str(), f.outbox.c_str()), 0);
#endif
    } else {
      ASSERT_TRUE(fs::renameFile(path, path + ".moved"));
      ASSERT_TRUE(fs::writeFile(path, "a new file"));
    }
    f.reply("in-received", (*offer)["id"]);
    EXPECT_TRUE(f.logs->waitForPart("filetransfer: sent \"a.bin\" but could not remove it: "));
    EXPECT_EQ(fs::readFile(sentinel).value_or(""), "keep me");
    if (swapFolder) {
      EXPECT_TRUE(fs::exists(fs::join(f.outbox + ".moved", "a.bin")));
    } else {
      EXPECT_EQ(fs::readFile(path).value_or(""), "a new file");
      EXPECT_TRUE(fs::exists(path + ".moved"));
    }
  }
}

TEST(Outbox, CloseEndsEveryWait) {
  OutboxFixture f;
  f.scan();
  f.put("a.bin", "x");
  f.scan();
  f.scan();
  ASSERT_TRUE(f.wire.text(0));
  ASSERT_TRUE(f.clock.waitBegan(offerAnswerWait, 1));
  f.tx->close();
  f.tx->close();
  f.task = {};  // the outbox task ends without the clock moving
  f.waitIdle();  // the pump ended its wait for an answer
  EXPECT_TRUE(f.tx->sendPath(fs::join(f.outbox, "a.bin")));
  f.tx.reset();
  EXPECT_EQ(f.wire.count(), 1u);  // a stopped sender offers nothing more
}

TEST(OfferIds, StrictlyIncreasingEvenWithinOneClockTick) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back(nextOfferId());
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_EQ(ids[i][0], 'o');
    ASSERT_GT(std::stoll(ids[i].substr(1)), std::stoll(ids[i - 1].substr(1)));
  }
}

}  // namespace
}  // namespace qva::files

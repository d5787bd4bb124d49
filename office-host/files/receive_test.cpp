/*
 * Drives a file receiver with offer, cancel and data messages as a viewer would send them, and
 * checks the replies, the files left on disk and the log lines. ReceiveFixture builds the receiver
 * over a temporary folder: text goes in through onJSON, bytes through onBinary, and the answers
 * collect in `sent` until take() empties it. RecordingParts wraps the real .part files to show the
 * order of calls on them. RecordingSink stands in for the desktop, so NoticeBoard can be tested on
 * a fake clock. Log destinations are shared by the whole program, so a test that captures them
 * clears them again at its end.
 */
#include "files/receive.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/logger.h"
#include "desktop/consoleuser.h"
#include "files/browse.h"
#include "files/paths.h"
#include "files/testfakes.h"
#include "testing/fakeclock.h"
#include "testing/logcapture.h"
#include "testing/tempdir.h"

namespace qva::files {
namespace {

using namespace std::chrono_literals;

// Locked because a NoticeBoard can deliver a held notice from its own thread while the test is
// reading the list.
class RecordingSink final : public NoticeSink {
 public:
  void show(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mu_);
    shown_.push_back(std::string(title) + " | " + std::string(body));
  }
  // Returns a copy made under the lock, so a caller can compare or count it while later notices
  // are still being added.
  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> shown_;
};

// A file that cannot be read gives "<missing>", which keeps it apart from an empty file: comparing
// with "" therefore also proves that the file exists.
std::string slurp(const std::string& path) { return fs::readFile(path).value_or("<missing>"); }

// A receiver over a temporary Desktop (or `desktop`, shared with another receiver), the machine's .part
// files (or `parts`) and a fake clock. Names are looked up through `fs`; `asUser` counts as the user.
struct ReceiveFixture {
  // Must stay declared before `desktop`: members are initialised in declaration order, and the
  // constructor takes the default desktop from own.path().
  qva::testing::TempDir own;
  std::string desktop;
  qva::testing::FakeClock clock;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Has no lock. The tests read it as soon as onJSON or onBinary returns, so they rely on the
  // replies being sent before those calls return.
  std::vector<json::Value> sent;
  // Left empty, the free space is unknown. That does not refuse a transfer: most tests here leave
  // it empty and still get their accept.
  std::optional<std::int64_t> free;
  std::optional<Error> destinationError;
  std::optional<Error> writableError;
  std::shared_ptr<FileReceiver> rx;
  testing::DenyingFileSystem fs;
  // A count and not a flag, so that the end of an inner asUser call does not make the rest of an
  // outer one look like the agent's own work.
  std::atomic<int> asUserDepth{0};
  std::atomic<int> statsAsAgent{0};  // names looked up outside asUser

  // The lambdas capture `this` and read the members when they are called. A test can therefore set
  // `free` or one of the errors after construction, as OfferTable does, but the fixture must not
  // be copied or moved.
  explicit ReceiveFixture(std::chrono::nanoseconds quiet = NoticeBoard::defaultQuiet, std::string sharedDesktop = {},
                          PartFileSystem* parts = nullptr)
      : desktop(sharedDesktop.empty() ? own.path() : std::move(sharedDesktop)) {
    fs.onStat = [this](const std::string&) {
      if (asUserDepth == 0) ++statsAsAgent;
    };
    ReceiverDeps deps;
    deps.sendJSON = [this](const json::Value& v) { sent.push_back(v); };
    // Runs the work at once on the calling thread and hands back its result unchanged. Only the
    // depth counter changes, which is how onStat can tell a lookup made as the user from one made
    // as the agent.
    deps.asUser = [this](const std::function<Result<void>()>& work) {
      ++asUserDepth;
      auto r = work();
      --asUserDepth;
      return r;
    };
    deps.destination = [this]() -> Result<std::string> {
      if (destinationError) return fail(*destinationError);
      return desktop;
    };
    // The path is ignored: each folder counts as writable unless writableError is set.
    deps.writableDir = [this](const std::string&) -> Result<void> {
      if (writableError) return fail(*writableError);
      return {};
    };
    deps.diskFree = [this](const std::string&) { return free; };
    deps.friendlyError = [](const Error& e) { return friendlyFSError(e); };
    deps.parts = parts ? parts : &partFileSystem();
    deps.fs = &fs;
    deps.notices = sink;
    deps.clock = &clock;
    deps.noticeQuiet = quiet;
    rx = makeFileReceiver(std::move(deps));
  }

  std::string path(std::string_view name) const { return joinPath(desktop, name); }
  // The messages sent, compact, and forgets them.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    // The tests compare these dumps as text, so the order of the keys and the absence of spaces
    // are part of what they check.
    for (auto& v : sent) out.push_back(json::dump(v));
    sent.clear();
    return out;
  }
};

TEST(Receiver, OfferTable) {
  // 64 bits from the start, because 10 * GiB in the table below does not fit a 32-bit int.
  const auto GiB = std::int64_t{1} << 30;
  const auto MiB = std::int64_t{1} << 20;
  struct Case {
    std::string what;
    std::string offer;
    std::vector<std::string> present;  // files already in the destination
    std::optional<std::int64_t> free;
    // Empty means that the offer gets no answer at all. That holds for an empty id and for a size
    // that is not a plain 64-bit integer, while -1 is an integer and gets an error reply.
    std::vector<std::string> replies;
    std::string savedAs;  // a file that must exist afterwards (empty content), or ""
  };
  // The disk check keeps 1 GiB spare. A file of 629145600 bytes is 600 MiB, so 1624 MiB must be
  // free: 1.5 GiB (1536 MiB) is refused, while 1 GiB + 700 MiB (1724 MiB) is accepted. The last
  // row offers 2^63-1 bytes, where adding the spare to the size in 64 signed bits would overflow;
  // it must still be refused, and the size is told as 2^63 / 2^40 = 8388608 TB.
  const std::vector<Case> cases = {
      {"empty id", R"({"t":"offer","id":"","name":"a.txt","size":1})", {}, {}, {}, ""},
      {"negative size", R"({"t":"offer","id":"1","name":"a.txt","size":-1})", {}, {},
       {R"({"t":"error","id":"1","message":"That file has no size."})"}, ""},
      {"size as a string", R"({"t":"offer","id":"1","name":"a.txt","size":"10"})", {}, {}, {}, ""},
      {"fractional size", R"({"t":"offer","id":"1","name":"a.txt","size":1.5})", {}, {}, {}, ""},
      {"exponent size", R"({"t":"offer","id":"1","name":"a.txt","size":1e3})", {}, {}, {}, ""},
      {"2^64-1", R"({"t":"offer","id":"1","name":"a.txt","size":18446744073709551615})", {}, {}, {}, ""},
      {"no size: accept and done", R"({"t":"offer","id":"1","name":"a.txt"})", {}, {},
       {R"({"t":"accept","id":"1","name":"a.txt"})", R"({"t":"done","id":"1","name":"a.txt"})"}, "a.txt"},
      {"path parts dropped", R"({"t":"offer","id":"2","name":"..\\..\\notes.txt","size":0})", {}, {},
       {R"({"t":"accept","id":"2","name":"notes.txt"})", R"({"t":"done","id":"2","name":"notes.txt"})"}, "notes.txt"},
      {"taken name numbered", R"({"t":"offer","id":"3","name":"report.pdf","size":0})", {"report.pdf"}, {},
       {R"({"t":"accept","id":"3","name":"report (2).pdf"})", R"({"t":"done","id":"3","name":"report (2).pdf"})"},
       "report (2).pdf"},
      {"600 MiB, 1.5 GiB free", R"({"t":"offer","id":"4","name":"big.iso","size":629145600})", {}, GiB + GiB / 2,
       {R"({"t":"error","id":"4","message":"The office computer does not have enough free disk space for this file (1.5 GB free; it needs 600 MB, plus 1 GB left spare)."})"},
       ""},
      {"600 MiB, 1.7 GiB free", R"({"t":"offer","id":"5","name":"big.iso","size":629145600})", {}, GiB + 700 * MiB,
       {R"({"t":"accept","id":"5","name":"big.iso"})"}, ""},
      {"more than free", R"({"t":"offer","id":"6","name":"big.iso","size":9223372036854775807})", {}, 10 * GiB,
       {R"({"t":"error","id":"6","message":"The office computer does not have enough free disk space for this file (10 GB free; it needs 8388608 TB, plus 1 GB left spare)."})"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveFixture f;
    f.free = c.free;
    for (const auto& p : c.present) ASSERT_TRUE(fs::writeFile(f.path(p), "old"));
    f.rx->onJSON(c.offer);
    EXPECT_EQ(f.take(), c.replies);
    // An offer of size 0, or without a size, is complete at once, so the file must be there under
    // its final name though onBinary was never called.
    if (!c.savedAs.empty()) {
      EXPECT_EQ(slurp(f.path(c.savedAs)), "");
      EXPECT_FALSE(fs::exists(f.path(c.savedAs) + ".part"));
    }
    // A file that already had the name keeps its content: with report.pdf present, the new one
    // goes to "report (2).pdf".
    for (const auto& p : c.present) EXPECT_EQ(slurp(f.path(p)), "old");
    // The row with 1.7 GiB free is accepted but gets no data, so its transfer is still open here.
    // Closing ends it while the temporary folder still exists.
    f.rx->close();
  }
}

TEST(Receiver, DestinationFailuresTellTheViewer) {
  struct Case {
    std::string what;
    std::optional<Error> destination;
    std::optional<Error> writable;
    std::string offer;
    std::string message;
  };
  // The same cause gives two texts: nobody signed in means no desktop to save to for a plain
  // offer, but nothing to browse when the offer names a folder. The cause is wrapped in both rows,
  // so it has to be recognised beneath the added context. The network folder row sets no error in
  // the fixture, so the refusal comes from the path itself.
  const std::vector<Case> cases = {
      {"nobody signed in", wrap(errNobodySignedIn(), "desktop"), {}, R"({"t":"offer","id":"1","name":"a","size":1})",
       "Nobody is signed in at the office computer, so there is no desktop to save to."},
      {"no desktop", Error("no writable destination for the signed-in user"), {},
       R"({"t":"offer","id":"1","name":"a","size":1})", "The office computer has nowhere to put the file right now."},
      {"chosen folder not writable", {}, Error("that folder cannot be written to"),
       R"({"t":"offer","id":"1","name":"a","size":1,"dir":"@"})", "that folder cannot be written to"},
      {"chosen folder, nobody signed in", {}, wrap(errNobodySignedIn(), "write test"),
       R"({"t":"offer","id":"1","name":"a","size":1,"dir":"@"})",
       "Nobody is signed in at the office computer, so there is nothing to browse."},
      {"network folder", {}, {}, R"({"t":"offer","id":"1","name":"a","size":1,"dir":"\\\\server\\share"})",
       "Access is denied — the office user account cannot open that folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveFixture f;
    f.destinationError = c.destination;
    f.writableError = c.writable;
    std::string offer = c.offer;
    // Replaces the three characters "@", quotes included, with the real folder. Dumping it as JSON
    // puts the quotes back and escapes the backslashes a Windows path contains.
    if (auto at = offer.find("\"@\""); at != std::string::npos) offer.replace(at, 3, json::dump(json::Value(f.desktop)));
    f.rx->onJSON(offer);
    auto sent = f.take();
    // Exactly one message: a refused offer must not be accepted first and fail afterwards.
    ASSERT_EQ(sent.size(), 1u);
    auto v = json::parse(sent[0]).value();
    EXPECT_EQ(v["t"], "error");
    EXPECT_EQ(v["message"], c.message);
  }
}

TEST(Receiver, ReceivesInChunksAndRefusesASecondOffer) {
  ReceiveFixture f;
  // No message marks the end of a file. The receiver counts bytes, so with size 6 the first three
  // leave the transfer open and the next three complete it.
  f.rx->onJSON(R"({"t":"offer","id":"a","name":"data.bin","size":6})");
  f.rx->onBinary("abc");
  f.rx->onJSON(R"({"t":"offer","id":"b","name":"other.bin","size":1})");
  // Until the last byte is in, the data is found only under the .part name. The refused second
  // offer has not disturbed it.
  EXPECT_EQ(slurp(f.path("data.bin.part")), "abc");
  f.rx->onBinary("def");
  EXPECT_EQ(f.take(), (std::vector<std::string>{
                          R"({"t":"accept","id":"a","name":"data.bin"})",
                          R"({"t":"error","id":"b","message":"Another file is still transferring."})",
                          R"({"t":"done","id":"a","name":"data.bin"})",
                      }));
  EXPECT_EQ(slurp(f.path("data.bin")), "abcdef");
  EXPECT_FALSE(fs::exists(f.path("data.bin.part")));
  f.rx->onBinary("stray");  // no file current: ignored
  EXPECT_TRUE(f.take().empty());
}

TEST(Receiver, EveryWayBackToIdleButSavingRemovesThePart) {
  auto capture = std::make_shared<qva::testing::LogCapture>();
  // A plain pointer into `capture`, which stays in scope for the whole test and so keeps it alive.
  qva::testing::LogCapture* logs = capture.get();
  log::setPrefix(std::string(log::programPrefix));
  log::setDestinations({capture});
  struct Case {
    std::string what;
    std::function<void(FileReceiver&)> end;
    std::vector<std::string> replies;
    std::string logLine;
  };
  // Each row ends a transfer that has 2 of its 4 bytes. "toolong" would bring it to 9, and this is
  // the one ending the viewer is told about. The cancel row shows that the id is not compared: a
  // cancel with another id still ends the current transfer.
  const std::vector<Case> cases = {
      {"too much data", [](FileReceiver& r) { r.onBinary("toolong"); },
       {R"({"t":"error","id":"x","message":"The file sent more data than it said it would."})"},
       "filetransfer: aborted \"f.txt\": The file sent more data than it said it would."},
      {"cancel with a stale id", [](FileReceiver& r) { r.onJSON(R"({"t":"cancel","id":"stale"})"); }, {},
       "filetransfer: \"f.txt\" cancelled by the user"},
      {"channel closed", [](FileReceiver& r) { r.close(); }, {}, "filetransfer: session ended with \"f.txt\" unfinished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveFixture f;
    f.rx->onJSON(R"({"t":"offer","id":"x","name":"f.txt","size":4})");
    f.rx->onBinary("ab");
    // Drops the accept, so that the next take() holds only what the ending itself sent.
    f.take();
    c.end(*f.rx);
    EXPECT_EQ(f.take(), c.replies);
    EXPECT_FALSE(fs::exists(f.path("f.txt.part")));
    EXPECT_FALSE(fs::exists(f.path("f.txt")));
    EXPECT_TRUE(logs->waitFor(c.logLine));
    // These two bytes would bring the count to exactly 4, so a receiver that had kept the old
    // transfer would save the file now and fail the checks below.
    f.rx->onBinary("cd");  // after the end: nothing is current
    EXPECT_TRUE(f.take().empty());
    EXPECT_FALSE(fs::exists(f.path("f.txt")));
  }
  // The capture belongs to this test; without the reset, later tests would go on logging into it.
  log::setDestinations({});
}

TEST(Receiver, AFileThatAppearsUnderTheFinalNameIsLeftUntouched) {
  ReceiveFixture f;
  f.rx->onJSON(R"({"t":"offer","id":"x","name":"f.txt","size":4})");
  f.rx->onBinary("ab");
  // The name was free when the offer was accepted and is taken before the last chunk. The name is
  // not chosen again at that point: the save fails, since the rename never replaces a file, and
  // the .part is removed.
  ASSERT_TRUE(fs::writeFile(f.path("f.txt"), "theirs"));
  f.rx->onBinary("cd");
  auto sent = f.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], R"({"t":"error","id":"x","message":"The office computer could not save the file."})");
  EXPECT_EQ(slurp(f.path("f.txt")), "theirs");
  EXPECT_FALSE(fs::exists(f.path("f.txt.part")));
}

// Two viewers send the same name at once: each gets a name of its own and a .part of its own, and
// both files arrive whole, whatever order their chunks come in.
TEST(Receiver, TwoTransfersOfOneNameEachGetTheirOwnFile) {
  // Declared before both fixtures, so the shared folder is removed only after both receivers are
  // gone.
  qva::testing::TempDir desk;
  ReceiveFixture a(NoticeBoard::defaultQuiet, desk.path());
  ReceiveFixture b(NoticeBoard::defaultQuiet, desk.path());
  a.rx->onJSON(R"({"t":"offer","id":"a","name":"same.bin","size":8})");
  // No same.bin exists yet at this point, only the first transfer's same.bin.part. That is enough
  // to make the name count as taken, so this offer gets "same (2).bin".
  b.rx->onJSON(R"({"t":"offer","id":"b","name":"same.bin","size":8})");
  // Four rounds of two bytes give each side its 8, so both finish in the last round. Had the two
  // shared a .part, the letters would be mixed in the files checked below.
  for (int i = 0; i < 4; ++i) {
    a.rx->onBinary("AA");
    b.rx->onBinary("BB");
  }
  EXPECT_EQ(a.take(), (std::vector<std::string>{R"({"t":"accept","id":"a","name":"same.bin"})",
                                                R"({"t":"done","id":"a","name":"same.bin"})"}));
  EXPECT_EQ(b.take(), (std::vector<std::string>{R"({"t":"accept","id":"b","name":"same (2).bin"})",
                                                R"({"t":"done","id":"b","name":"same (2).bin"})"}));
  EXPECT_EQ(slurp(a.path("same.bin")), "AAAAAAAA");
  EXPECT_EQ(slurp(a.path("same (2).bin")), "BBBBBBBB");
  EXPECT_FALSE(fs::exists(a.path("same.bin.part")));
  EXPECT_FALSE(fs::exists(a.path("same (2).bin.part")));
}

// A .part file that the agent did not make (the user's own thesis.docx.part) is never emptied,
// written or removed: the transfer takes the next name, and every way it ends leaves the file as it was.
TEST(Receiver, AUsersPartFileIsNeverTouched) {
  struct Case {
    std::string what;
    std::function<void(FileReceiver&)> end;
    std::string savedAs;  // "" when nothing is saved
  };
  // "done" is exactly the 4 bytes offered, so that row saves the file. The other rows end the
  // transfer early or with too much data, and must remove only the transfer's own .part.
  const std::vector<Case> cases = {
      {"saved", [](FileReceiver& r) { r.onBinary("done"); }, "thesis (2).docx"},
      {"cancelled", [](FileReceiver& r) { r.onJSON(R"({"t":"cancel"})"); }, ""},
      {"channel closed", [](FileReceiver& r) { r.close(); }, ""},
      {"too much data", [](FileReceiver& r) { r.onBinary("more than four"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveFixture f;
    // Written as an ordinary file, so it lacks the mark the agent puts on its own .part files.
    // That mark is what separates it from a leftover that may be taken over.
    ASSERT_TRUE(fs::writeFile(f.path("thesis.docx.part"), "chapter one"));
    f.rx->onJSON(R"({"t":"offer","id":"x","name":"thesis.docx","size":4})");
    auto sent = f.take();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], R"({"t":"accept","id":"x","name":"thesis (2).docx"})");
    c.end(*f.rx);
    EXPECT_EQ(slurp(f.path("thesis.docx.part")), "chapter one");
    // The name thesis.docx was itself free; it was passed over only because its .part name was
    // taken.
    EXPECT_FALSE(fs::exists(f.path("thesis.docx")));
    if (!c.savedAs.empty()) {
      EXPECT_EQ(slurp(f.path(c.savedAs)), "done");
    }
    EXPECT_FALSE(fs::exists(f.path("thesis (2).docx.part")));
  }
}

// Every name the receiver weighs is looked up as the signed-in user, never with the agent's rights.
TEST(Receiver, NamesAreLookedUpAsTheUser) {
  ReceiveFixture f;
  ASSERT_TRUE(fs::writeFile(f.path("report.pdf"), "old"));
  ASSERT_TRUE(fs::writeFile(f.path("report (2).pdf"), "old"));
  std::atomic<int> stats{0};
  // Replaces the handler set by the fixture, so it has to keep counting statsAsAgent as well, or
  // the last check would prove nothing.
  f.fs.onStat = [&](const std::string&) {
    ++stats;
    if (f.asUserDepth == 0) ++f.statsAsAgent;
  };
  f.rx->onJSON(R"({"t":"offer","id":"x","name":"report.pdf","size":0})");
  EXPECT_EQ(f.take(), (std::vector<std::string>{R"({"t":"accept","id":"x","name":"report (3).pdf"})",
                                                R"({"t":"done","id":"x","name":"report (3).pdf"})"}));
  // At least report.pdf, "report (2).pdf" and "report (3).pdf" must be looked up. Without this
  // check, the zero below would also pass if no lookup reached the handler.
  EXPECT_GE(stats.load(), 3);
  EXPECT_EQ(f.statsAsAgent.load(), 0);
}

// A viewer offering and cancelling over and over cannot flood the log: refusals and cancels get one
// line a second, the transfers' own lines a burst, and what was held back is counted.
TEST(Receiver, LinesAViewerCanRepeatAreBraked) {
  auto capture = std::make_shared<qva::testing::LogCapture>();
  log::setPrefix(std::string(log::programPrefix));
  log::setDestinations({capture});
  {
    ReceiveFixture f;
    // The fake clock stands still during the loop, so all 1000 messages fall in the same instant
    // and no brake can let a further line through.
    for (int i = 0; i < 500; ++i) {
      f.rx->onJSON(R"({"t":"offer","id":"x","name":"f.txt","size":4})");
      f.rx->onJSON(R"({"t":"cancel"})");
    }
    // Only the accepts count here, since a cancel is not answered. The brakes hold back log lines,
    // never replies.
    EXPECT_EQ(f.take().size(), 500u);  // each offer still answered
    EXPECT_EQ(capture->linesWith("cancelled by the user").size(), 1u);
    EXPECT_EQ(capture->linesWith("filetransfer: receiving").size(), workLineBurst);
    // Time has to pass before the brakes open. The next line of each kind then brings the count of
    // those held back: 500 - workLineBurst for the transfers' own lines, and 500 - 1 = 499 for the
    // cancels.
    f.clock.advance(workLinePeriod);
    f.rx->onJSON(R"({"t":"offer","id":"x","name":"f.txt","size":4})");
    f.rx->onJSON(R"({"t":"cancel"})");
    EXPECT_EQ(capture->linesWith("filetransfer: " + std::to_string(500 - workLineBurst) + " similar line(s) not logged").size(), 1u);
    EXPECT_EQ(capture->linesWith("filetransfer: 499 similar line(s) not logged").size(), 1u);
  }
  log::setDestinations({});
}

// The .part calls in order, with a close (the flush) that can be made to fail.
class RecordingParts final : public PartFileSystem {
 public:
  // Keeps a reference to the caller's list, so the list must outlive this object and the files it
  // creates.
  explicit RecordingParts(std::vector<std::string>& events) : events_(events) {}
  bool failEnd = false;

  // Makes the real .part file first and records the call only when that worked, so a name found
  // taken leaves no entry.
  Result<std::unique_ptr<PartFile>> create(const std::string& path) override {
    auto inner = partFileSystem().create(path);
    if (!inner) return fail(inner.error());
    events_.push_back("create " + lastElement(path));
    return std::unique_ptr<PartFile>(std::make_unique<Part>(*this, std::move(*inner)));
  }

 private:
  // Notes each call before passing it on, so calls that then fail are in the list too. It refers
  // back to the RecordingParts that made it, which must therefore live longer.
  class Part final : public PartFile {
   public:
    Part(RecordingParts& owner, std::unique_ptr<PartFile> inner) : owner_(owner), inner_(std::move(inner)) {}
    Result<void> write(std::string_view data) override {
      owner_.events_.push_back("write");
      return inner_->write(data);
    }
    Result<void> endWriting() override {
      owner_.events_.push_back("flush");
      // Fails without reaching the real file, which stays open. The discard that follows is still
      // passed on and removes the .part.
      if (owner_.failEnd) return fail("close: the disk went away");
      return inner_->endWriting();
    }
    Result<void> rename(const std::string& to) override {
      owner_.events_.push_back("rename " + lastElement(to));
      return inner_->rename(to);
    }
    void discard() override {
      owner_.events_.push_back("discard");
      inner_->discard();
    }

   private:
    RecordingParts& owner_;
    std::unique_ptr<PartFile> inner_;
  };
  std::vector<std::string>& events_;
};

// The file is flushed before it is renamed and before `done`; a flush that fails gives the close
// failure's text, no `done`, and leaves neither the file nor its .part.
TEST(Receiver, FlushedBeforeTheRenameAndACloseFailureSavesNothing) {
  for (bool failEnd : {false, true}) {
    SCOPED_TRACE(failEnd ? "the close fails" : "saved");
    // The list and `parts` are declared before the fixture, so they are still alive when its
    // receiver is destroyed.
    std::vector<std::string> events;
    RecordingParts parts(events);
    parts.failEnd = failEnd;
    ReceiveFixture f(NoticeBoard::defaultQuiet, {}, &parts);
    f.rx->onJSON(R"({"t":"offer","id":"x","name":"f.txt","size":4})");
    f.rx->onBinary("abcd");
    for (auto& text : f.take()) events.push_back(text);
    if (!failEnd) {
      // A discard also follows a successful rename. It then only lets go of the file and must not
      // remove it, as the content check after this shows.
      EXPECT_EQ(events, (std::vector<std::string>{"create f.txt.part", "write", "flush", "rename f.txt", "discard",
                                                  R"({"t":"accept","id":"x","name":"f.txt"})",
                                                  R"({"t":"done","id":"x","name":"f.txt"})"}));
      EXPECT_EQ(slurp(f.path("f.txt")), "abcd");
    } else {
      // The list has no rename: after a failed flush the .part never gets the final name.
      EXPECT_EQ(events, (std::vector<std::string>{
                            "create f.txt.part", "write", "flush", "discard",
                            R"({"t":"accept","id":"x","name":"f.txt"})",
                            R"({"t":"error","id":"x","message":"The office computer could not finish writing the file."})"}));
      EXPECT_FALSE(fs::exists(f.path("f.txt")));
    }
    EXPECT_FALSE(fs::exists(f.path("f.txt.part")));
  }
}

#ifndef _WIN32
// A .part of ours left by an agent that ended mid-transfer (plain, marked, held by nobody) is taken
// over and emptied; the same file while another transfer holds it is not.
TEST(Receiver, ALeftoverPartOfOursIsReused) {
  ReceiveFixture f;
  const std::string part = f.path("a.txt.part");
  // At 17 bytes this is longer than the 4 bytes sent below, so a takeover that did not empty the
  // file first would leave the old tail in a.txt.
  ASSERT_TRUE(fs::writeFile(part, "left half-written"));
  // Linux lets ordinary programs set their own attributes only under the "user." prefix.
  const std::string mark = "user." + std::string(partMarkName);
  ASSERT_EQ(::setxattr(part.c_str(), mark.c_str(), "1", 1, 0), 0) << "the test folder takes no user attributes";
  f.rx->onJSON(R"({"t":"offer","id":"x","name":"a.txt","size":4})");
  f.rx->onBinary("abcd");
  EXPECT_EQ(f.take(), (std::vector<std::string>{R"({"t":"accept","id":"x","name":"a.txt"})",
                                                R"({"t":"done","id":"x","name":"a.txt"})"}));
  EXPECT_EQ(slurp(f.path("a.txt")), "abcd");
  EXPECT_FALSE(fs::exists(part));
  char value[8];
  // getxattr returns a negative number when the attribute is absent. The mark has to go on saving,
  // or the user's finished file would still look like a leftover of the agent's.
  EXPECT_LT(::getxattr(f.path("a.txt").c_str(), mark.c_str(), value, sizeof value), 0);  // the saved file is unmarked

  // Held: a second create of the same name is refused, and the holder's bytes stay.
  auto held = partFileSystem().create(f.path("b.txt.part"));
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->write("mine"));
  auto second = partFileSystem().create(f.path("b.txt.part"));
  ASSERT_FALSE(second);
  // The refusal has its own error, so a caller can tell a taken name, where the next one may be
  // tried, from a real failure.
  EXPECT_TRUE(second.error().is(errPartTaken()));
  EXPECT_EQ(slurp(f.path("b.txt.part")), "mine");
  (*held)->discard();
  EXPECT_FALSE(fs::exists(f.path("b.txt.part")));
}

// A .part name that is a link or a second name of another file: passed over when it is there before
// the offer, and never followed when it is swapped in during the transfer. The sentinel survives either way.
TEST(Receiver, PartFileLinksAreNeverFollowed) {
  enum class Link { symbolic, hard };
  for (Link kind : {Link::symbolic, Link::hard}) {
    SCOPED_TRACE(kind == Link::symbolic ? "symlink" : "hard link");
    // symlink and link take their arguments in the same order: the existing file first, then the
    // new name.
    auto plant = [kind](const std::string& target, const std::string& at) {
      return kind == Link::symbolic ? ::symlink(target.c_str(), at.c_str()) : ::link(target.c_str(), at.c_str());
    };
    {  // there before the offer
      ReceiveFixture f;
      // The sentinel lies outside the destination, so a write through the link would change a file
      // elsewhere. Hard links work only within one file system, so both temporary folders must be
      // on the same one.
      qva::testing::TempDir elsewhere;
      const std::string sentinel = elsewhere.file("sentinel");
      ASSERT_TRUE(fs::writeFile(sentinel, "keep me"));
      ASSERT_EQ(plant(sentinel, f.path("f.txt.part")), 0);
      // Somebody else's name: the transfer moves on to the next one and never writes through it.
      f.rx->onJSON(R"({"t":"offer","id":"x","name":"f.txt","size":4})");
      f.rx->onBinary("abcd");
      EXPECT_EQ(f.take(), (std::vector<std::string>{R"({"t":"accept","id":"x","name":"f (2).txt"})",
                                                    R"({"t":"done","id":"x","name":"f (2).txt"})"}));
      EXPECT_EQ(slurp(sentinel), "keep me");
      EXPECT_EQ(slurp(f.path("f (2).txt")), "abcd");
      EXPECT_EQ(slurp(f.path("f.txt.part")), "keep me");  // the link itself is left as it was
    }
    {  // swapped in mid-transfer
      ReceiveFixture f;
      qva::testing::TempDir elsewhere;
      const std::string sentinel = elsewhere.file("sentinel");
      ASSERT_TRUE(fs::writeFile(sentinel, "keep me"));
      f.rx->onJSON(R"({"t":"offer","id":"x","name":"f.txt","size":4})");
      f.rx->onBinary("ab");
      // Unlinking takes away only the name; the receiver still holds the open file and can go on
      // writing to it. The link planted next therefore has the .part name but is not the
      // receiver's file, and saving by name alone would move the link to f.txt.
      ASSERT_EQ(::unlink(f.path("f.txt.part").c_str()), 0);
      ASSERT_EQ(plant(sentinel, f.path("f.txt.part")), 0);
      f.rx->onBinary("cd");
      auto sent = f.take();
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[1], R"({"t":"error","id":"x","message":"The office computer could not save the file."})");
      EXPECT_EQ(slurp(sentinel), "keep me");
      EXPECT_FALSE(fs::exists(f.path("f.txt")));
    }
  }
}

// The stand-in keeps every notice as one line in the stand-ins' "notices" file.
TEST(Notices, StandInAppendsOneLineEach) {
  qva::testing::TempDir dev;
  const char* old = std::getenv("QUELMAR_DEV_DIR");
  // Copied before setenv, which may make the pointer from getenv invalid. Afterwards `old` is only
  // tested for null, so that a variable that was unset is unset again and not left empty.
  const std::string saved = old ? old : "";
  ::setenv("QUELMAR_DEV_DIR", dev.path().c_str(), 1);
  auto sink = desktopNotices();
  sink->show("File received", "a.txt was saved to the desktop.");
  // A tab parts title from body and a newline ends the record, so both must be escaped inside the
  // text. The backslash is escaped too, or an escape could not be told from the same characters in
  // a name.
  sink->show("Files received", "odd\tname\nwith\\ escapes");
  if (old)
    ::setenv("QUELMAR_DEV_DIR", saved.c_str(), 1);
  else
    ::unsetenv("QUELMAR_DEV_DIR");
  EXPECT_EQ(slurp(dev.file("notices")),
            "File received\ta.txt was saved to the desktop.\n"
            "Files received\todd\\tname\\nwith\\\\ escapes\n");
}
#endif

TEST(Notices, WorkedExampleWithTheQuietPeriod) {
  qva::testing::FakeClock clock;
  auto sink = std::make_shared<RecordingSink>();
  {
    // The first save is shown at once. Later ones are held until 4 s pass without another: b.txt
    // at 1 s would be due at 5 s, and c.txt at 2 s moves that to 6 s. The flush at 6 s starts a
    // new quiet period, so d.txt at 7 s is held until 11 s.
    NoticeBoard board(sink, clock);
    auto desk = [](const char* n) { return SavedFile{.name = n, .folder = "/home/u/Desktop", .toFolder = false}; };
    board.saved(desk("a.txt"));  // 0 s
    clock.advance(1s);
    board.saved(desk("b.txt"));  // 1 s
    clock.advance(1s);
    board.saved(desk("c.txt"));  // 2 s: the held notice is now due at 6 s
    // Waits until the board's thread is asleep on the fake clock, so that the next step in time
    // has a sleeper to wake.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(3500ms);  // 5.5 s
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(sink->shown(), (std::vector<std::string>{"File received | a.txt was saved to the desktop."}));
    clock.advance(500ms);  // 6 s
    // The notice is shown by another thread in real time, so this polls for up to 1000 * 5 ms = 5
    // s. It must arrive before the clock moves on, or the flush would not count as made at 6 s.
    for (int i = 0; i < 1000 && sink->shown().size() < 2; ++i) std::this_thread::sleep_for(5ms);
    clock.advance(1s);  // 7 s: only 1 s after the flush, so held
    board.saved(desk("d.txt"));
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(4s);  // 11 s
    for (int i = 0; i < 1000 && sink->shown().size() < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(sink->shown(), (std::vector<std::string>{
                                 "File received | a.txt was saved to the desktop.",
                                 "Files received | 2 more files were saved to the desktop.",
                                 "Files received | 1 more file was saved to the desktop.",
                             }));
  }
}

TEST(Notices, FoldersAndSpacing) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::chrono::seconds, SavedFile>> saves;  // delay before each
    std::vector<std::string> shown;  // after the board is gone (what is held is told then)
  };
  const SavedFile inReports{.name = "r.txt", .folder = "/srv/Reports", .toFolder = true};
  const SavedFile inOther{.name = "o.txt", .folder = "/srv/Other", .toFolder = true};
  // Ten seconds is longer than the quiet period, so both files are told singly. Of five saved at
  // once, the first is shown and the other 4 are held and counted. When the held files went to
  // different folders, as with 2 in Reports and 1 in Other, the notice gives the total of 3 and
  // names no folder.
  const std::vector<Case> cases = {
      {"ten seconds apart", {{0s, inReports}, {10s, inOther}},
       {"File received | r.txt was saved to /srv/Reports.", "File received | o.txt was saved to /srv/Other."}},
      {"five to one folder", {{0s, inReports}, {0s, inReports}, {0s, inReports}, {0s, inReports}, {0s, inReports}},
       {"File received | r.txt was saved to /srv/Reports.", "Files received | 4 more files were saved to /srv/Reports."}},
      {"held files in different folders", {{0s, inReports}, {0s, inReports}, {0s, inOther}, {0s, inReports}},
       {"File received | r.txt was saved to /srv/Reports.", "Files received | 3 more files were saved."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qva::testing::FakeClock clock;
    // Lives outside the block, because the board delivers what it still holds when it is destroyed
    // and the result is read after that. No waiting is needed then.
    auto sink = std::make_shared<RecordingSink>();
    {
      NoticeBoard board(sink, clock);
      for (const auto& [delay, file] : c.saves) {
        clock.advance(delay);
        board.saved(file);
      }
    }
    EXPECT_EQ(sink->shown(), c.shown);
  }
}

}  // namespace
}  // namespace qva::files

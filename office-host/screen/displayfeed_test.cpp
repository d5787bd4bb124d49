#include "screen/displayfeed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "screen/framequeue.h"
#include "testing/fakedisplays.h"

namespace qva {
namespace {

using namespace std::chrono_literals;
using testing::FakeDisplays;

// A screen of one colour with dots a test sets, captured into a FrameQueue as the real capturers do.
// The feed's thread captures while the test thread changes it, hence the lock.
struct FeedScreen {
  std::mutex mu;
  std::vector<std::pair<int, int>> dots;
  int failures = 0;
  int captures = 0;
  std::atomic<int> released{0};
  std::atomic<std::thread::id> releasedOn{};
};

class FeedScreenCapturer final : public ScreenCapturer {
 public:
  explicit FeedScreenCapturer(FeedScreen& s) : s_(s) {}
  ~FeedScreenCapturer() override {
    s_.releasedOn = std::this_thread::get_id();
    ++s_.released;
  }
  CaptureResult capture(const Rect& r) override {
    std::lock_guard lock(s_.mu);
    ++s_.captures;
    if (s_.failures > 0) {
      --s_.failures;
      return std::unexpected(CaptureError(Error("capture: BitBlt failed (error 5)")));
    }
    std::vector<std::uint8_t>& buffer = frames_.next();
    buffer.assign(std::size_t(r.w) * r.h * 4, std::uint8_t(0x40 + r.x / 64));
    for (auto [x, y] : s_.dots) buffer[(std::size_t(y) * r.w + x) * 4] ^= 0xFF;
    frames_.publish();
    return ImageView{buffer.data(), r.w, r.h, std::size_t(r.w) * 4};
  }

 private:
  FeedScreen& s_;
  FrameQueue<std::vector<std::uint8_t>> frames_;
};

class DisplayFeedTest : public ::testing::Test {
 protected:
  DisplayFeed::CapturerFactory capturers() {
    return [this] { return std::make_unique<FeedScreenCapturer>(screen); };
  }
  void setDots(std::vector<std::pair<int, int>> dots) {
    std::lock_guard lock(screen.mu);
    screen.dots = std::move(dots);
  }
  int captures() {
    std::lock_guard lock(screen.mu);
    return screen.captures;
  }
  // A frame the test expects to be there.
  static FrameRef frameOf(const FeedCapture& c) {
    EXPECT_TRUE(c.frame.has_value()) << (c.frame ? "" : c.frame.error().message());
    return c.frame ? *c.frame : nullptr;
  }

  FeedScreen screen;
  std::shared_ptr<FakeDisplays> displays =
      std::make_shared<FakeDisplays>(std::vector<Rect>{{0, 0, 640, 384}, {640, 0, 256, 256}});
};

TEST(FeedTick, CountsPeriodsFromTheClocksEpoch) {
  using tp = std::chrono::steady_clock::time_point;
  struct Case {
    tp at;
    std::int64_t tick;
    tp next;
  } cases[] = {
      {tp{}, 0, tp{} + 100ms},
      {tp{} + 99ms, 0, tp{} + 100ms},
      {tp{} + 100ms, 1, tp{} + 200ms},
      {tp{} + 1h + 250ms, 36002, tp{} + 1h + 300ms},
      {tp{} - 1ms, -1, tp{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(feedTick(c.at), c.tick);
    EXPECT_EQ(nextFeedTick(c.at), c.next);
  }
}

// The first viewer of a display starts its feed, the others share it, and the last one to let go
// stops it: its thread is joined and the capturer released on it.
TEST_F(DisplayFeedTest, TheFirstHolderStartsAFeedAndTheLastStopsIt) {
  DisplayFeeds feeds(displays, capturers());
  EXPECT_EQ(feeds.runningForTesting(), 0u);
  auto a = feeds.feed(0);
  auto b = feeds.feed(0);
  EXPECT_EQ(a, b) << "one feed per display";
  EXPECT_EQ(feeds.runningForTesting(), 1u);
  auto other = feeds.feed(1);
  EXPECT_NE(other, a);
  EXPECT_EQ(feeds.runningForTesting(), 2u);
  ASSERT_TRUE(frameOf(a->capture(1, 0)));

  a.reset();
  EXPECT_EQ(feeds.runningForTesting(), 2u) << "a second viewer still streams display 0";
  EXPECT_EQ(screen.released, 0);
  b.reset();
  EXPECT_EQ(feeds.runningForTesting(), 1u);
  EXPECT_EQ(screen.released, 1) << "display 0's feed stopped with its last viewer";
  EXPECT_NE(screen.releasedOn.load(), std::this_thread::get_id()) << "the capturer goes on the feed's thread";
  other.reset();
  EXPECT_EQ(feeds.runningForTesting(), 0u);

  auto again = feeds.feed(0);
  EXPECT_EQ(feeds.runningForTesting(), 1u) << "a later viewer starts it again";
}

TEST_F(DisplayFeedTest, ATickIsCapturedOnceForEveryoneAndNothingIsCapturedUnasked) {
  DisplayFeed feed(displays, capturers(), 0);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(captures(), 0) << "a feed nobody asks does not capture";

  FrameRef first = frameOf(feed.capture(10, 0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence(), 1u);
  EXPECT_EQ(first->tick(), 10);
  EXPECT_EQ(frameOf(feed.capture(10, 0)), first) << "a second viewer of the tick shares the capture";
  EXPECT_EQ(frameOf(feed.capture(9, 0)), first) << "a late viewer takes the newer capture";
  EXPECT_EQ(captures(), 1);

  FrameRef second = frameOf(feed.capture(10, first->sequence()));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sequence(), 2u) << "a viewer that has the tick's capture already gets a new one";
  FrameRef third = frameOf(feed.capture(11, 0));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->sequence(), 3u);
  EXPECT_EQ(captures(), 3);

  // Viewers asking at once for one tick wait for one capture.
  std::vector<FrameRef> got(4);
  {
    std::vector<std::jthread> viewers;
    for (auto& g : got) viewers.emplace_back([&] { g = frameOf(feed.capture(12, third->sequence())); });
  }
  for (const FrameRef& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(captures(), 4);
}

TEST_F(DisplayFeedTest, AFrameStaysIntactHoweverManyCapturesFollow) {
  DisplayFeed feed(displays, capturers(), 0);
  setDots({{5, 5}});
  FrameRef kept = frameOf(feed.capture(1, 0));
  ASSERT_TRUE(kept);
  const std::vector<std::uint8_t> before(kept->image().pixels, kept->image().pixels + 640 * 384 * 4);
  setDots({{6, 6}, {300, 300}});
  for (int i = 2; i < 8; ++i) ASSERT_TRUE(frameOf(feed.capture(i, 0)));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), kept->image().pixels));
}

TEST_F(DisplayFeedTest, CapturesAreComparedOnlyWhileATileViewerWantsIt) {
  DisplayFeed feed(displays, capturers(), 1);
  auto changedAt = [&](std::int64_t tick) {
    FrameRef f = frameOf(feed.capture(tick, 0));
    return f ? f->changed() : std::vector<Rect>{};
  };
  EXPECT_EQ(changedAt(1), (std::vector<Rect>{{0, 0, 256, 256}})) << "display 1's bounds, from (0, 0)";
  EXPECT_EQ(changedAt(2), (std::vector<Rect>{{0, 0, 256, 256}})) << "not compared: nobody sends tiles";
  feed.addComparer();
  EXPECT_TRUE(changedAt(3).empty());
  setDots({{200, 10}});
  EXPECT_EQ(changedAt(4), (std::vector<Rect>{{128, 0, 128, 128}}));
  feed.removeComparer();
  EXPECT_EQ(changedAt(5), (std::vector<Rect>{{0, 0, 256, 256}}));
}

// A viewer that skipped passes sends the union of what changed meanwhile, so nothing is lost.
TEST_F(DisplayFeedTest, ChangesSinceAnOlderCaptureAreTheirUnion) {
  DisplayFeed feed(displays, capturers(), 0);
  feed.addComparer();
  std::vector<FrameRef> f;
  std::int64_t tick = 0;
  std::uint64_t last = 0;
  auto take = [&](std::vector<std::pair<int, int>> dots) {
    setDots(std::move(dots));
    FeedCapture c = feed.capture(++tick, last);
    last = c.sequence;
    f.push_back(frameOf(c));
    ASSERT_TRUE(f.back());
  };
  take({});            // 1
  take({{10, 10}});    // 2: tile (0, 0)
  take({{10, 10}, {300, 200}});  // 3: tile (2, 1)
  take({{300, 200}});  // 4: tile (0, 0) back as it was
  take({{300, 200}});  // 5: nothing

  EXPECT_TRUE(feed.changedSince(4, *f[4]).empty());
  EXPECT_EQ(feed.changedSince(2, *f[2]), (std::vector<Rect>{{256, 128, 128, 128}})) << "one step: that capture's own";
  EXPECT_EQ(feed.changedSince(1, *f[4]), (std::vector<Rect>{{0, 0, 128, 128}, {256, 128, 128, 128}}))
      << "a tile that changed and changed back still goes out: the viewer never had its last state";
  EXPECT_EQ(feed.changedSince(3, *f[3]), (std::vector<Rect>{{0, 0, 128, 128}}));

  // A failure in between leaves nothing to compare with: the whole image.
  {
    std::lock_guard lock(screen.mu);
    screen.failures = 1;
  }
  FeedCapture failed = feed.capture(++tick, last);
  last = failed.sequence;
  EXPECT_FALSE(failed.frame.has_value());
  take({{300, 200}});  // 7
  EXPECT_EQ(f.back()->changed(), (std::vector<Rect>{{0, 0, 640, 384}}));
  EXPECT_EQ(feed.changedSince(5, *f.back()), (std::vector<Rect>{{0, 0, 640, 384}}));

  // Further back than the feed remembers: the whole image too.
  for (int i = 0; i < 70; ++i) take({{300, 200}});
  EXPECT_EQ(feed.changedSince(7, *f.back()), (std::vector<Rect>{{0, 0, 640, 384}}));
  EXPECT_TRUE(feed.changedSince(f[f.size() - 2]->sequence(), *f.back()).empty());
}

TEST_F(DisplayFeedTest, ASharedEncodeIsTheSameBytesAsEncodingAloneAndIsDoneOnce) {
  DisplayFeed feed(displays, capturers(), 0);
  setDots({{10, 10}, {300, 200}, {639, 383}});
  FrameRef frame = frameOf(feed.capture(1, 0));
  ASSERT_TRUE(frame);
  for (const Rect& r : {Rect{0, 0, 640, 384}, Rect{256, 128, 128, 128}, Rect{512, 256, 128, 128}}) {
    JpegEncoder alone;
    auto expected = alone.encodeRegion(frame->image(), r, jpegQuality);
    ASSERT_TRUE(expected);
    // Several viewers at once, each with its own encoder.
    std::vector<std::span<const std::uint8_t>> got(3);
    {
      std::vector<std::jthread> viewers;
      for (auto& g : got)
        viewers.emplace_back([&] {
          JpegEncoder mine;
          auto bytes = frame->jpeg(r, jpegQuality, mine);
          ASSERT_TRUE(bytes);
          g = *bytes;
        });
    }
    for (const auto& g : got) {
      EXPECT_TRUE(std::equal(g.begin(), g.end(), expected->begin(), expected->end()));
      EXPECT_EQ(g.data(), got[0].data()) << "encoded once, shared";
    }
  }
  JpegEncoder other;
  auto lower = frame->jpeg(Rect{0, 0, 640, 384}, 30, other);
  auto shared = frame->jpeg(Rect{0, 0, 640, 384}, jpegQuality, other);
  ASSERT_TRUE(lower && shared);
  EXPECT_NE(lower->data(), shared->data()) << "another quality is another encode";
  EXPECT_FALSE(frame->jpeg(Rect{600, 0, 128, 128}, jpegQuality, other)) << "a rectangle outside the image fails";
}

TEST_F(DisplayFeedTest, CaptureFailuresReachTheAskerAsTheyAre) {
  DisplayFeed feed(displays, capturers(), 0);
  {
    std::lock_guard lock(screen.mu);
    screen.failures = 1;
  }
  FeedCapture failed = feed.capture(1, 0);
  ASSERT_FALSE(failed.frame.has_value());
  EXPECT_EQ(failed.frame.error().message(), "capture: BitBlt failed (error 5)");
  EXPECT_FALSE(failed.frame.error().permanent);
  EXPECT_EQ(failed.sequence, 1u);

  displays->list.clear();  // only while the feed's thread waits for a request
  FeedCapture none = feed.capture(2, failed.sequence);
  ASSERT_FALSE(none.frame.has_value());
  EXPECT_EQ(none.frame.error().message(), "no active display");
}

// A capturer whose rows are padded, as a DIB or a cropped view may be: the default captureInto packs
// them into the caller's buffer.
TEST(CaptureInto, PacksAPaddedCaptureIntoTheCallersBuffer) {
  struct Padded final : ScreenCapturer {
    CaptureResult capture(const Rect& r) override {
      stride = std::size_t(r.w) * 4 + 12;
      pixels.assign(stride * r.h, 0xEE);
      for (int y = 0; y < r.h; ++y)
        for (int x = 0; x < r.w * 4; ++x) pixels[y * stride + x] = std::uint8_t(y * 31 + x);
      return ImageView{pixels.data(), r.w, r.h, stride};
    }
    std::vector<std::uint8_t> pixels;
    std::size_t stride = 0;
  } padded;
  std::vector<std::uint8_t> into(7, 1);
  auto image = padded.captureInto(Rect{5, 5, 3, 2}, into);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixels, into.data());
  EXPECT_EQ(image->stride, 12u);
  ASSERT_EQ(into.size(), 24u);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 12; ++x) EXPECT_EQ(into[y * 12 + x], std::uint8_t(y * 31 + x)) << x << "," << y;
}

}  // namespace
}  // namespace qva

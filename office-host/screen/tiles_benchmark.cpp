// Change detection against its floor: one memcmp over the same two image buffers. Prints
// "changedRects/memcmp ratio" per case, from runs made in this one process.
//
//   tiles_benchmark [benchmark flags] [--max-ratio=R]
//
// With --max-ratio the exit status is 1 when an unchanged screen costs more than R memcmps. The gate uses
// the best repetition of each side, so that a busy shared machine slowing one repetition does not fail it;
// the median ratio is printed beside it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "screen/tiles.h"
#include "testing/ratiogate.h"

namespace {

struct Screen {
  int width, height;
  std::vector<std::uint8_t> prev, same, fewTiles;

  Screen(int w, int h) : width(w), height(h) {
    const std::size_t size = static_cast<std::size_t>(w) * h * 4;
    prev.resize(size);
    std::uint32_t seed = 1;
    for (auto& b : prev) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(seed >> 24);
    }
    same = prev;  // a separate buffer, as two captures are
    fewTiles = prev;
    // Three changed tiles spread over the screen: a cursor, a clock, a blinking caret.
    for (auto [x, y] : {std::pair{w / 10, h / 10}, std::pair{w / 2, h / 2}, std::pair{w - 3, h - 3}})
      fewTiles[(static_cast<std::size_t>(y) * w + x) * 4] ^= 0xFF;
  }
  qva::ImageView view(const std::vector<std::uint8_t>& px) const {
    return qva::ImageView{px.data(), width, height, static_cast<std::size_t>(width) * 4};
  }
};

struct Case {
  std::string size;
  bool gated;
  std::string memcmpName, changedName;
};

}  // namespace

int main(int argc, char** argv) {
  double maxRatio = 0;
  if (!qva::testing::initBenchmarks(argc, argv, maxRatio)) return 1;

  static const Screen fullHd(1920, 1080), ultraHd(3840, 2160);
  std::vector<Case> cases;
  for (const Screen* s : {&fullHd, &ultraHd}) {
    const std::string size = std::to_string(s->width) + "x" + std::to_string(s->height);
    const std::string floor = "memcmp/" + size;
    benchmark::RegisterBenchmark(floor.c_str(), [s](benchmark::State& st) {
      for (auto _ : st) {
        int r = std::memcmp(s->prev.data(), s->same.data(), s->prev.size());
        benchmark::DoNotOptimize(r);
      }
    });
    const std::string identical = "changedRects/" + size + "/identical";
    benchmark::RegisterBenchmark(identical.c_str(), [s](benchmark::State& st) {
      for (auto _ : st) {
        auto r = qva::changedRects(s->view(s->prev), s->view(s->same));
        benchmark::DoNotOptimize(r);
      }
    });
    const std::string few = "changedRects/" + size + "/3-tiles-changed";
    benchmark::RegisterBenchmark(few.c_str(), [s](benchmark::State& st) {
      for (auto _ : st) {
        auto r = qva::changedRects(s->view(s->prev), s->view(s->fewTiles));
        if (r.size() != 3) st.SkipWithError("expected three rectangles");
        benchmark::DoNotOptimize(r);
      }
    });
    cases.push_back({size + " identical", true, floor, identical});
    cases.push_back({size + " 3 tiles changed", false, floor, few});
  }

  qva::testing::TimeCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  bool ok = true;
  int gatedMeasured = 0;
  for (const Case& c : cases) {
    auto m = collector.seconds.find(c.memcmpName), t = collector.seconds.find(c.changedName);
    if (m == collector.seconds.end() || t == collector.seconds.end()) continue;  // filtered out
    const double bestRatio = qva::testing::best(t->second) / qva::testing::best(m->second);
    const double medianRatio = qva::testing::median(t->second) / qva::testing::median(m->second);
    std::printf("%-28s changedRects/memcmp ratio: %.3f (best of %zu), median %.3f\n", c.size.c_str(), bestRatio,
                t->second.size(), medianRatio);
    if (c.gated && maxRatio > 0) {
      ++gatedMeasured;
      if (bestRatio > maxRatio) {
        std::printf("  over the limit of %.2f\n", maxRatio);
        ok = false;
      }
    }
  }
  // A gate whose cases were all filtered out or failed has measured nothing: that is no pass.
  if (maxRatio > 0 && gatedMeasured == 0) {
    std::printf("no identical-image case was measured\n");
    ok = false;
  }
  return ok ? 0 : 1;
}

// Frame mode's cost against its floor: our encode and chunking of a whole 1920x1080 desktop against
// libjpeg-turbo's own tjCompress2 of the same pixels with the same settings. Prints the ratio measured in
// this one run, then the figures behind the choice of chroma subsampling: bytes per frame at quality 55,
// encode time, and how small coloured text survives (PSNR and largest error over the text areas, after
// decoding with tjDecompress2).
//
//   jpeg_benchmark [benchmark flags] [--max-ratio=R]
//
// With --max-ratio the exit status is 1 when a frame costs more than R times tjCompress2. The gate uses
// the best repetition of each side, so that a busy shared machine slowing one repetition does not fail it.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "screen/frames.h"
#include "screen/jpeg.h"
#include "screen/samplescreens.h"
#include "testing/ratiogate.h"

namespace {

using qva::ChromaSampling;

constexpr int width = 1920, height = 1080, quality = qva::jpegQuality;

struct Sample {
  std::string name;
  qva::SampleScreen screen;
};

const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = {
      {"desktop", qva::desktopScreen(width, height)},
      {"photo", qva::photoScreen(width, height)},
      {"solid", qva::solidScreen(width, height)},
  };
  return all;
}

int tjSampling(ChromaSampling s) { return s == ChromaSampling::full444 ? TJSAMP_444 : TJSAMP_420; }
const char* samplingName(ChromaSampling s) { return s == ChromaSampling::full444 ? "444" : "420"; }



struct Fidelity {
  double psnr = 0;
  int maxError = 0;
  double inkError = 0;  // mean error of the letters' own pixels: whether coloured text keeps its colour
};

// PSNR and largest error of the colour bytes over `areas` (the whole image when empty).
Fidelity fidelity(std::span<const std::uint8_t> jpeg, const qva::SampleScreen& s) {
  const qva::ImageView src = s.image.view();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(src.width) * src.height * 4);
  tjhandle h = tjInitDecompress();
  const bool ok = tjDecompress2(h, jpeg.data(), jpeg.size(), out.data(), src.width, 0, src.height, TJPF_BGRX, 0) == 0;
  tjDestroy(h);
  if (!ok) return {};
  std::vector<qva::Rect> areas = s.textAreas;
  if (areas.empty()) areas.push_back(src.bounds());
  double squares = 0;
  std::size_t count = 0;
  int maxError = 0;
  for (const qva::Rect& a : areas) {
    for (int y = std::max(a.y, 0); y < std::min(a.y + a.h, src.height); ++y) {
      for (int x = std::max(a.x, 0); x < std::min(a.x + a.w, src.width); ++x) {
        for (int c = 0; c < 3; ++c) {
          const std::size_t i = (static_cast<std::size_t>(y) * src.width + x) * 4 + c;
          const int d = std::abs(int(out[i]) - int(src.pixels[i]));
          squares += double(d) * d;
          maxError = std::max(maxError, d);
          ++count;
        }
      }
    }
  }
  double inkSum = 0;
  std::size_t inkCount = 0;
  for (std::size_t p = 0; p < s.ink.pixels.size(); p += 4) {
    if (s.ink.pixels[p] != 255) continue;
    for (int c = 0; c < 3; ++c) inkSum += std::abs(int(out[p + c]) - int(src.pixels[p + c]));
    inkCount += 3;
  }
  const double mse = squares / std::max<std::size_t>(count, 1);
  return Fidelity{mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse), maxError,
                  inkSum / std::max<std::size_t>(inkCount, 1)};
}

}  // namespace

int main(int argc, char** argv) {
  double maxRatio = 0;
  if (!qva::testing::initBenchmarks(argc, argv, maxRatio)) return 1;

  const Sample& desktop = samples()[0];
  const qva::ImageView frame = desktop.screen.image.view();
  const int sampling = tjSampling(qva::JpegEncoder::defaultChromaSampling);

  // Ours: what frame mode does each pass, encode and cut into messages.
  benchmark::RegisterBenchmark("frame/ours/encode+chunk", [frame](benchmark::State& st) {
    qva::JpegEncoder encoder;
    qva::ScreenFramer framer;
    std::size_t bytes = 0;
    std::uint32_t number = 0;
    for (auto _ : st) {
      auto jpeg = encoder.encodeRegion(frame, frame.bounds(), quality);
      if (!jpeg) {
        st.SkipWithError(jpeg.error().message().c_str());
        break;
      }
      auto sent = framer.sendFrame(++number, *jpeg, [&](std::span<const std::uint8_t> m) { bytes += m.size(); });
      benchmark::DoNotOptimize(sent);
    }
    benchmark::DoNotOptimize(bytes);
  });
  // The floor: the library alone, the same pixels and settings, into a buffer made once.
  benchmark::RegisterBenchmark("frame/tjCompress2", [frame, sampling](benchmark::State& st) {
    tjhandle h = tjInitCompress();
    const unsigned long capacity = tjBufSize(frame.width, frame.height, sampling);
    unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
    for (auto _ : st) {
      unsigned char* out = buffer;
      unsigned long size = capacity;
      if (tjCompress2(h, frame.pixels, frame.width, static_cast<int>(frame.stride), frame.height, TJPF_BGRX, &out, &size,
                      sampling, quality, TJFLAG_NOREALLOC) != 0) {
        st.SkipWithError(tjGetErrorStr2(h));
        break;
      }
      benchmark::DoNotOptimize(size);
    }
    tjFree(buffer);
    tjDestroy(h);
  });
  // Encode time of each image with each subsampling.
  for (const Sample& s : samples()) {
    for (ChromaSampling cs : {ChromaSampling::subsampled420, ChromaSampling::full444}) {
      const std::string name = std::string("encode/") + samplingName(cs) + "/" + s.name;
      const qva::ImageView view = s.screen.image.view();
      benchmark::RegisterBenchmark(name.c_str(), [view, cs](benchmark::State& st) {
        qva::JpegEncoder encoder(cs);
        for (auto _ : st) {
          auto jpeg = encoder.encodeRegion(view, view.bounds(), quality);
          benchmark::DoNotOptimize(jpeg);
        }
      });
    }
  }

  qva::testing::TimeCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  bool ok = true;
  auto ours = collector.seconds.find("frame/ours/encode+chunk"), floor = collector.seconds.find("frame/tjCompress2");
  if (ours != collector.seconds.end() && floor != collector.seconds.end()) {
    const double bestRatio = qva::testing::best(ours->second) / qva::testing::best(floor->second);
    std::printf("1920x1080 desktop, quality %d, %s: frame (encode+chunk)/tjCompress2 ratio: %.3f (best of %zu), median %.3f\n",
                quality, samplingName(qva::JpegEncoder::defaultChromaSampling), bestRatio, ours->second.size(),
                qva::testing::median(ours->second) / qva::testing::median(floor->second));
    if (maxRatio > 0 && bestRatio > maxRatio) {
      std::printf("  over the limit of %.2f\n", maxRatio);
      ok = false;
    }
  } else if (maxRatio > 0) {
    // A gate whose cases were filtered out or failed has measured nothing: that is no pass.
    std::printf("the frame cases were not measured\n");
    ok = false;
  }

  // Bytes and fidelity need no timing: computed once per image and subsampling.
  std::printf("\n| image (1920x1080, q%d) | subsampling | bytes/frame | encode ms (best) | PSNR dB%s | max error | mean error of letter pixels |\n",
              quality, " (text areas on the desktop)");
  std::printf("|---|---|---:|---:|---:|---:|---:|\n");
  for (const Sample& s : samples()) {
    for (ChromaSampling cs : {ChromaSampling::subsampled420, ChromaSampling::full444}) {
      qva::JpegEncoder encoder(cs);
      auto jpeg = encoder.encodeRegion(s.screen.image.view(), s.screen.image.view().bounds(), quality);
      if (!jpeg) continue;
      const Fidelity f = fidelity(*jpeg, s.screen);
      auto t = collector.seconds.find(std::string("encode/") + samplingName(cs) + "/" + s.name);
      const double ms = t == collector.seconds.end() ? 0 : qva::testing::best(t->second) * 1e3;
      std::printf("| %s | 4:%s | %zu | %.2f | %.2f | %d | %.1f |\n", s.name.c_str(),
                  cs == ChromaSampling::full444 ? "4:4" : "2:0", jpeg->size(), ms, f.psnr, f.maxError, f.inkError);
    }
  }
  return ok ? 0 : 1;
}

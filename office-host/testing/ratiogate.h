#pragma once
// What the benchmarks that gate a ratio share: a reporter that keeps every repetition's CPU time per
// iteration, best and median, and the --max-ratio=R argument.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace qva::testing {

// Keeps the per-iteration CPU time of every repetition, besides the usual console table. CPU time, not
// wall time: on a shared machine another process taking the core would otherwise count as our cost.
class TimeCollector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> seconds;  // by benchmark name

  // Colours only for a terminal: a reporter of our own does not get the --benchmark_color choice.
  TimeCollector() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      seconds[r.run_name.function_name].push_back(r.cpu_accumulated_time / static_cast<double>(r.iterations));
    }
  }
};

inline double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Takes --max-ratio=R out of the arguments (0 when absent: no gate) and hands the rest to Google
// Benchmark. False when an argument is not understood.
inline bool initBenchmarks(int argc, char** argv, double& maxRatio) {
  maxRatio = 0;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--max-ratio=", 12) == 0)
      maxRatio = std::atof(argv[i] + 12);
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  return !benchmark::ReportUnrecognizedArguments(n, args.data());
}

}  // namespace qva::testing

// Ends a process while the Go runtime is busy, the way a test program ends, to measure how Wine
// treats the end of such a process:
//   qva-exit-probe return|exit|terminate
// Two threads keep making HTTP requests (to a closed port on 127.0.0.1) until the process ends.
// "return": main returns, so the C runtime's exit runs the static destructors (which stop and join
// the threads) and then ExitProcess; "exit": std::_Exit, i.e. ExitProcess at once; "terminate": what
// the tests' main does on Windows (flush, then TerminateProcess). Prints "PASSED" just before the
// end; a status other than 0 after it is the process being killed on the way out.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "net/http.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::atomic<long> requests{0};

struct Load {
  std::vector<std::jthread> threads;  // stopped and joined by the destructor, at static destruction
};
Load load;

void busy(std::stop_token stop) {
  using namespace std::chrono_literals;
  while (!stop.stop_requested()) {
    (void)qva::net::httpPost("http://127.0.0.1:9/", {}, "x", 2s, 1024);
    requests.fetch_add(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "return";
  for (int i = 0; i < 2; i++) load.threads.emplace_back(busy);
  while (requests.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::cout << "[  PASSED  ] " << requests.load() << " requests\n";
  std::cout.flush();
  std::fflush(nullptr);
  if (std::strcmp(mode, "exit") == 0) std::_Exit(0);
#ifdef _WIN32
  if (std::strcmp(mode, "terminate") == 0) TerminateProcess(GetCurrentProcess(), 0);
#endif
  return 0;
}

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/stoprequest.h"

namespace qva {
namespace {

// The request as a readable pipe: the signal handler writes to it, and it stays readable, so every
// later wait returns at once. A handler rather than blocked signals and sigwait: the Go runtime's
// threads start before main and do not block these signals, so the kernel may hand a signal to any
// of them, and a blocked-and-waited signal would then end the process.
int requestPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!write(requestPipe[1], &byte, 1);
  errno = saved;
}

// True once a request has come; waits at most timeoutMs (-1: no limit).
bool requested(int timeoutMs) {
  pollfd p{requestPipe[0], POLLIN, 0};
  const int n = poll(&p, 1, timeoutMs);
  return n > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

void prepareForStopRequests() {
  if (pipe2(requestPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void waitForStopRequest() {
  while (!requested(-1)) {
  }
}

bool waitForStopRequest(std::stop_token stop) {
  // How late a stop is noticed: short beside any shut-down.
  constexpr int sliceMs = 100;
  while (!stop.stop_requested()) {
    if (requested(sliceMs)) return true;
  }
  return false;
}

}  // namespace qva

#pragma once
// Checks what a comment claims about threads: "only the capture task calls this", "only on the
// channel's callback thread". A ThreadOwner binds to the first thread that checks it (or is bound
// explicitly) and aborts with a message when another thread checks it later. The checks cost nothing
// in release builds; debug and sanitizer builds (no NDEBUG) run them.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qva {

class ThreadOwner {
 public:
#ifndef NDEBUG
  // True when the calling thread owns this, binding it on first use.
  bool isOwner() {
    std::thread::id none{};
    const std::thread::id me = std::this_thread::get_id();
    return owner_.compare_exchange_strong(none, me) || none == me;
  }
  // Lets the next thread that checks become the owner: for work handed from one task to another.
  void handOver() { owner_.store(std::thread::id{}); }

 private:
  std::atomic<std::thread::id> owner_{};
#else
  bool isOwner() { return true; }
  void handOver() {}
#endif
};

}  // namespace qva

#ifndef NDEBUG
#define QVA_CHECK_OWNER(owner, what)                                                              \
  do {                                                                                            \
    if (!(owner).isOwner()) {                                                                     \
      std::fprintf(stderr, "%s:%d: %s called off its owning thread\n", __FILE__, __LINE__, what); \
      std::abort();                                                                               \
    }                                                                                             \
  } while (0)
#else
#define QVA_CHECK_OWNER(owner, what) \
  do {                               \
  } while (0)
#endif

#pragma once
// Ctrl+Alt+Delete, the agent's side. Only the service may raise it, so the agent asks through two files
// in the state folder: it writes "sas-request" (the time of the request, RFC 3339 UTC) and waits for the
// service to delete it and write "sas-result" ("ok", or the error's text). One request at a time uses
// the pair: while one waits, another is refused at once.

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/errors.h"
#include "base/logbrake.h"

namespace qva {

// The service checks once a second; five gives it a few ticks' slack.
inline constexpr std::chrono::seconds sasWait{5};
// How often the agent looks for the result.
inline constexpr std::chrono::milliseconds sasPollInterval{100};

inline constexpr std::string_view sasNoAnswer =
    "the Quelmar Connect service did not answer, so Ctrl+Alt+Delete was not sent";
inline constexpr std::string_view sasBusy = "another Ctrl+Alt+Delete request is still waiting for the service";

std::string sasRequestFile(const std::string& stateDir);
std::string sasResultFile(const std::string& stateDir);

// Clears an old result, writes the request with the current UTC time and polls for the result until
// `wait` has passed. Success when the result, trimmed, is empty or "ok"; otherwise an error whose text is
// the result. On a time-out (sasNoAnswer) or a stop the agent removes its own request, so that a service
// that checks late presses nothing for nobody. The caller must hold the pair (SasFilesClaim).
Result<void> requestSAS(const std::string& stateDir, std::chrono::nanoseconds wait, Clock& clock, std::stop_token stop);

// Sole use of one state folder's request and result, process-wide.
class SasFilesClaim {
 public:
  // Empty (false) when another claim on the same folder is held.
  static SasFilesClaim take(const std::string& stateDir);
  SasFilesClaim(SasFilesClaim&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  SasFilesClaim& operator=(SasFilesClaim&&) = delete;
  SasFilesClaim(const SasFilesClaim&) = delete;
  ~SasFilesClaim();
  explicit operator bool() const { return !dir_.empty(); }

 private:
  explicit SasFilesClaim(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// The control channel's reply: {"t":"sas-result","ok":true} or {"t":"sas-result","ok":false,"message":"..."}.
std::string sasReply(const Result<void>& outcome);

// Relays a session's `sas` requests, each on a task of its own that the relay owns. Each finished
// request logs "session: Ctrl+Alt+Delete raised by the service" or "session: Ctrl+Alt+Delete failed: %v"
// and hands the reply to `reply`; refusals of a request while another waits go through a LogBrake of
// the relay's.
class SasRelay {
 public:
  using Reply = std::function<void(std::string json)>;

  // stateDir: the state folder (stateDir() in the agent). reply: sends a `sas-result` text on `control`;
  // it runs on the relay's task, or on the caller's thread for a refused request, and must not take a
  // lock that a caller of stop() may hold while stopping.
  SasRelay(std::string stateDir, Reply reply, Clock& clock = steadyClock());
  // Stops and joins.
  ~SasRelay();
  SasRelay(const SasRelay&) = delete;
  SasRelay& operator=(const SasRelay&) = delete;

  // One `sas` message: starts the request on the relay's task and returns at once. While a request of
  // this process is still waiting for the service, this one is refused at once with sasBusy (logged and
  // replied on the caller's thread). After stop() it does nothing.
  void request();

  // Ends a waiting request (its request file removed, no reply, nothing logged) and joins the task.
  // Idempotent; after it returns, `reply` is not called again.
  void stop();

 private:
  void run(SasFilesClaim claim, std::stop_token stop);

  const std::string stateDir_;
  const Reply reply_;
  Clock& clock_;
  LogBrake refusedLines_;  // requests refused while another waits
  std::mutex mu_;  // guards stopped_ and task_
  bool stopped_ = false;
  std::jthread task_;
};

}  // namespace qva

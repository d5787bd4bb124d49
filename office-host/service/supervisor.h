#pragma once
// Agent supervision: while the host is not exited from the tray and a session is attached to the
// console, exactly one agent runs in that session, on the normal desktop when a user is signed in there
// and on the logon desktop otherwise (or when the last agent recorded that the logon desktop was in
// front). An agent that keeps dying soon after its launch is relaunched with growing delays.
//
// The console sessions, the launcher and the process handles are seams: Windows has the terminal
// services, CreateProcessAsUser and process handles; the Linux build a stand-in session and child
// processes; the tests fakes that count what was closed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/errors.h"

namespace qva {

inline constexpr std::string_view normalDesktop = "winsta0\\default";
inline constexpr std::string_view logonDesktop = "winsta0\\Winlogon";

// An agent that dies sooner than this after its launch is a quick death: it is probably failing at
// start-up, and relaunching it at once would spin.
inline constexpr std::chrono::seconds quickDeathBound{10};
// The first quick deaths are relaunched at once: a desktop switch or two is no fault.
inline constexpr int quickDeathsFree = 3;
// The longest hold; a host that keeps failing is still retried once a minute.
inline constexpr std::chrono::seconds respawnWaitMax{60};
// How long stopping waits for the old process to end, so that its successor finds the single-instance
// lock free instead of dying of it.
inline constexpr std::chrono::seconds agentEndWait{5};

// The respawn throttle.
class RespawnGate {
 public:
  // An agent died after `lived`: returns how long to wait before the next launch (zero for none),
  // and holds launches back until now + that wait.
  std::chrono::seconds exited(std::chrono::nanoseconds lived, Clock::time_point now);
  // Forgets every death: after a long life, or an exit from the tray.
  void reset() {
    quick_ = 0;
    notBefore_.reset();
  }
  // True while launches are held back.
  bool holds(Clock::time_point now) const { return notBefore_ && now < *notBefore_; }
  int quick() const { return quick_; }
  std::optional<Clock::time_point> notBefore() const { return notBefore_; }

 private:
  int quick_ = 0;                                // quick deaths in a row
  std::optional<Clock::time_point> notBefore_;   // no launch before this; none: no hold
};

// An open handle on a launched process. Closing it (the destructor) never ends the process.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // True only when a wait with zero time-out times out; an error or an ended process is false.
  virtual bool running() = 0;
  // Ends the process with exit status 0; harmless when it has already ended.
  virtual void terminate() = 0;
  // Waits at most `limit` for the process to end; true when it has.
  virtual bool waitEnded(std::chrono::milliseconds limit) = 0;
};

// The agent process the service launched and holds.
struct AgentProc {
  std::uint32_t pid = 0;                    // for log lines
  std::unique_ptr<ProcessHandle> handle;    // open while the record lives; none after stop()
  std::uint32_t session = 0;                // the session it was launched into
  bool preLogon = false;                    // launched with --prelogon: nobody was signed in
  Clock::time_point started{};              // the moment of launch

  // True only with a handle whose process still runs.
  bool alive() const { return handle && handle->running(); }
  // Terminates the process (also when it has ended), waits up to agentEndWait for it to go, and
  // closes the handle. Without a handle it does nothing.
  void stop();
};

// The terminal services as supervision sees them.
class ConsoleSessions {
 public:
  virtual ~ConsoleSessions() = default;
  // The session attached to the physical console; none when no session is.
  virtual std::optional<std::uint32_t> activeConsoleSession() = 0;
  // True when a user is signed in to the session (their token can be had; it is closed at once).
  virtual bool userPresent(std::uint32_t session) = 0;
};

// Starts an agent in a session, on a desktop, with the service's configuration path.
class AgentLauncher {
 public:
  virtual ~AgentLauncher() = default;
  virtual Result<AgentProc> launch(std::uint32_t session, const std::string& desktop, const std::string& cfgPath,
                                   bool preLogon) = 0;
};

// The supervision half of the service: the agent record, the gate and the exited flag under one lock.
class Supervisor {
 public:
  struct Seams {
    ConsoleSessions& sessions;
    AgentLauncher& launcher;
    Clock& clock;
    std::string stateDir;  // the exited marker and the input-desktop record
    std::string cfgPath;   // handed on to every agent
  };
  explicit Supervisor(Seams seams) : seams_(std::move(seams)) {}

  // Makes the world match the rule once. False when the host is exited from the tray or no session is
  // attached to the console; true otherwise, also while a launch is held back or has just failed.
  bool ensureAgent();
  bool isExited();
  // Stops the agent held, if any, and drops it. The gate is left as it is: this is no death.
  void stopAgent();

  // What tests look at.
  std::optional<std::uint32_t> agentPidForTesting();
  RespawnGate gateForTesting();

 private:
  // Terminates and drops the agent; the caller holds mu_.
  void dropAgent();

  Seams seams_;
  std::mutex mu_;                    // guards agent_, gate_ and exited_
  std::optional<AgentProc> agent_;   // the agent launched and still held
  RespawnGate gate_;
  bool exited_ = false;              // honouring an exit from the tray
};

// The agent's command line: "<exe>" --config "<cfg>" --desktop "<desktop>" [--prelogon], each value
// quoted by the rules the C runtime reads command lines with, so that a quote or a trailing backslash
// in a value cannot end it early or add an argument.
std::string agentCommandLine(std::string_view exe, std::string_view cfgPath, std::string_view desktop, bool preLogon);

}  // namespace qva

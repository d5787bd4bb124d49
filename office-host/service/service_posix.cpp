// The Linux build's service: the control loop in the foreground until SIGTERM or SIGINT, agents as child
// processes, and a stand-in console.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <thread>
#include <vector>

#include "base/stoprequest.h"
#include "base/fs.h"
#include "base/standins.h"
#include "base/system.h"
#include "desktop/statefiles.h"
#include "service/serviceplatform.h"

extern char** environ;

namespace qva {
namespace {

// A child process by its pid. The child is reaped as soon as it is seen to have ended, so none is
// left a zombie; after that the handle only remembers that it ended.
class ChildHandle final : public ProcessHandle {
 public:
  explicit ChildHandle(pid_t pid) : pid_(pid) {}
  ~ChildHandle() override { (void)reaped(); }

  bool running() override { return !reaped(); }
  void terminate() override {
    // Abrupt, as the Windows build's TerminateProcess is.
    if (!reaped()) ::kill(pid_, SIGKILL);
  }
  bool waitEnded(std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reaped()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  bool reaped() {
    if (ended_) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // An error (no such child) also means there is nothing left to wait for.
    if (r == pid_ || r < 0) ended_ = true;
    return ended_;
  }
  const pid_t pid_;
  bool ended_ = false;
};

// The console as the stand-ins' file "console-session" describes it: "<id>" (somebody signed in),
// "<id> nobody" (the logon screen), or "none" (no session attached). Without the file: session 1
// with the current user signed in.
class StandInConsole final : public ConsoleSessions {
 public:
  std::optional<std::uint32_t> activeConsoleSession() override { return read().session; }
  bool userPresent(std::uint32_t) override { return read().user; }

 private:
  struct State {
    std::optional<std::uint32_t> session = 1;
    bool user = true;
  };
  static State read() {
    State s;
    auto dir = standInDir();
    if (!dir) return s;
    auto text = fs::readFile(fs::join(*dir, "console-session"), 256);
    if (!text) return s;
    std::string_view t = trimSpace(*text);
    if (t == "none") return {std::nullopt, false};
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
    if (ec != std::errc()) return s;
    s.session = id;
    s.user = trimSpace(std::string_view(end, t.data() + t.size() - end)) != "nobody";
    return s;
  }
};

class ChildLauncher final : public AgentLauncher {
 public:
  Result<AgentProc> launch(std::uint32_t session, const std::string& desktop, const std::string& cfgPath,
                           bool preLogon) override {
    auto exe = fs::exePath();
    if (!exe) return fail(wrap(exe.error(), "locate exe"));
    std::vector<std::string> args = {*exe, "--config", cfgPath, "--desktop", desktop};
    if (preLogon) args.push_back("--prelogon");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // No standard streams, as the Windows build's agent has none: it logs to its own file, and a
    // pipe of the service's that nobody reads must not stall it.
    posix_spawn_file_actions_t streams;
    ::posix_spawn_file_actions_init(&streams);
    for (int fd : {0, 1, 2}) ::posix_spawn_file_actions_addopen(&streams, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, exe->c_str(), &streams, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&streams);
    if (err != 0) return fail(wrap(systemError(static_cast<std::uint32_t>(err)), "spawn " + *exe));
    AgentProc proc;
    proc.pid = static_cast<std::uint32_t>(pid);
    proc.handle = std::make_unique<ChildHandle>(pid);
    proc.session = session;
    proc.preLogon = preLogon;
    proc.started = steadyClock().now();
    return proc;
  }
};

}  // namespace

void prepareServiceProcess() { prepareForStopRequests(); }

ConsoleSessions& systemConsoleSessions() {
  static StandInConsole console;
  return console;
}

AgentLauncher& systemAgentLauncher() {
  static ChildLauncher launcher;
  return launcher;
}

// No start event and no Ctrl+Alt+Delete here: `--start` is Windows-only, and a test plays the
// service's half of Ctrl+Alt+Delete.
std::unique_ptr<StartSignal> newSystemStartEvent() { return nullptr; }
void serveSystemSasRequest() {}

Result<void> runUnderServiceManager(ServiceHandler handler) {
  ControlQueue queue;
  // SIGTERM or SIGINT: a stop control, as the service manager would send.
  std::jthread signals([&queue](std::stop_token stop) {
    if (waitForStopRequest(stop)) queue.push({controlStop, 0, {}});
  });
  (void)handler(queue, [](const ServiceStatus&) {});
  signals.request_stop();
  return {};
}

}  // namespace qva

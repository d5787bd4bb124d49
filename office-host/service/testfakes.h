#pragma once
// Fakes of the supervision seams, shared by the service's tests: processes that a test ends at will,
// handles that count their closing, a console whose session and user a test sets, a launcher that
// records every launch and can be made to fail.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "service/supervisor.h"

namespace qva::testing {

// One launched process as the test sees it.
struct FakeProcess {
  std::uint32_t pid = 0;
  bool running = true;
  int terminations = 0;
  int handlesClosed = 0;
  bool waitFails = false;  // the handle cannot be waited on
};

class FakeProcessHandle final : public ProcessHandle {
 public:
  explicit FakeProcessHandle(std::shared_ptr<FakeProcess> p) : p_(std::move(p)) {}
  ~FakeProcessHandle() override { ++p_->handlesClosed; }
  bool running() override { return !p_->waitFails && p_->running; }
  void terminate() override {
    ++p_->terminations;
    p_->running = false;
  }
  bool waitEnded(std::chrono::milliseconds) override { return !p_->running; }

 private:
  std::shared_ptr<FakeProcess> p_;
};

class FakeConsole final : public ConsoleSessions {
 public:
  std::optional<std::uint32_t> session = 1;
  bool user = true;
  int sessionQueries = 0;
  std::optional<std::uint32_t> activeConsoleSession() override {
    ++sessionQueries;
    return session;
  }
  bool userPresent(std::uint32_t) override { return user; }
};

struct Launch {
  std::uint32_t session;
  std::string desktop;
  std::string cfgPath;
  bool preLogon;
  std::shared_ptr<FakeProcess> process;  // none when the launch failed
};

class FakeLauncher final : public AgentLauncher {
 public:
  explicit FakeLauncher(Clock& clock) : clock_(clock) {}
  int failuresLeft = 0;  // the next this many launches fail
  std::vector<Launch> launches;

  Result<AgentProc> launch(std::uint32_t session, const std::string& desktop, const std::string& cfgPath,
                           bool preLogon) override {
    if (failuresLeft > 0) {
      --failuresLeft;
      launches.push_back({session, desktop, cfgPath, preLogon, nullptr});
      return fail("SetTokenInformation(TokenSessionId=1): A required privilege is not held by the client.");
    }
    auto process = std::make_shared<FakeProcess>();
    process->pid = nextPid_++;
    launches.push_back({session, desktop, cfgPath, preLogon, process});
    AgentProc proc;
    proc.pid = process->pid;
    proc.handle = std::make_unique<FakeProcessHandle>(process);
    proc.session = session;
    proc.preLogon = preLogon;
    proc.started = clock_.now();
    return proc;
  }

  // The process of the last successful launch.
  std::shared_ptr<FakeProcess> last() const {
    for (auto it = launches.rbegin(); it != launches.rend(); ++it)
      if (it->process) return it->process;
    return nullptr;
  }
  int successful() const {
    int n = 0;
    for (const auto& l : launches) n += l.process ? 1 : 0;
    return n;
  }

 private:
  Clock& clock_;
  std::uint32_t nextPid_ = 100;
};

}  // namespace qva::testing

#pragma once
// A scripted machine for the setup flows' tests: every call it takes is appended to one event list, in
// the order made, together with the clock's sleeps, so a test compares the flow's order whole.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/format.h"
#include "base/fs.h"
#include "setup/machine.h"
#include "testing/skippingclock.h"

namespace qva::setup::testing {

using Events = std::vector<std::string>;

// The clock's sleeps return at once and are recorded; time moves by what was slept.
inline void recordSleeps(qva::testing::SkippingClock& clock, Events& events) {
  clock.onSleep = [&clock, &events](Clock::time_point deadline) {
    events.push_back("sleep " + formatDuration(deadline - clock.now()));
  };
}

// One service manager with at most one service of each name.
class FakeServices final : public Services {
 public:
  struct Service {
    ServiceState state = ServiceState::running;
    int queriesUntilStopped = 1;  // after a stop, the queries that still report stopPending; -1: never stops
    bool marked = false;
    ServiceSettings settings;
    int starts = 0;
  };
  explicit FakeServices(Events& events) : events_(events) {}

  std::optional<Error> connectError;
  std::optional<Error> queryError;
  std::optional<Error> startError;
  int createsMarkedForDelete = 0;  // creations that fail with "marked for deletion" first
  std::map<std::string, Service> services;

  Result<std::unique_ptr<ServiceManager>> connect() override;

 private:
  friend class FakeManager;
  friend class FakeHandle;
  Events& events_;
  // Queries answered since the last stop, kept by service name rather than in the handle, so the
  // count goes on when the service is opened again.
  std::map<std::string, int> stopQueries_;
};

class FakeHandle final : public ServiceHandle {
 public:
  FakeHandle(FakeServices& s, std::string name) : s_(s), name_(std::move(name)) {}
  ~FakeHandle() override {
    s_.events_.push_back("close " + name_);
    // Looks the name up with find, not at: the entry may already be gone, and a destructor must
    // not throw. Deletion takes effect here, not in markForDeletion, so a marked service stays in
    // the table while its handle is open.
    auto it = s_.services.find(name_);
    if (it != s_.services.end() && it->second.marked) s_.services.erase(it);  // the last handle let go
  }
  void sendStop() override {
    s_.events_.push_back("stop " + name_);
    auto& svc = s_.services.at(name_);
    // Stopping a stopped service is recorded but changes nothing; otherwise the count restarts, so
    // a second stop begins the pending phase anew.
    if (svc.state == ServiceState::stopped) return;
    svc.state = ServiceState::stopPending;
    s_.stopQueries_[name_] = 0;
  }
  Result<ServiceState> query() override {
    auto& svc = s_.services.at(name_);
    // With queriesUntilStopped at 1, the first query compares 0 with 1 and still reports
    // stopPending; the second compares 1 with 1 and reports stopped. With 0 the first query
    // already reports stopped. A negative value ends the condition early, so the service stays
    // pending. This comes before the queryError check, so a failing query counts as well.
    if (svc.state == ServiceState::stopPending && svc.queriesUntilStopped >= 0 &&
        s_.stopQueries_[name_]++ >= svc.queriesUntilStopped)
      svc.state = ServiceState::stopped;
    if (s_.queryError) {
      s_.events_.push_back("query " + name_ + " fails");
      return fail(*s_.queryError);
    }
    // The state is recorded as its number, so the two queries above end in 3 (stopPending) and 1
    // (stopped).
    s_.events_.push_back(fmt::format("query {} {}", name_, static_cast<int>(svc.state)));
    return svc.state;
  }
  Result<void> markForDeletion() override {
    s_.events_.push_back("delete " + name_);
    s_.services.at(name_).marked = true;
    return {};
  }
  Result<void> start() override {
    s_.events_.push_back("start " + name_);
    auto& svc = s_.services.at(name_);
    if (s_.startError) return fail(*s_.startError);
    // A service that is still stopPending is refused here as well, so a flow has to see it stopped
    // before starting it. The starts counter rises only on success.
    if (svc.state != ServiceState::stopped) return fail(Error::system("An instance of the service is already running.", 1056));
    svc.state = ServiceState::running;
    ++svc.starts;
    return {};
  }

 private:
  FakeServices& s_;
  std::string name_;
};

class FakeManager final : public ServiceManager {
 public:
  explicit FakeManager(FakeServices& s) : s_(s) {}
  ~FakeManager() override { s_.events_.push_back("close manager"); }
  Result<std::unique_ptr<ServiceHandle>> open(const std::string& name) override {
    if (!s_.services.contains(name)) {
      s_.events_.push_back("open " + name + " fails");
      return fail(Error::system("The specified service does not exist as an installed service.", 1060));
    }
    s_.events_.push_back("open " + name);
    return std::make_unique<FakeHandle>(s_, name);
  }
  Result<std::unique_ptr<ServiceHandle>> create(const ServiceSettings& settings) override {
    // Counts down one failure per call: at 2, two creations fail with 1072 and the third goes on
    // to the name check.
    if (s_.createsMarkedForDelete > 0) {
      --s_.createsMarkedForDelete;
      s_.events_.push_back("create " + settings.name + " fails");
      return fail(Error::system("The specified service has been marked for deletion.", 1072));
    }
    // A service that is marked but whose handle is still open is still in the table, so creating
    // it again ends here with 1073.
    if (s_.services.contains(settings.name)) {
      s_.events_.push_back("create " + settings.name + " fails");
      return fail(Error::system("The specified service already exists.", 1073));
    }
    s_.events_.push_back("create " + settings.name + " " + settings.commandLine);
    // A new service begins stopped, so the flow must start it itself; its settings are kept for
    // the test to compare.
    s_.services[settings.name] = FakeServices::Service{.state = ServiceState::stopped, .settings = settings};
    return std::make_unique<FakeHandle>(s_, settings.name);
  }

 private:
  FakeServices& s_;
};

// Defined down here because make_unique needs FakeManager complete, and inline because several
// sources may include this header.
inline Result<std::unique_ptr<ServiceManager>> FakeServices::connect() {
  if (connectError) {
    events_.push_back("connect fails");
    return fail(*connectError);
  }
  events_.push_back("connect");
  return std::make_unique<FakeManager>(*this);
}

class FakeUninstallEntry final : public UninstallEntry {
 public:
  explicit FakeUninstallEntry(Events& events) : events_(events) {}
  std::optional<Error> writeError;
  std::vector<RegValue> values;
  Result<void> write(const std::vector<RegValue>& v) override {
    events_.push_back("write uninstall entry");
    // A failed write leaves the earlier values in place, so a test can tell a refused write from a
    // completed one.
    if (writeError) return fail(*writeError);
    values = v;
    return {};
  }
  Result<void> remove() override {
    events_.push_back("remove uninstall entry");
    values.clear();
    return {};
  }

 private:
  Events& events_;
};

class FakeShortcuts final : public ShortcutMaker {
 public:
  explicit FakeShortcuts(Events& events) : events_(events) {}
  std::optional<Error> error;
  std::vector<Shortcut> made;
  Result<void> make(const Shortcut& s) override {
    events_.push_back("shortcut " + s.path);
    if (error) return fail(*error);
    made.push_back(s);
    return {};
  }

 private:
  Events& events_;
};

class FakeElevation final : public Elevation {
 public:
  explicit FakeElevation(Events& events) : events_(events) {}
  bool elevated = true;
  bool isElevated() override { return elevated; }
  // Records the arguments and returns; the elevated flag stays as it was, so the caller carries on
  // as the unelevated process.
  void relaunchElevatedWith(const std::string& args) override { events_.push_back("relaunch elevated " + args); }

 private:
  Events& events_;
};

class FakeProcesses final : public Processes {
 public:
  explicit FakeProcesses(Events& events) : events_(events) {}
  std::optional<Error> detachedError;
  std::optional<Error> lockError;
  std::uint32_t pid = 4242;

  static std::string joined(const std::string& program, const std::vector<std::string>& args) {
    std::string s = program;
    for (const auto& a : args) s += " [" + a + "]";
    return s;
  }
  Result<std::uint32_t> runHidden(const std::string& program, const std::vector<std::string>& args) override {
    events_.push_back("run hidden " + joined(program, args));
    return 0u;
  }
  Result<void> runHere(const std::string& program, const std::vector<std::string>& args) override {
    events_.push_back("run here " + joined(program, args));
    return {};
  }
  Result<void> startDetached(const std::string& program, const std::string& commandLine,
                             const std::string& workingDir) override {
    events_.push_back("detached " + program + " | " + commandLine + " | in " + workingDir);
    if (detachedError) return fail(*detachedError);
    return {};
  }
  Result<void> deleteAtReboot(const std::string& path) override {
    events_.push_back("delete at reboot " + path);
    return {};
  }
  Result<void> keepAtReboot(const std::string& path) override {
    events_.push_back("keep at reboot " + path);
    return {};
  }
  Result<std::unique_ptr<ConsoleCloseWatch>> watchConsoleClose(std::function<void()> action) override {
    events_.push_back("watch console close");
    closeAction_ = std::move(action);
    return std::make_unique<Watch>(*this);
  }
  bool watchingConsole() const { return static_cast<bool>(closeAction_); }
  // The person closes the console window (or presses Ctrl+C) while the watch lives.
  void closeConsole() {
    events_.push_back("console closed");
    if (closeAction_) closeAction_();
  }
  std::uint32_t ownProcessId() override { return pid; }
  void setWorkingDir(const std::string& dir) override { events_.push_back("working dir " + dir); }
  Result<std::unique_ptr<SetupLock>> claimSetupLock() override {
    if (lockError) {
      events_.push_back("setup lock busy");
      return fail(*lockError);
    }
    events_.push_back("setup lock");
    return std::make_unique<Released>(events_);
  }

 private:
  struct Watch final : ConsoleCloseWatch {
    explicit Watch(FakeProcesses& p) : procs(p) {}
    ~Watch() override {
      procs.events_.push_back("console close watch ends");
      procs.closeAction_ = nullptr;
    }
    FakeProcesses& procs;
  };
  std::function<void()> closeAction_;
  struct Released final : SetupLock {
    explicit Released(Events& e) : events(e) {}
    ~Released() override { events.push_back("setup lock released"); }
    Events& events;
  };
  Events& events_;
};

// Files held as the real holder holds them: nobody changes them meanwhile, so what is read is what was
// there when the hold began. Signatures are what the test says they are.
class FakeFiles final : public FileHolder {
 public:
  explicit FakeFiles(Events& events) : events_(events) {}
  std::map<std::string, Signer> signers;  // files with a valid signature, by path; the rest are unsigned
  std::optional<Error> readError;

  Result<std::unique_ptr<HeldFile>> hold(const std::string& path) override {
    auto bytes = fs::readFile(path, std::int64_t{1} << 30);
    if (!bytes) return fail(bytes.error());
    return std::make_unique<Held>(*this, path, std::move(*bytes));
  }

 private:
  struct Held final : HeldFile {
    Held(FakeFiles& f, std::string p, std::string b) : files(f), path(std::move(p)), bytes(std::move(b)) {}
    Result<std::string> readAll(std::int64_t maxBytes) override {
      files.events_.push_back("read " + path);
      if (files.readError) return fail(*files.readError);
      if (static_cast<std::int64_t>(bytes.size()) > maxBytes) return fail("too large");
      return bytes;
    }
    Result<Signer> verifiedSigner() override {
      auto it = files.signers.find(path);
      if (it == files.signers.end()) return fail("no signature");
      return it->second;
    }
    FakeFiles& files;
    std::string path;
    std::string bytes;
  };
  Events& events_;
};

}  // namespace qva::setup::testing

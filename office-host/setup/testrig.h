#pragma once
// A whole scripted setup environment: a download folder with "the new program", an installation folder
// that does not exist yet, the fake machine, typed input, and every call and sleep in one event list.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/fs.h"
#include "config/config.h"
#include "setup/install.h"
#include "setup/testconsole.h"
#include "setup/testmachine.h"
#include "testing/tempdir.h"

namespace qva::setup::testing {

// Standard input whose reads are events too, so that a test sees what happened after a pause; onRead
// (when set) runs before each read, as if the person did something while the program waited.
class EventSource final : public ByteSource {
 public:
  EventSource(Events& events, std::string script, std::function<void()>* onRead = nullptr)
      : events_(events), script_(std::move(script)), onRead_(onRead) {}
  Result<std::size_t> read(char* buf, std::size_t size) override {
    if (onRead_ && *onRead_) (*onRead_)();
    events_.push_back("read input");
    const std::size_t n = std::min(size, script_.size() - pos_);
    script_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  Events& events_;
  std::string script_;
  std::size_t pos_ = 0;
  std::function<void()>* onRead_;
};

// Technician Mode is tested with the dialogue; here it only has to be reached.
class RefusingTechGateway final : public TechGateway {
 public:
  Result<TechLogin> techLogin(const std::string&, const std::string&, const std::string&) override {
    return fail("Wrong password.");
  }
  Result<std::string> practiceName(const std::string&, const std::string&, const std::string&) override {
    return fail("unused");
  }
  Result<void> doProvision(const ProvisioningPackage&, const std::string&, const std::string&, const std::string&,
                           const std::string&, const std::string&) override {
    return fail("unused");
  }
  std::string hostName() override { return "DESK-1"; }
};

struct Rig {
  explicit Rig(std::string typed = "")
      : reader(std::make_unique<EventSource>(events, std::move(typed), &onRead)),
        machine{services, entry, shortcuts, elevation, processes, files, folders()},
        env{.io = ConsoleIO{&reader, &console, [this](std::string_view s) { out += s; }},
            .err = [this](std::string_view s) { err += s; },
            .freshReader = [this] {
              events.push_back("fresh reader");
              return std::make_unique<InputReader>(std::make_unique<EventSource>(events, "\n"));
            },
            .machine = machine,
            .clock = clock,
            .tech = tech,
            .tree = nativeTreeOps(),
            .enroll = [this](const std::string& gw, const std::string& code, const std::string& cfg) -> Result<void> {
              events.push_back("enroll " + gw + " " + code);
              if (enrollError) return fail(*enrollError);
              return writeEnrolledConfig(cfg, {.gateway = gw, .practiceId = "P-7", .tokenEnc = "c2VjcmV0", .heartbeatUrl = ""});
            },
            .provisioning = [this] { return package; },
            .exePath = [this]() -> Result<std::string> { return exe; },
            .version = "0.3.21",
            .defaultGateway = "gw.default.example"} {
    recordSleeps(clock, events);
    (void)fs::makeDirs(download());
    (void)fs::writeFile(exe, "the new program");
  }

  std::string download() const { return fs::join(tmp.path(), "download"); }
  std::string dir() const { return fs::join(tmp.path(), "Quelmar Veraduz Azirer"); }
  std::string cfg() const { return fs::join(dir(), "config.json"); }
  // The installed program's path, distinct from exe, which starts out as the downloaded copy; a
  // test that runs from inside the installation sets exe to this.
  std::string target() const { return fs::join(dir(), "quelmar-veraduz-azirer.exe"); }
  MachineFolders folders() const {
    // Built anew on each call and copied into machine at construction: a test that overwrites
    // machine.folders changes what the flow sees, but not what this returns. The folders are named
    // here, not created.
    return {.installDir = dir(),
            .systemDir = fs::join(tmp.path(), "System32"),
            .powershell = fs::join(fs::join(tmp.path(), "System32"), "powershell.exe"),
            .commonPrograms = fs::join(tmp.path(), "Programs"),
            .publicDesktop = fs::join(tmp.path(), "Public Desktop")};
  }
  // An installed computer: the program, a configuration with a plain token, logs.
  void installed(std::string_view config = R"({"gateway":"gw.old.example","practiceId":"P-1","token":"t"})") {
    (void)fs::makeDirs(fs::join(dir(), "logs"));
    (void)fs::writeFile(target(), "the old program");
    (void)fs::writeFile(cfg(), config);
  }
  void serviceRunning(int queriesUntilStopped = 1) {
    // Replaces an entry of the same name, with default settings and no starts counted; pass -1 for
    // a service that stays in stopPending after a stop.
    services.services[std::string(serviceName)] = {.state = ServiceState::running,
                                                   .queriesUntilStopped = queriesUntilStopped};
  }

  qva::testing::TempDir tmp;
  Events events;
  std::function<void()> onRead;
  qva::testing::SkippingClock clock;
  FakeServices services{events};
  FakeUninstallEntry entry{events};
  FakeShortcuts shortcuts{events};
  FakeElevation elevation{events};
  FakeProcesses processes{events};
  FakeFiles files{events};
  RefusingTechGateway tech;
  FakeConsole console;
  InputReader reader;
  std::string out, err;
  std::optional<Error> enrollError;
  std::optional<ProvisioningPackage> package;
  std::string exe = fs::join(download(), "quelmar-veraduz-azirer.exe");
  Machine machine;
  SetupEnv env;
};

// The service's name as the fakes record it.
inline std::string svc() { return std::string(serviceName); }

}  // namespace qva::setup::testing

// The Linux build's tray: no notification area, so the icon's state is a stand-in file that tests
// read, and the menu is a stand-in file that tests write.
//   tray          the icon's state, rewritten whole on each change; missing while there is no icon:
//                   tip <the icon's tip>
//                   status <the status line>
//                   notice <title>\t<body>      one line for each of the last notices, oldest first
//                 (in titles and bodies a backslash is written \\, a line feed \n, a tab \t)
//   tray-command  read every 200 ms and removed: "open-log-folder", or "exit" followed by "yes" or
//                 "no" (the answer to the question) acts as that menu item would; an empty file is left
//                 for the next round (a writer should write it whole and rename it into place)
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/format.h"
#include "base/fs.h"
#include "base/logger.h"
#include "base/standins.h"
#include "config/config.h"
#include "desktop/exitmarker.h"
#include "desktop/statefiles.h"
#include "signaling/host.h"
#include "tray/tray.h"

namespace qva {
namespace {

// How often the stand-in files are looked at: the same pace as the permission question's stand-in.
constexpr std::chrono::milliseconds pollInterval{200};
// Enough notices for a test to see a few in a row.
constexpr std::size_t noticesKept = 5;
// A command is a few words.
constexpr std::int64_t commandMax = 4096;

std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

class StandInWindow final : public TrayWindow {
 public:
  StandInWindow(TrayCore& core, std::string dir, std::atomic<bool>& answer)
      : core_(core), dir_(std::move(dir)), answer_(answer) {}

  Result<void> addIcon() override {
    // Asked before the lock: the host answers under its own.
    std::string status = core_.statusText();
    std::lock_guard lock(mu_);
    shown_ = true;
    status_ = std::move(status);
    return writeLocked();
  }
  void deleteIcon() override {
    std::lock_guard lock(mu_);
    shown_ = false;
    (void)fs::removeFile(file("tray"));
  }
  void showBalloon(const std::u16string& title, const std::u16string& body) override {
    std::lock_guard lock(mu_);
    notices_.emplace_back(fromUTF16(title), fromUTF16(body));
    if (notices_.size() > noticesKept) notices_.pop_front();
    // As NIM_MODIFY on an icon that is not there: nothing to show.
    if (shown_) (void)writeLocked();
  }
  void showMenu(const std::vector<MenuItem>&) override {}
  // No "TaskbarCreated" here (registerTaskbarCreated below), so the core never arms the timer.
  void startReAddTimer(std::chrono::milliseconds) override {}
  void stopReAddTimer() override {}
  void postQuit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  void postStop() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
  }
  std::optional<std::uint32_t> registerTaskbarCreated() override { return std::nullopt; }

  void runMessageLoop() override {
    for (;;) {
      bool stop;
      {
        std::unique_lock lock(mu_);
        if (quit_) return;
        wake_.wait_for(lock, pollInterval, [this] { return stop_ || quit_; });
        if (quit_) return;
        stop = std::exchange(stop_, false);
      }
      if (stop) {
        core_.handle(trayStopMessage, 0, 0);
        continue;
      }
      command();
      refreshStatus();
    }
  }

 private:
  std::string file(std::string_view name) const { return fs::join(dir_, name); }

  Result<void> writeLocked() {
    std::string text = "tip " + std::string(trayTitle) + "\nstatus " + status_ + "\n";
    for (const auto& [title, body] : notices_) text += "notice " + escape(title) + "\t" + escape(body) + "\n";
    return fs::replaceFile(file("tray"), text);
  }

  void refreshStatus() {
    const std::string status = core_.statusText();
    std::lock_guard lock(mu_);
    if (!shown_ || status == status_) return;
    status_ = status;
    (void)writeLocked();
  }

  void command() {
    const std::string path = file("tray-command");
    auto text = fs::readFile(path, commandMax);
    // An empty file is one still being written: it is read again on the next round.
    if (!text || trimSpace(*text).empty()) return;
    (void)fs::removeFile(path);
    std::vector<std::string> words;
    std::string_view rest = trimSpace(*text);
    while (!rest.empty()) {
      const auto end = rest.find_first_of(" \t\r\n");
      words.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : trimSpace(rest.substr(end));
    }
    if (words.size() == 1 && words[0] == "open-log-folder") {
      core_.handle(msgCommand, cmdOpenLogFolder, 0);
    } else if (words.size() == 2 && words[0] == "exit" && (words[1] == "yes" || words[1] == "no")) {
      answer_ = words[1] == "yes";
      core_.handle(msgCommand, cmdExit, 0);
    } else {
      log::printf("tray: stand-in command not understood: {}", quote(*text));
    }
  }

  TrayCore& core_;
  const std::string dir_;
  std::atomic<bool>& answer_;
  std::mutex mu_;  // guards everything below; balloons come from other threads
  std::condition_variable wake_;
  bool shown_ = false;
  bool quit_ = false;
  bool stop_ = false;
  std::string status_;
  std::deque<std::pair<std::string, std::string>> notices_;
};

class StandInPlatform final : public TrayPlatform {
 public:
  StandInPlatform(std::string dir, StopWaiter wait) : dir_(std::move(dir)), wait_(std::move(wait)) {}

  Result<void> registerWindowClass() override { return {}; }
  Result<std::unique_ptr<TrayWindow>> createWindow(TrayCore& core) override {
    return std::make_unique<StandInWindow>(core, dir_, answer_);
  }
  bool waitForStopRequest(std::stop_token stop) override { return wait_(std::move(stop)); }

  // The answer that came with the last "exit" command.
  bool answer() const { return answer_; }

 private:
  std::string dir_;
  StopWaiter wait_;
  std::atomic<bool> answer_{false};
};

}  // namespace

void platformRun(Host& host, const Config& config, bool preLogon, const StopWaiter& waitForStop) {
  auto dir = standInDir();
  if (preLogon || !dir) {
    if (!preLogon) log::printf("tray: {} \u2014 running without a tray icon", dir.error().message());
    waitForStop({});
    return;
  }
  StandInPlatform platform(*dir, waitForStop);
  const std::string state = stateDir();
  runTray(platform, TrayDeps{
                        .connected = [&host] { return host.connected(); },
                        .gateway = config.Gateway,
                        .confirmExit = [&platform] { return platform.answer(); },
                        .markExited = [state] { return markExited(state); },
                        .openLogFolder =
                            [] {
                              openLogFolder(consoleUserLauncher(), "/usr/bin/xdg-open",
                                            fs::join(fs::exeDir(), "logs"));
                            },
                    });
}

}  // namespace qva

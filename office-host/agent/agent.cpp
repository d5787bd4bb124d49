#include "agent/agent.h"

#include <algorithm>

#include "agent/allocator.h"
#include "agent/singleinstance.h"
#include "base/cappedlog.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/logger.h"
#include "base/stoprequest.h"
#include "base/system.h"
#include "base/clock.h"
#include "clipboard/clipsession.h"
#include "config/config.h"
#include "desktop/desktopwatch.h"
#include "desktop/inputdesktop.h"
#include "desktop/statefiles.h"
#include "files/fileschannel.h"
#include "files/outbox.h"
#include "files/receive.h"
#include "gateway/heartbeat.h"
#include "screen/capture.h"
#include "screen/displayfeed.h"
#include "session/sasrequester.h"
#include "session/session.h"
#include "signaling/host.h"
#include "tray/tray.h"

#include <stop_token>
#include <thread>

namespace qva {
namespace {

FilesHandlerFactory newFilesHandlers() {
  return files::filesHandlerFactory(
      {.newReceiver = files::receiverFactory(), .newSender = files::senderFactory()});
}

}  // namespace

bool preLogonMode(bool preLogonFlag, std::string_view desktop) {
  return preLogonFlag || sameDesktop("Winlogon", desktop);
}

void logDisplays(Displays& displays) {
  std::vector<Rect> bounds = displays.bounds();
  const size_t n = std::max<size_t>(bounds.size(), 1);
  for (size_t i = 0; i < n; ++i) {
    Rect r = i < bounds.size() ? bounds[i] : bounds.empty() ? Rect{} : bounds[0];
    log::printf("display {}: {}x{} at ({},{})", i + 1, r.w, r.h, r.x, r.y);
  }
  Rect v = displays.virtualScreen();
  log::printf("click area: {}x{} at ({},{})", v.w, v.h, v.x, v.y);
}

int runAgent(const AgentArgs& args) {
  prepareForStopRequests();
  const std::string exeDir = fs::exeDir();
  const std::string& configPath = args.configPath;

  openCappedLog(exeDir, "host.log");

  auto config = loadConfig(configPath);
  if (!config) {
    if (config.error().is(errNotExist())) {
      log::printf("not enrolled: no config at {}", configPath);
      writeStderr("\n" + args.usage);
      exitProcess(1);
    }
    log::fatalf("config ({}): {}", configPath, config.error().message());
  }

  log::printf("v{} starting for practice {} via {}", QVA_VERSION, quote(config->PracticeID), config->Gateway);
  logDisplays(*systemDisplays());

  if (claimHostInstance() == InstanceClaim::refused) {
    log::line(
        "another Quelmar Connect host is already running on this computer; nothing to do. The Windows service "
        "starts it at boot -- this copy is not needed.");
    return 0;
  }

  // One capture per display for every viewer: the registry of display feeds is the agent's, shared by
  // all its sessions. It holds its feeds weakly; each feed runs while a session streams its display
  // and is stopped, its thread joined, by the last session to let go of it.
  returnLargeBlocksToTheSystem();  // before any feed allocates its frame buffers
  std::shared_ptr<Displays> displays = systemDisplays();
  auto feeds = std::make_shared<DisplayFeeds>(displays, [] { return newScreenCapturer(); });

  // The signaling and heartbeat tasks are owned here: stopped and joined at shut-down, the heartbeat's
  // wait ending at once and its request, if one is under way, within its own time-out.
  std::shared_ptr<Host> host =
      newHost(*config, {.newSession = sessionFactory({.displays = displays,
                                                      .feeds = feeds,
                                                      .newSas = stateFolderSas(stateDir(), steadyClock()),
                                                      .newClipboard = clipboard::clipboardFactory(clipboard::systemClipboard(), steadyClock()),
                                                      .newFilesHandler = newFilesHandlers(),
                                                      .preLogon = args.preLogon}),
                        .grantFile = consentFile(stateDir())});
  std::jthread signaling([host] { host->run(); });
  std::jthread heartbeat([cfg = *config, host](std::stop_token stop) {
    heartbeatLoop(cfg, [host] { return host->connected(); }, std::move(stop));
  });

  if (args.desktop.empty()) {
    log::line(
        "agent: no --desktop given, so the input desktop is not watched; Ctrl+Alt+Delete and the lock screen will "
        "not be visible from a viewer");
  } else {
    log::printf("agent: watching the input desktop; ours is {}", quote(args.desktop));
  }
  // Returns at once without --desktop. A stand-down ends the process from this task.
  std::jthread watcher([desktop = args.desktop, host](std::stop_token stop) {
    watchInputDesktop(desktop, [host] { return host->viewing(); }, std::move(stop));
  });

  // The tray on the normal desktop; in pre-logon mode only the wait for a stop request.
  platformRun(*host, *config, args.preLogon, [](std::stop_token stop) { return waitForStopRequest(std::move(stop)); });
  log::line("shutting down");
  // The watcher asks the host whether anybody is viewing: it ends before the host stops.
  watcher.request_stop();
  watcher.join();
  heartbeat.request_stop();
  host->stop();
  signaling.join();
  heartbeat.join();
  return 0;
}

}  // namespace qva

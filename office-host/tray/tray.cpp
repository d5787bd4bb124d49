#include "tray/tray.h"

#include <thread>

#include "base/logger.h"

namespace qva {

void runTray(TrayPlatform& platform, TrayDeps deps) {
  // Shared with the notice hook: a notice under way when the loop ends still holds it.
  auto core = std::make_shared<TrayCore>(std::move(deps));
  if (auto registered = platform.registerWindowClass(); !registered) {
    log::printf("tray: RegisterClassEx failed (err {}) \u2014 running without a tray icon",
                registered.error().code().value_or(0));
  }
  auto window = platform.createWindow(*core);
  if (!window) {
    log::printf("tray: CreateWindowEx failed (err {}) \u2014 running without a tray icon",
                window.error().code().value_or(0));
    platform.waitForStopRequest({});
    return;
  }
  TrayWindow& w = **window;
  core->attach(w);
  // Stopped and joined below once the loop has ended for any reason.
  std::jthread stopSignal([&platform, &w](std::stop_token stop) {
    if (platform.waitForStopRequest(stop)) w.postStop();
  });
  core->addIcon();
  setDesktopNotifier(core);
  if (auto msg = w.registerTaskbarCreated()) core->setTaskbarCreated(*msg);
  w.runMessageLoop();
  w.deleteIcon();
  setDesktopNotifier(nullptr);
  core->detach();
  stopSignal.request_stop();
}

void openLogFolder(ConsoleUserLauncher& launcher, const std::string& program, const std::string& folder) {
  if (auto started = launcher.start(program, {folder}); !started) {
    log::printf("tray: open log folder: {}", started.error().message());
  }
}

}  // namespace qva

#pragma once
// The tray on the agent's main thread: the hidden window, the icon, the stop-signal task and the
// message loop, in that order, through a platform interface (the Windows shell, the Linux build's
// stand-in files, or a test's fake).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/errors.h"
#include "desktop/consoleuser.h"
#include "tray/trayicon.h"

namespace qva {

struct Config;
class Host;

class TrayWindow : public TrayShell {
 public:
  // Posts the stop message to the window; any thread.
  virtual void postStop() = 0;
  // The number of Explorer's "TaskbarCreated" broadcast, once registered.
  virtual std::optional<std::uint32_t> registerTaskbarCreated() = 0;
  // Gets and dispatches messages on this thread until the quit message or an error.
  virtual void runMessageLoop() = 0;
};

class TrayPlatform {
 public:
  virtual ~TrayPlatform() = default;
  // The error carries the system's number.
  virtual Result<void> registerWindowClass() = 0;
  // The hidden window, its procedure handing messages to core, with the icon loaded.
  virtual Result<std::unique_ptr<TrayWindow>> createWindow(TrayCore& core) = 0;
  // Blocks until an interrupt or termination request (true) or until stop is requested (false).
  virtual bool waitForStopRequest(std::stop_token stop) = 0;
};

// Runs the tray until its loop ends: by Exit, by the stop signal, or by WM_DESTROY. Without a window
// the thread waits for the stop signal instead. The desktop-notice hook is set while the loop runs.
void runTray(TrayPlatform& platform, TrayDeps deps);

// Blocks until an interrupt or termination request (true) or until stop is requested (false).
using StopWaiter = std::function<bool(std::stop_token)>;

// "Open log folder": Explorer (by its full path) on the folder, as the person at the console; a
// failure, nobody signed in among them, is logged and nothing else happens.
void openLogFolder(ConsoleUserLauncher& launcher, const std::string& program, const std::string& folder);

// The agent's main thread once its tasks run: in pre-logon mode only the wait for a stop request;
// otherwise hide the console and run the tray for the host until it ends.
void platformRun(Host& host, const Config& config, bool preLogon, const StopWaiter& waitForStop);

}  // namespace qva

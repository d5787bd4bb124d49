#pragma once
// The tray's Windows platform: a hidden top-level window and Shell_NotifyIcon.
#include <windows.h>

#include <string>

#include "tray/tray.h"

namespace qva {

struct LoadedIcon {
  HICON icon;
  bool fromFile;  // false: the system's standard application icon
};

// The icon file at the system's default icon size, else IDI_APPLICATION.
LoadedIcon loadTrayIcon(const std::string& path);

// %SystemRoot%\explorer.exe, from the system rather than the environment.
std::string explorerPath();

class ShellTrayPlatform final : public TrayPlatform {
 public:
  ShellTrayPlatform(std::string iconPath, StopWaiter wait) : iconPath_(std::move(iconPath)), wait_(std::move(wait)) {}
  Result<void> registerWindowClass() override;
  Result<std::unique_ptr<TrayWindow>> createWindow(TrayCore& core) override;
  bool waitForStopRequest(std::stop_token stop) override;

 private:
  std::string iconPath_;
  StopWaiter wait_;
};

}  // namespace qva

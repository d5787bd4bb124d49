#pragma once
// Balloon notices at the tray icon, for work on other threads ("File received"). The tray sets the
// hook while its message loop runs; at any other time, and in pre-logon mode, a notice goes nowhere.

#include <memory>
#include <string_view>

namespace qva {

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // Any thread.
  virtual void notify(std::string_view title, std::string_view body) = 0;
};

// Shows a notice through the hook; false when no tray is up.
bool notifyDesktop(std::string_view title, std::string_view body);

// Sets (or, with nullptr, clears) the hook. A notice under way while the hook is cleared keeps its own
// reference to the notifier, so the notifier outlives it.
void setDesktopNotifier(std::shared_ptr<DesktopNotifier> notifier);

}  // namespace qva

#include "desktop/notify.h"

#include <mutex>

namespace qva {
namespace {

std::mutex hookMu;
std::shared_ptr<DesktopNotifier> hook;  // guarded by hookMu

std::shared_ptr<DesktopNotifier> currentNotifier() {
  std::lock_guard lock(hookMu);
  return hook;
}

}  // namespace

bool notifyDesktop(std::string_view title, std::string_view body) {
  // The notice is shown outside the lock: the notifier may call into the shell.
  auto notifier = currentNotifier();
  if (!notifier) return false;
  notifier->notify(title, body);
  return true;
}

void setDesktopNotifier(std::shared_ptr<DesktopNotifier> notifier) {
  std::lock_guard lock(hookMu);
  hook = std::move(notifier);
}

}  // namespace qva

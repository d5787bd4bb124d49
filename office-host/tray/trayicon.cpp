#include "tray/trayicon.h"

#include "base/logger.h"
#include "base/utf8.h"

namespace qva {

// units counts the terminator, so the result has at most units - 1 code units. With units 4, two
// letters and an emoji make 4 code units and are cut to 3; the third is then half a pair and goes
// too, leaving the two letters.
std::optional<std::u16string> utf16Fit(std::string_view text, std::size_t units) {
  if (text.find('\0') != std::string_view::npos || units == 0) return std::nullopt;
  std::u16string out = toUTF16(text);
  if (out.size() > units - 1) {
    out.resize(units - 1);
    // Half a pair is no character: the shell would show garbage in its place.
    if (!out.empty() && out.back() >= 0xD800 && out.back() <= 0xDBFF) out.pop_back();
  }
  return out;
}

// The buffer must have room for units code units; on false nothing has been written to it.
bool utf16Into(char16_t* buffer, std::size_t units, std::string_view text) {
  auto fitted = utf16Fit(text, units);
  if (!fitted) return false;
  fitted->copy(buffer, fitted->size());
  buffer[fitted->size()] = u'\0';
  return true;
}

std::string statusText(bool connected, std::string_view gateway) {
  if (connected) return "Connected to " + std::string(gateway);
  return "Not connected \u2014 retrying\u2026";
}

// A missing connected callback counts as not connected.
std::string TrayCore::statusText() const { return qva::statusText(deps_.connected && deps_.connected(), deps_.gateway); }

std::vector<MenuItem> TrayCore::menu() const {
  return {
      {cmdStatus, statusText()}, {0, ""}, {cmdOpenLogFolder, "Open log folder"}, {0, ""},
      {cmdExit, "Exit Quelmar Veraduz Azirer"},
  };
}

void TrayCore::setTaskbarCreated(std::uint32_t msg) {
  QVA_CHECK_OWNER(mainThread_, "TrayCore::setTaskbarCreated");
  taskbarCreated_ = msg;
}

namespace {

void logAddFailed(const Error& err) {
  log::printf("tray: Shell_NotifyIcon(NIM_ADD) failed (err {}) \u2014 no icon in the notification area",
              err.code().value_or(0));
}

}  // namespace

void TrayCore::addIcon() {
  QVA_CHECK_OWNER(mainThread_, "TrayCore::addIcon");
  lastAdd_ = deps_.clock->now();
  auto added = shell_->addIcon();
  lastAddFailed_ = !added;
  if (!added) {
    logAddFailed(added.error());
    return;
  }
  log::line("tray: icon added");
}

void TrayCore::reAdd() {
  if (reAddPending_) {
    // Done now: the armed timer has nothing left to do.
    shell_->stopReAddTimer();
    reAddPending_ = false;
  }
  lastAdd_ = deps_.clock->now();
  auto added = shell_->addIcon();
  const bool failed = !added;
  if (failed && !lastAddFailed_) logAddFailed(added.error());
  if (!failed && lastAddFailed_) log::line("tray: icon added");
  lastAddFailed_ = failed;
}

void TrayCore::taskbarCreated() {
  const Clock::time_point now = deps_.clock->now();
  if (!lastAdd_ || now - *lastAdd_ >= reAddInterval) {
    reAdd();
    return;
  }
  // Too soon after the last add: one more add when the interval is over, however many arrive until then.
  if (reAddPending_) return;
  reAddPending_ = true;
  shell_->startReAddTimer(std::chrono::ceil<std::chrono::milliseconds>(*lastAdd_ + reAddInterval - now));
}

void TrayCore::balloon(std::string_view title, std::string_view body) {
  auto t = utf16Fit(title, balloonTitleUnits);
  auto b = utf16Fit(body, balloonBodyUnits);
  std::lock_guard lock(shellMu_);
  if (!shell_) return;
  // A text that cannot be written stays empty in the record's copy, as it would in a fresh record.
  shell_->showBalloon(t.value_or(u""), b.value_or(u""));
}

void TrayCore::attach(TrayShell& shell) {
  QVA_CHECK_OWNER(mainThread_, "TrayCore::attach");
  std::lock_guard lock(shellMu_);
  shell_ = &shell;
}

// balloon keeps the lock during its shell call, so this waits for one under way; later ones find
// no shell and return.
void TrayCore::detach() {
  std::lock_guard lock(shellMu_);
  shell_ = nullptr;
}

void TrayCore::exit() {
  // With no way to ask, the answer is no and the tray stays.
  if (!deps_.confirmExit || !deps_.confirmExit()) return;
  // A marker that cannot be written is logged but does not stop the exit.
  if (auto marked = deps_.markExited(); !marked) {
    log::printf("tray: exit: could not tell the service ({}); it will start the host again", marked.error().message());
  } else {
    log::line("tray: exited by the person at this computer; off until started from the Start menu or a restart");
  }
  shell_->deleteIcon();
  shell_->postQuit();
}

void TrayCore::command(std::uint16_t id) {
  switch (id) {
    case cmdStatus:
      balloon(trayTitle, statusText());
      break;
    case cmdOpenLogFolder:
      if (deps_.openLogFolder) deps_.openLogFolder();
      break;
    case cmdExit:
      exit();
      break;
    default:
      break;
  }
}

std::optional<std::intptr_t> TrayCore::handle(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
  QVA_CHECK_OWNER(mainThread_, "TrayCore::handle");
  if (!shell_) return std::nullopt;
  if (taskbarCreated_ && msg == *taskbarCreated_) {
    // Explorer started again with an empty notification area, or some program says so.
    taskbarCreated();
    return 0;
  }
  switch (msg) {
    case msgTimer:
      if (wParam != reAddTimerId) return std::nullopt;
      // A message of a timer stopped since is left alone.
      if (reAddPending_) reAdd();
      return 0;
    case msgCommand:
      command(static_cast<std::uint16_t>(wParam & 0xFFFF));
      return 0;
    case trayCallbackMessage:
      // The classic form: lParam carries the mouse message itself.
      if (static_cast<std::uint32_t>(lParam) == msgLeftDoubleClick) {
        balloon(trayTitle, statusText());
      } else if (static_cast<std::uint32_t>(lParam) == msgRightButtonUp) {
        shell_->showMenu(menu());
      }
      return 0;
    case msgDestroy:
    case trayStopMessage:
      shell_->deleteIcon();
      shell_->postQuit();
      return 0;
    default:
      return std::nullopt;
  }
}

}  // namespace qva

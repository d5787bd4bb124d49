#pragma once
// Message boxes for the person at the computer that end by themselves after a time limit, or earlier
// when their question is withdrawn. The system's own time-out (MessageBoxTimeoutW) is not kept
// everywhere (Wine ignores it), so a watcher of ours closes a box that is still up at its limit or on
// withdrawal, with the box's safe button, and records why: every system ends a box the same way.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

namespace qva {

// Style bits of a box (the Windows values).
inline constexpr std::uint32_t boxOkCancel = 0x1;
inline constexpr std::uint32_t boxYesNo = 0x4;
inline constexpr std::uint32_t boxIconWarning = 0x30;
inline constexpr std::uint32_t boxIconInformation = 0x40;
inline constexpr std::uint32_t boxDefaultSecond = 0x100;
inline constexpr std::uint32_t boxSetForeground = 0x10000;
inline constexpr std::uint32_t boxTopmost = 0x40000;

struct BoxRequest {
  std::string caption;
  std::string text;
  std::uint32_t style = 0;
  std::chrono::milliseconds timeout{0};
  // Raised while the box is up: the box goes away and the answer is `withdrawn`, whatever was pressed.
  std::stop_token withdraw;
};

enum class BoxAnswer { ok, yes, no, closed, timedOut, withdrawn, failed };

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Shows the box with no owner window and blocks until it is answered, closed, timed out or withdrawn.
  virtual BoxAnswer show(const BoxRequest& request) = 0;
};

#ifdef _WIN32
// The system's boxes, each watched against its time limit.
MessageBoxes& systemMessageBoxes();
#endif

}  // namespace qva

namespace qva {
// Hides the process's console window, if it has one, so that only a box or the tray is seen.
#ifdef _WIN32
void hideConsole();
#else
inline void hideConsole() {}
#endif
}  // namespace qva

#pragma once
// Windows INPUT records as plain, portable data. The layout is the 64-bit SDK's, byte for byte
// (40 bytes: type, 4 bytes of padding, a 32-byte union), so the same records are built and tested
// on every platform and handed to SendInput on Windows by a plain copy.

#include <cstdint>
#include <span>
#include <string>

namespace qva::input {

inline constexpr std::uint32_t inputMouse = 0;
inline constexpr std::uint32_t inputKeyboard = 1;

inline constexpr std::uint32_t mouseMove = 0x0001;
inline constexpr std::uint32_t mouseLeftDown = 0x0002;
inline constexpr std::uint32_t mouseLeftUp = 0x0004;
inline constexpr std::uint32_t mouseRightDown = 0x0008;
inline constexpr std::uint32_t mouseRightUp = 0x0010;
inline constexpr std::uint32_t mouseMiddleDown = 0x0020;
inline constexpr std::uint32_t mouseMiddleUp = 0x0040;
inline constexpr std::uint32_t mouseWheel = 0x0800;
inline constexpr std::uint32_t mouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t mouseAbsolute = 0x8000;

inline constexpr std::uint32_t keyExtended = 0x0001;
inline constexpr std::uint32_t keyUp = 0x0002;

// MOUSEINPUT. mouseData holds a signed wheel amount in two's complement.
struct MouseInput {
  std::int32_t dx;
  std::int32_t dy;
  std::uint32_t mouseData;
  std::uint32_t dwFlags;
  std::uint32_t time;
  std::uint32_t padding;
  std::uint64_t dwExtraInfo;
};

// KEYBDINPUT, followed by the 8 bytes of the union that it leaves unused.
struct KeybdInput {
  std::uint16_t wVk;
  std::uint16_t wScan;
  std::uint32_t dwFlags;
  std::uint32_t time;
  std::uint32_t padding;
  std::uint64_t dwExtraInfo;
  std::uint64_t unused;
};

// INPUT. Read mi only when inputType is inputMouse and ki only when it is inputKeyboard.
// Every byte is a declared member, so a record built by the functions below has no stray bytes.
struct WinInput {
  std::uint32_t inputType;
  std::uint32_t padding;
  union {
    MouseInput mi;
    KeybdInput ki;
  };
};

// A mouse record; time and extra info are 0.
WinInput mouseRecord(std::int32_t dx, std::int32_t dy, std::uint32_t mouseData, std::uint32_t flags);
// A keyboard record sent by virtual-key code alone: wScan, time and extra info are 0.
WinInput keyRecord(std::uint16_t vk, std::uint32_t flags);

// Byte-wise equality of whole records.
bool operator==(const WinInput& a, const WinInput& b);

// One line for logs and test failures: "mouse dx=32767 dy=0 data=0 flags=0xc001" or
// "key vk=0x11 scan=0 flags=0x1"; the wheel's data is shown signed.
std::string describe(const WinInput& r);

}  // namespace qva::input

#ifdef _WIN32
struct tagINPUT;
namespace qva::input {
// Copies records into the SDK's INPUT array `out`, which holds records.size() elements.
void toSystemInputs(std::span<const WinInput> records, tagINPUT* out);
}  // namespace qva::input
#endif

/*
 * Builds, compares, describes and, on Windows, converts input records whose bytes match the
 * system's own INPUT. The compile-time checks come first because the rest leans on them:
 * comparison and conversion work on raw bytes, so a moved field or hidden padding would break them
 * silently. The two builders set every byte of a record, which is what lets equal arguments give
 * records that compare equal.
 */
#include "input/inputrecords.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qva::input {

static_assert(sizeof(MouseInput) == 32 && sizeof(KeybdInput) == 32);
// 4 bytes of type, 4 of padding and the 32-byte union make 40; the 64-bit dwExtraInfo forces the
// alignment of 8.
static_assert(sizeof(WinInput) == 40 && alignof(WinInput) == 8);
static_assert(offsetof(WinInput, mi) == 8 && offsetof(WinInput, ki) == 8);
static_assert(offsetof(MouseInput, mouseData) == 8 && offsetof(MouseInput, dwFlags) == 12 &&
              offsetof(MouseInput, time) == 16 && offsetof(MouseInput, dwExtraInfo) == 24);
static_assert(offsetof(KeybdInput, wScan) == 2 && offsetof(KeybdInput, dwFlags) == 4 && offsetof(KeybdInput, time) == 8 &&
              offsetof(KeybdInput, dwExtraInfo) == 16);
// No hidden padding: comparing and copying bytes compares and copies values.
static_assert(std::has_unique_object_representations_v<MouseInput> && std::has_unique_object_representations_v<KeybdInput>);
static_assert(std::is_trivially_copyable_v<WinInput> && std::is_standard_layout_v<WinInput>);

#ifdef _WIN32
// A 32-bit Windows build stops here, because its INPUT is smaller than the 40 bytes laid out
// above.
static_assert(sizeof(INPUT) == sizeof(WinInput) && alignof(INPUT) == alignof(WinInput));
static_assert(offsetof(INPUT, type) == offsetof(WinInput, inputType) && offsetof(INPUT, mi) == offsetof(WinInput, mi) &&
              offsetof(INPUT, ki) == offsetof(WinInput, ki));
static_assert(sizeof(MOUSEINPUT) == sizeof(MouseInput) && offsetof(MOUSEINPUT, dx) == offsetof(MouseInput, dx) &&
              offsetof(MOUSEINPUT, dy) == offsetof(MouseInput, dy) &&
              offsetof(MOUSEINPUT, mouseData) == offsetof(MouseInput, mouseData) &&
              offsetof(MOUSEINPUT, dwFlags) == offsetof(MouseInput, dwFlags) &&
              offsetof(MOUSEINPUT, time) == offsetof(MouseInput, time) &&
              offsetof(MOUSEINPUT, dwExtraInfo) == offsetof(MouseInput, dwExtraInfo));
// KEYBDINPUT ends at byte 24, where `unused` begins, so its size is compared with that offset and
// not with sizeof(KeybdInput), which is 32.
static_assert(sizeof(KEYBDINPUT) == offsetof(KeybdInput, unused) && offsetof(KEYBDINPUT, wVk) == offsetof(KeybdInput, wVk) &&
              offsetof(KEYBDINPUT, wScan) == offsetof(KeybdInput, wScan) &&
              offsetof(KEYBDINPUT, dwFlags) == offsetof(KeybdInput, dwFlags) &&
              offsetof(KEYBDINPUT, time) == offsetof(KeybdInput, time) &&
              offsetof(KEYBDINPUT, dwExtraInfo) == offsetof(KeybdInput, dwExtraInfo));
static_assert(INPUT_MOUSE == inputMouse && INPUT_KEYBOARD == inputKeyboard);
static_assert(MOUSEEVENTF_MOVE == mouseMove && MOUSEEVENTF_LEFTDOWN == mouseLeftDown && MOUSEEVENTF_LEFTUP == mouseLeftUp &&
              MOUSEEVENTF_RIGHTDOWN == mouseRightDown && MOUSEEVENTF_RIGHTUP == mouseRightUp &&
              MOUSEEVENTF_MIDDLEDOWN == mouseMiddleDown && MOUSEEVENTF_MIDDLEUP == mouseMiddleUp &&
              MOUSEEVENTF_WHEEL == mouseWheel && MOUSEEVENTF_VIRTUALDESK == mouseVirtualDesk &&
              MOUSEEVENTF_ABSOLUTE == mouseAbsolute && KEYEVENTF_EXTENDEDKEY == keyExtended && KEYEVENTF_KEYUP == keyUp);

// The empty case is skipped because an empty span may hold a null pointer, which memcpy must not
// be given even for zero bytes.
void toSystemInputs(std::span<const WinInput> records, tagINPUT* out) {
  // A byte copy into storage of the SDK's type: no aliasing of one struct type as another.
  if (!records.empty()) std::memcpy(static_cast<void*>(out), records.data(), records.size_bytes());
}
#endif

WinInput mouseRecord(std::int32_t dx, std::int32_t dy, std::uint32_t mouseData, std::uint32_t flags) {
  // Zeroing first covers the record's own padding, which the assignments below never touch; left
  // unset, it could make operator== fail on equal records.
  WinInput r{};
  r.inputType = inputMouse;
  r.mi = MouseInput{.dx = dx, .dy = dy, .mouseData = mouseData, .dwFlags = flags, .time = 0, .padding = 0, .dwExtraInfo = 0};
  return r;
}

WinInput keyRecord(std::uint16_t vk, std::uint32_t flags) {
  WinInput r{};
  r.inputType = inputKeyboard;
  r.ki = KeybdInput{.wVk = vk, .wScan = 0, .dwFlags = flags, .time = 0, .padding = 0, .dwExtraInfo = 0, .unused = 0};
  return r;
}

bool operator==(const WinInput& a, const WinInput& b) { return std::memcmp(&a, &b, sizeof(WinInput)) == 0; }

std::string describe(const WinInput& r) {
  switch (r.inputType) {
    case inputMouse:
      // The cast brings back the sign: a wheel amount stored as 0xFFFFFF88 prints as data=-120.
      return fmt::format("mouse dx={} dy={} data={} flags={:#x}", r.mi.dx, r.mi.dy, static_cast<std::int32_t>(r.mi.mouseData),
                         r.mi.dwFlags);
    case inputKeyboard: return fmt::format("key vk={:#x} scan={} flags={:#x}", r.ki.wVk, r.ki.wScan, r.ki.dwFlags);
    // An unknown type prints only its number, since neither union member may be read.
    default: return fmt::format("type={}", r.inputType);
  }
}

}  // namespace qva::input

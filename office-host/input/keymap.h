#pragma once
// Physical key names, as browsers report them in a keyboard event's `code`, to Windows virtual-key
// codes. The mapping is fixed: it ignores the keyboard layouts on both sides.

#include <cstdint>
#include <string_view>

namespace qva::input {

// The virtual-key code of a key name, or 0 when there is none. Matching is exact, byte for byte.
std::uint16_t codeToVK(std::string_view code);

// True for the key names that Windows must be told are extended keys: the right-hand Ctrl and Alt,
// the navigation block, the arrows, the Windows and menu keys, the keypad's Enter and divide, and
// Print Screen. Right Ctrl and Alt share their codes with the left-hand keys and differ only by this.
bool isExtendedKey(std::string_view code);

}  // namespace qva::input

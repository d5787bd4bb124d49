/*
 * Turns a key name into a virtual-key code by trying pattern rules first and a table second.
 * Letters, digits, keypad digits and function keys have their code computed from the name's last
 * characters; other names are found by a linear search of a constant table. Whether a key is
 * extended is a separate lookup in a second list, so a new table key that Windows treats as
 * extended must be added there too.
 */
#include "input/keymap.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qva::input {
namespace {

// The size is written out: a surplus entry fails to compile, while a missing one leaves an empty
// name with code 0 at the end.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 50> namedKeys{{
    {"Backspace", 0x08},      {"Tab", 0x09},           {"Enter", 0x0D},         {"NumpadEnter", 0x0D},
    {"ShiftLeft", 0x10},      {"ShiftRight", 0x10},    {"ControlLeft", 0x11},   {"ControlRight", 0x11},
    {"AltLeft", 0x12},        {"AltRight", 0x12},      {"Pause", 0x13},         {"CapsLock", 0x14},
    {"Escape", 0x1B},         {"Space", 0x20},         {"PageUp", 0x21},        {"PageDown", 0x22},
    {"End", 0x23},            {"Home", 0x24},          {"ArrowLeft", 0x25},     {"ArrowUp", 0x26},
    {"ArrowRight", 0x27},     {"ArrowDown", 0x28},     {"PrintScreen", 0x2C},   {"Insert", 0x2D},
    {"Delete", 0x2E},         {"MetaLeft", 0x5B},      {"OSLeft", 0x5B},        {"MetaRight", 0x5C},
    {"OSRight", 0x5C},        {"ContextMenu", 0x5D},   {"NumpadMultiply", 0x6A}, {"NumpadAdd", 0x6B},
    {"NumpadSubtract", 0x6D}, {"NumpadDecimal", 0x6E}, {"NumpadDivide", 0x6F},  {"NumLock", 0x90},
    {"ScrollLock", 0x91},     {"Semicolon", 0xBA},     {"Equal", 0xBB},         {"Comma", 0xBC},
    {"Minus", 0xBD},          {"Period", 0xBE},        {"Slash", 0xBF},         {"Backquote", 0xC0},
    {"IntlRo", 0xC1},         {"BracketLeft", 0xDB},   {"Backslash", 0xDC},     {"BracketRight", 0xDD},
    {"Quote", 0xDE},          {"IntlBackslash", 0xE2},
}};

// One entry too few here would leave an empty name, and isExtendedKey would then return true for
// an empty string.
constexpr std::array<std::string_view, 20> extendedKeys{
    "End",      "Home",     "PageUp",       "PageDown",  "Insert",  "Delete",      "ArrowUp",
    "ArrowDown", "ArrowLeft", "ArrowRight", "AltRight",  "ControlRight", "MetaLeft", "MetaRight",
    "OSLeft",   "OSRight",  "ContextMenu",  "NumpadEnter", "NumpadDivide", "PrintScreen",
};

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isUpperLetter(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::uint16_t codeToVK(std::string_view code) {
  // "Key" and "Digit" take only the byte that names a letter or digit: any other byte would pass
  // through as an arbitrary virtual-key code ("Key." would press Delete, "Key\x01" a mouse button).
  if (code.size() == 4 && code.starts_with("Key")) return isUpperLetter(code[3]) ? static_cast<std::uint16_t>(code[3]) : 0;
  // The character is its own virtual-key code: '7' is 0x37.
  if (code.size() == 6 && code.starts_with("Digit")) return isDigit(code[5]) ? static_cast<std::uint16_t>(code[5]) : 0;
  // The digit test is part of the condition, so a seven-byte name such as "Numpad/" goes on to the
  // table. "Numpad7" gives 0x60 + 7 = 0x67.
  if (code.size() == 7 && code.starts_with("Numpad") && isDigit(code[6])) return static_cast<std::uint16_t>(0x60 + (code[6] - '0'));
  if ((code.size() == 2 || code.size() == 3) && code[0] == 'F') {
    // Short names starting with F are function keys or nothing; the table is not consulted.
    int n = 0;
    for (char c : code.substr(1)) {
      if (!isDigit(c)) return 0;
      n = n * 10 + (c - '0');
    }
    // F12 gives 0x6F + 12 = 0x7B. A leading zero is accepted, so F01 equals F1, but F0, F00 and
    // F25 give 0.
    return n >= 1 && n <= 24 ? static_cast<std::uint16_t>(0x6F + n) : 0;
  }
  auto it = std::ranges::find(namedKeys, code, &std::pair<std::string_view, std::uint16_t>::first);
  return it == namedKeys.end() ? 0 : it->second;
}

bool isExtendedKey(std::string_view code) { return std::ranges::find(extendedKeys, code) != extendedKeys.end(); }

}  // namespace qva::input

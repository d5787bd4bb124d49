/*
 * Checks the key-name mapping from both sides: names that must give a code, and near misses that
 * must give 0. One table of names, codes and extended flags drives both the exact-match test and
 * the letter-case test, while the pattern rules are checked by generating names over their full
 * ranges. Expected values are written out here instead of being taken from the code under test, so
 * a slip in either place shows as a mismatch.
 */
#include "input/keymap.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qva::input {
namespace {

using namespace std::string_literals;

struct Named {
  const char* code;
  std::uint16_t vk;
  // The expected result of isExtendedKey; it tells apart keys that share a code, such as
  // ControlLeft and ControlRight, both 0x11.
  bool extended;
};

// The named keys, with the Windows constant each must produce.
const Named namedKeys[] = {
    {"Backspace", 0x08, false},      {"Tab", 0x09, false},          {"Enter", 0x0D, false},
    {"NumpadEnter", 0x0D, true},     {"ShiftLeft", 0x10, false},    {"ShiftRight", 0x10, false},
    {"ControlLeft", 0x11, false},    {"ControlRight", 0x11, true},  {"AltLeft", 0x12, false},
    {"AltRight", 0x12, true},        {"Pause", 0x13, false},        {"CapsLock", 0x14, false},
    {"Escape", 0x1B, false},         {"Space", 0x20, false},        {"PageUp", 0x21, true},
    {"PageDown", 0x22, true},        {"End", 0x23, true},           {"Home", 0x24, true},
    {"ArrowLeft", 0x25, true},       {"ArrowUp", 0x26, true},       {"ArrowRight", 0x27, true},
    {"ArrowDown", 0x28, true},       {"PrintScreen", 0x2C, true},   {"Insert", 0x2D, true},
    {"Delete", 0x2E, true},          {"MetaLeft", 0x5B, true},      {"OSLeft", 0x5B, true},
    {"MetaRight", 0x5C, true},       {"OSRight", 0x5C, true},       {"ContextMenu", 0x5D, true},
    {"NumpadMultiply", 0x6A, false}, {"NumpadAdd", 0x6B, false},    {"NumpadSubtract", 0x6D, false},
    {"NumpadDecimal", 0x6E, false},  {"NumpadDivide", 0x6F, true},  {"NumLock", 0x90, false},
    {"ScrollLock", 0x91, false},     {"Semicolon", 0xBA, false},    {"Equal", 0xBB, false},
    {"Comma", 0xBC, false},          {"Minus", 0xBD, false},        {"Period", 0xBE, false},
    {"Slash", 0xBF, false},          {"Backquote", 0xC0, false},    {"IntlRo", 0xC1, false},
    {"BracketLeft", 0xDB, false},    {"Backslash", 0xDC, false},    {"BracketRight", 0xDD, false},
    {"Quote", 0xDE, false},          {"IntlBackslash", 0xE2, false},
};

TEST(KeyMap, NamedKeysGiveTheirWindowsCodesAndExtendedFlag) {
  for (const Named& k : namedKeys) {
    EXPECT_EQ(codeToVK(k.code), k.vk) << k.code;
    EXPECT_EQ(isExtendedKey(k.code), k.extended) << k.code;
  }
  // Every extended key is a named key; no prefix-rule name is extended.
  EXPECT_EQ(std::ranges::count_if(namedKeys, &Named::extended), 20);
  // The empty string is included because a blank slot left in the fixed-size list of extended keys
  // would match it.
  for (const char* code : {"KeyA", "Digit1", "Numpad1", "F1", "F12", ""}) EXPECT_FALSE(isExtendedKey(code)) << code;
}

TEST(KeyMap, PrefixRulesCoverLettersDigitsKeypadAndFunctionKeys) {
  // Letter codes equal the ASCII values, so Z must give 0x41 + 25 = 0x5A.
  for (char c = 'A'; c <= 'Z'; ++c) EXPECT_EQ(codeToVK("Key"s + c), 0x41 + (c - 'A')) << c;
  for (char c = '0'; c <= '9'; ++c) {
    EXPECT_EQ(codeToVK("Digit"s + c), 0x30 + (c - '0')) << c;
    EXPECT_EQ(codeToVK("Numpad"s + c), 0x60 + (c - '0')) << c;
  }
  for (int n = 1; n <= 24; ++n) {
    EXPECT_EQ(codeToVK(fmt::format("F{}", n)), 0x6F + n) << n;
    // Only one-digit numbers get a zero in front: "F010" has four bytes, too long for the
    // function-key rule, and is among the rejected names below.
    if (n < 10) {
      EXPECT_EQ(codeToVK(fmt::format("F0{}", n)), 0x6F + n) << "F0" << n;
    }
  }
  struct Case {
    const char* code;
    std::uint16_t vk;
  } examples[] = {{"KeyQ", 0x51}, {"Digit7", 0x37}, {"Numpad7", 0x67}, {"F12", 0x7B}, {"F24", 0x87}, {"F01", 0x70}};
  // Literal values guard against an error shared by the formulas above and the code: F24 must be
  // 0x6F + 24 = 0x87.
  for (const auto& c : examples) EXPECT_EQ(codeToVK(c.code), c.vk) << c.code;
}

TEST(KeyMap, RejectsEverythingElse) {
  // The s suffix keeps embedded zero bytes: "Key\0"s is four bytes long and reaches the letter
  // rule, where a plain literal would be cut to "Key".
  const std::string rejected[] = {
      "", "Unidentified", "Fn",
      // Key: four bytes, an upper-case letter last.
      "Key", "Keya", "keyA", "KEYA", "KeyAB", "Key1", "Key.", "Key[", "Key "s, "Key\x01"s, "Key\0"s, "Key\xC3"s,
      // Digit: six bytes, a digit last.
      "Digit", "Digit10", "DigitA", "digit1", "Digit/", "Digit:", "Digit\x12"s,
      // Numpad: seven bytes, a digit last; other Numpad names only from the table.
      "Numpad", "NumpadX", "Numpad10", "numpad1", "Numpad/", "NumpadEqual", "NumpadComma", "NumpadParenLeft",
      // F: one or two digits, 1 to 24.
      "F", "F0", "F00", "F25", "F99", "Fx", "F1x", "Fx1", "F-1", "F+1", "F 1", "f1", "F100", "F010",
      // Table names match exactly.
      "enter", "ENTER", "Enter ", " Enter", "Enter\0"s, "ShiftLeftX", "Shift", "Control", "Alt", "Meta", "OS",
      "IntlYen", "Lang1", "Convert", "NonConvert", "AudioVolumeUp", "MediaPlayPause", "BrowserBack", "Power",
      std::string(100000, 'K'),
  };
  for (const std::string& code : rejected) {
    EXPECT_EQ(codeToVK(code), 0) << code;
    EXPECT_FALSE(isExtendedKey(code)) << code;
  }
}

// This works because every table name mixes upper and lower case, so neither conversion can give
// back the original name.
TEST(KeyMap, TableNamesAreCaseSensitive) {
  for (const Named& k : namedKeys) {
    std::string lower = k.code, upper = k.code;
    // The parameter is unsigned char because tolower and toupper are undefined for negative values
    // other than EOF, which a plain char can hold.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_EQ(codeToVK(lower), 0) << lower;
    EXPECT_EQ(codeToVK(upper), 0) << upper;
    EXPECT_FALSE(isExtendedKey(lower)) << lower;
  }
}

}  // namespace
}  // namespace qva::input

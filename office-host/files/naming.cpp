#include "files/naming.h"

#include <array>

#include "base/format.h"
#include "files/filesystem.h"
#include "files/paths.h"
#include "files/unicode.h"

#include <fmt/format.h>

namespace qva::files {
namespace {

// The Windows device names: a file whose stem is one of them opens the device instead.
constexpr std::array<std::string_view, 22> reservedStems = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// True for code points to drop. Bytes that were not valid UTF-8 arrive as invalidByte, so they
// vanish along with the controls.
bool forbidden(char32_t c) {
  if (c < 0x20 || c == 0x7F || c == invalidByte) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

// White space as Unicode defines it (the controls among it are already gone by the time this runs).
bool isSpace(char32_t c) { return isUnicodeSpace(c); }

// Trims the back first, so a string of blanks alone is already empty when the front is scanned.
void trimSpace(std::u32string& s) {
  while (!s.empty() && isSpace(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  s.erase(0, i);
}

// White space at both ends, then trailing blanks and dots, until neither is left.
void trimEnds(std::u32string& s) {
  for (;;) {
    const std::size_t before = s.size();
    trimSpace(s);
    while (!s.empty() && (s.back() == U' ' || s.back() == U'.')) s.pop_back();
    if (s.size() == before) return;
  }
}

// Compares the part before the first dot, ignoring ASCII case: "Com1.tar.gz" gives "com1" and
// matches. A name starting with a dot is compared whole, so ".con" does not match.
bool isReserved(std::u32string_view name) {
  std::size_t dot = name.find(U'.');
  std::u32string_view stem = (dot == std::u32string_view::npos || dot == 0) ? name : name.substr(0, dot);
  if (stem.size() > 4) return false;
  std::string lower;
  for (char32_t c : stem) {
    // No device name in the table has such a character, and the narrowing to char below needs
    // ASCII.
    if (c >= 0x80) return false;
    lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  for (auto r : reservedStems)
    if (lower == r) return true;
  return false;
}

// Cuts the base and keeps the extension: "abcdef.txt" with limit 8 becomes "abcd.txt". An
// extension that is too long, or that would leave no room for the base, gets no special treatment
// and the whole name is cut.
std::u32string truncate32(std::u32string name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::u32string ext;
  if (std::size_t dot = name.rfind(U'.'); dot != std::u32string::npos) ext = name.substr(dot);
  if (ext.size() > maxExtensionChars) ext.clear();
  const std::u32string base = name.substr(0, name.size() - ext.size());
  if (limit > ext.size()) return base.substr(0, limit - ext.size()) + ext;
  return name.substr(0, limit);
}

}  // namespace

std::string sanitizeFilename(std::string_view raw) {
  if (std::size_t cut = raw.find_last_of("/\\"); cut != std::string_view::npos) raw = raw.substr(cut + 1);
  std::u32string name;
  for (char32_t c : decodeUTF8(raw))
    if (!forbidden(c)) name.push_back(c);
  trimEnds(name);
  if (name.empty()) name = U"file";
  // Windows drops trailing blanks and dots when it opens a name, so a name that still ends in one
  // (after white space such as U+0085 was trimmed off behind it, or after shortening) would be checked
  // under one name and created under another: trim until it ends in neither.
  name = truncate32(std::move(name), maxNameChars);
  trimEnds(name);
  if (name.empty()) name = U"file";  // the part kept was only dots and blanks
  if (isReserved(name)) name.insert(name.begin(), U'_');
  return encodeUTF8(name);
}

std::string truncateName(std::string_view name, std::size_t limit) {
  return encodeUTF8(truncate32(decodeUTF8(name), limit));
}

// An error that carries no code also counts as taken.
bool exists(FileSystem& fs, const std::string& path) {
  auto info = fs.stat(path);
  if (info) return true;
  auto code = info.error().code();
  return !(code && isNotFoundCode(*code));
}

std::string numberedName(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  const std::size_t dot = name.rfind('.');
  const std::string_view base = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  return fmt::format("{} ({}){}", base, n, ext);
}

Error tooManyNamed(std::string_view name) { return Error("too many files already named " + quote(name)); }

Result<std::string> uniquePath(FileSystem& fs, std::string_view folder, std::string_view name) {
  for (int n = 1; n <= maxNameNumber; ++n) {
    std::string candidate = joinPath(folder, numberedName(name, n));
    if (!exists(fs, candidate)) return candidate;
  }
  return fail(tooManyNamed(name));
}

Result<std::string> uniquePath(std::string_view folder, std::string_view name) {
  return uniquePath(systemFileSystem(), folder, name);
}

// The creation itself is the test for a free name, so make must fail with "already exists" rather
// than succeed on a folder that is there. The number goes after the whole name: "Release 1.2"
// becomes "Release 1.2 (2)".
Result<std::string> makeUniqueDir(std::string_view folder, std::string_view rawName, const MakeFolder& make) {
  const std::string name = sanitizeFilename(rawName);
  for (int n = 1; n <= maxNameNumber; ++n) {
    std::string candidate = joinPath(folder, n == 1 ? name : fmt::format("{} ({})", name, n));
    auto made = make(candidate);
    if (made) return candidate;
    auto code = made.error().code();
    if (!(code && isAlreadyExistsCode(*code))) return fail(made.error());
  }
  return fail("too many folders already named " + quote(name));
}

}  // namespace qva::files

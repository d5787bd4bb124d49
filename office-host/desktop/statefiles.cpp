/*
 * Keeps the input desktop's name in one small file: writing makes the folder first and replaces
 * the file, reading trims what it finds, and clearing removes it.
 */
#include "desktop/statefiles.h"

#include "base/fs.h"

namespace qva {

// A name longer than a desktop name can be is no record of one.
constexpr std::int64_t stateFileMax = 4096;

std::string stateDir() { return fs::join(fs::exeDir(), "state"); }

Result<void> makeStateDir(const std::string& dir) { return fs::makeDirs(dir); }

std::string desktopStateFile(const std::string& dir) { return fs::join(dir, "input-desktop"); }

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // For " ab\n" first is 1 and the last kept index is 2, so the length is 2 - 1 + 1 = 2.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

Result<void> writeDesktopState(const std::string& dir, std::string_view name) {
  if (auto made = makeStateDir(dir); !made) return made;
  return writeStateFile(desktopStateFile(dir), name);
}

std::string readDesktopState(const std::string& dir) {
  auto text = fs::readFile(desktopStateFile(dir), stateFileMax);
  // The caller cannot tell a failed read from a blank record.
  if (!text) return {};
  return std::string(trimSpace(*text));
}

void clearDesktopState(const std::string& dir) { (void)fs::removeFile(desktopStateFile(dir)); }

}  // namespace qva

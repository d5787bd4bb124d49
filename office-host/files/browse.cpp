/*
 * Builds a folder's listing in two steps: names are read, capped and looked up while acting as the
 * signed-in user, then sorted for display once that is over. A blank path takes the drive list
 * instead, which keeps the order it comes in. Failures travel as errors, and friendlyFSError turns
 * one into the viewer's text.
 */
#include "files/browse.h"

#include <algorithm>

#include "base/timefmt.h"
#include "files/paths.h"
#include "files/unicode.h"

namespace qva::files {

std::vector<FsEntry> driveEntries(std::uint32_t mask, const std::function<int(const std::string&)>& driveType,
                                  const std::function<bool(const std::string&)>& hasMedium) {
  std::vector<FsEntry> out;
  for (int i = 0; i < 26; ++i) {
    // Mask 12 is binary 1100: bits 2 and 3 give C and D.
    if (!(mask & (1u << i))) continue;
    const std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
    const int type = driveType(root);
    if ((type == driveRemovable || type == driveCdrom) && !hasMedium(root)) continue;
    out.push_back({.name = root, .dir = true});
  }
  return out;
}

void sortEntries(std::vector<FsEntry>& entries) {
  // Holds the lower-cased name, so that it is made once per entry and not at each comparison.
  struct Keyed {
    std::string key;
    FsEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  // The braces evaluate left to right, so the key is taken from e.name before e is moved away.
  for (auto& e : entries) keyed.push_back({lowerUTF8(e.name), std::move(e)});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.dir != b.entry.dir) return a.entry.dir;
    return a.key < b.key;  // char_traits<char> compares as unsigned bytes
  });
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = std::move(keyed[i].entry);
}

Result<Listing> listDir(SignedInUser& user, std::string_view path, const DriveLister& drives) {
  Listing out;
  if (isBlank(path)) {
    auto r = user.asConsoleUser([&]() -> Result<void> {
      out.entries = drives();
      return {};
    });
    if (!r) return fail(r.error());
    return out;
  }
  auto cleaned = cleanPath(path);
  if (!cleaned) return fail(cleaned.error());
  FileSystem& fs = user.fs();
  auto r = user.asConsoleUser([&]() -> Result<void> {
    auto info = fs.stat(*cleaned);
    if (!info) return fail(info.error());
    if (!info->dir) return fail(*cleaned + " is not a folder");
    auto names = fs.readDir(*cleaned);
    if (!names) return fail(names.error());
    // Sorting before the cap makes the kept names the same whatever order readDir gives.
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
      if (out.entries.size() == maxListedEntries) break;
      auto e = fs.stat(joinPath(*cleaned, name));
      // A skipped name takes no place under the cap.
      if (!e) continue;
      CivilTime mod = toLocal(std::chrono::time_point_cast<std::chrono::seconds>(e->modified));
      out.entries.push_back({.name = name, .dir = e->dir, .size = e->dir ? 0 : e->size, .mod = formatRFC3339(mod)});
    }
    return {};
  });
  if (!r) return fail(r.error());
  // The sort is stable, so names equal but for case stay in byte order: Apple before apple.
  sortEntries(out.entries);
  out.path = *cleaned;
  out.up = parentPath(*cleaned);
  return out;
}

std::string friendlyFSError(const Error& err) {
  if (auto code = err.directCode()) {
    if (isAccessDeniedCode(*code)) return std::string(textAccessDenied);
    if (isNotFoundCode(*code)) return std::string(textNoSuchFolder);
  }
  if (err.is(errNobodySignedIn())) return std::string(textNobodyToBrowse);
  return err.message();
}

}  // namespace qva::files

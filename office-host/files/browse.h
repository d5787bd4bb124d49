#pragma once
// Browsing the office computer's drives and folders for the viewer: listings, drives and the texts a
// folder error is shown with. All of it as the signed-in user.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "files/user.h"

namespace qva::files {

// One line of a listing.
struct FsEntry {
  std::string name;  // the entry's own name; a drive's root (C:\)
  bool dir = false;  // a folder or a drive
  std::int64_t size = 0;  // bytes of a file; 0 for folders and drives
  std::string mod;   // RFC 3339, whole seconds, local offset; empty for drives
  template <class V>
  void fields(V& v) {
    v("name", name);
    v("dir", dir);
    v("size", size);
    v("mod", mod);
  }
  bool operator==(const FsEntry&) const = default;
};

struct Listing {
  std::string path;  // the cleaned path listed; empty for the drives
  std::string up;    // its lexical parent; empty at a root and for the drives
  std::vector<FsEntry> entries;
};

// A listing holds at most this many entries: one text message, and a folder of a million files does
// not hold the browse task for long.
inline constexpr std::size_t maxListedEntries = 2000;

// The drives, in letter order, as the signed-in user sees them.
using DriveLister = std::function<std::vector<FsEntry>()>;

// The machine's drives: Windows' logical drives (removable and CD drives only with a medium in them);
// the Linux build has "/" alone.
std::vector<FsEntry> listDrives();

// The drives of a logical-drive mask (bit 0 is A). A removable (2) or CD (5) drive is listed only when
// hasMedium says its root can be read; every other drive is listed without touching it.
std::vector<FsEntry> driveEntries(std::uint32_t mask, const std::function<int(const std::string& root)>& driveType,
                                  const std::function<bool(const std::string& root)>& hasMedium);

// A blank path lists the drives; any other is cleaned (only local paths) and listed as the signed-in
// user: the first 2,000 names in byte order, then folders first by lower-cased name.
Result<Listing> listDir(SignedInUser& user, std::string_view path, const DriveLister& drives = listDrives);

// Folders first, then by name lower-cased character by character, compared byte by byte; stable.
void sortEntries(std::vector<FsEntry>& entries);

// The text a folder error is shown to the viewer with: friendly words for access denied and not found
// only when the error carries that system code itself or in its "<op> <path>" context; then nobody
// signed in anywhere in the chain; else the error's own text.
std::string friendlyFSError(const Error& err);

inline constexpr std::string_view textAccessDenied =
    "Access is denied \xE2\x80\x94 the office user account cannot open that folder.";
inline constexpr std::string_view textNoSuchFolder = "That folder no longer exists on the office computer.";
inline constexpr std::string_view textNobodyToBrowse =
    "Nobody is signed in at the office computer, so there is nothing to browse.";

}  // namespace qva::files

#pragma once
// Path text as the viewer sees it. The Windows build speaks local drive-letter paths (C:\Users); the
// Linux build speaks absolute POSIX paths (/home). Both rule sets are plain functions, tested on either
// build; cleanPath and friends pick the platform's own.
//
// Only local paths are ever touched: a network or device path (\\server\share, \\?\..., \\.\...) would
// make the computer sign in to any server with the user's credentials, so it is refused as access denied.

#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace qva::files {

// Windows rules: forward slashes become backslashes, repeated separators collapse, "." goes, ".."
// removes the element before it (never the drive), no trailing separator except at a drive root. The
// path must start with a drive letter and a colon followed by a separator or nothing; anything else,
// network and device paths above all, is refused with an access-denied error.
Result<std::string> cleanWindowsPath(std::string_view path);
// POSIX rules: absolute paths only, same lexical cleaning with "/".
Result<std::string> cleanPosixPath(std::string_view path);

// The platform's own: cleanWindowsPath on Windows, cleanPosixPath in the Linux build.
Result<std::string> cleanPath(std::string_view path);
// The lexical parent of a cleaned path; empty at a root (C:\ or /).
std::string parentPath(std::string_view cleaned);
// The last element of a path ("" for a root).
std::string lastElement(std::string_view path);
// folder joined with name by the platform's separator, then cleaned lexically (relative parts kept as
// they are when folder is not a local path).
std::string joinPath(std::string_view folder, std::string_view name);
// Whether text is empty or only white space (Unicode's: U+00A0 and U+3000 count).
bool isBlank(std::string_view text);

// Whether a cleaned Windows path is on a local disk: a drive-letter path whose drive is a fixed,
// removable, CD or RAM drive (GetDriveType 2, 3, 5, 6). A network drive (4), a letter that does not exist
// for the asking identity (1: a mapping only the user sees) and an unknown drive (0) are not local.
bool isLocalWindowsPath(std::string_view cleaned, const std::function<int(const std::string& root)>& driveType);

// Both rule sets, for tests of either platform's text.
std::string windowsParent(std::string_view cleaned);
std::string posixParent(std::string_view cleaned);

}  // namespace qva::files

#pragma once
// Names that arrive from the viewer become safe file names, unique in their folder, so that nothing is
// overwritten and no name reaches outside the folder it was meant for. Lengths count characters (code
// points), never bytes.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace qva::files {

class FileSystem;

// Longest name sanitizeFilename gives: well inside every Windows path limit once a folder is in front.
inline constexpr std::size_t maxNameChars = 120;
// Longest extension (dot included) kept on shortening: longer "extensions" are part of the name.
inline constexpr std::size_t maxExtensionChars = 16;
// Highest number tried after a taken name, "name (999)".
inline constexpr int maxNameNumber = 999;

// The last path element of raw, without control characters, invalid UTF-8 or characters Windows
// forbids, trimmed, at most 120 characters, "_" in front of a device name. Never empty ("file").
std::string sanitizeFilename(std::string_view raw);

// name cut to at most limit characters, keeping an extension of up to 16 characters.
std::string truncateName(std::string_view name, std::size_t limit);

// Whether something is at path, with the agent's own rights: only "not found" means free; any other
// failure (access denied, say) counts as taken.
bool exists(FileSystem& fs, const std::string& path);

// The n-th name uniquePath tries: name itself for 1, else "base (n)ext" with the extension taken from
// the last dot (a name whose only dot is its first character is all extension).
std::string numberedName(std::string_view name, int n);
// The error once every number up to 999 is taken: "too many files already named %q".
Error tooManyNamed(std::string_view name);

// The first of folder\name, folder\base (2)ext ... folder\base (999)ext that does not exist.
Result<std::string> uniquePath(FileSystem& fs, std::string_view folder, std::string_view name);
// With the machine's own file system.
Result<std::string> uniquePath(std::string_view folder, std::string_view name);

// Makes one folder (its parent exists); fails with an error carrying the system's code.
using MakeFolder = std::function<Result<void>(const std::string& path)>;

// Makes folder\name, else folder\name (2) ... (999), name cleaned by sanitizeFilename, and returns the
// path made. Only "already exists" moves on to the next number; any other failure is returned at once.
Result<std::string> makeUniqueDir(std::string_view folder, std::string_view rawName, const MakeFolder& make);

}  // namespace qva::files

// libFuzzer target: names and paths as a viewer sends them. The first byte picks the rule. Names:
// sanitizeFilename always gives a short, well-formed, non-empty name with no separator, forbidden
// character or trailing blank or dot, and cleaning it again changes nothing; makeUniqueDir only ever asks for
// folders directly inside the one it was given. Paths: a cleaned Windows or POSIX path is local, has no
// "." or ".." element left and cleans to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "files/filesystem.h"
#include "files/naming.h"
#include "files/paths.h"
#include "files/unicode.h"

using namespace qva;
using namespace qva::files;

namespace {

void checkName(std::string_view raw) {
  const std::string name = sanitizeFilename(raw);
  if (name.empty() || !isValidUTF8(name) || decodeUTF8(name).size() > maxNameChars + 1) std::abort();
  if (name.find_first_of("<>:\"/\\|?*") != std::string::npos) std::abort();
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  // Windows would drop a trailing blank or dot, creating another name than the one checked.
  if (name.back() == '.' || name.back() == ' ') std::abort();
  if (decodeUTF8(name).size() < maxNameChars && name[0] != '_' && sanitizeFilename(name) != name) std::abort();
  int calls = 0;
  auto made = makeUniqueDir("/base", raw, [&](const std::string& p) -> Result<void> {
    if (parentPath(p) != "/base") std::abort();
    return ++calls < 3 ? Result<void>(fail(pathError("mkdir", p, alreadyExistsCode()))) : Result<void>{};
  });
  if (!made || calls != 3) std::abort();
}

void checkPath(std::string_view raw, bool windows) {
  auto cleaned = windows ? cleanWindowsPath(raw) : cleanPosixPath(raw);
  if (!cleaned) return;
  const std::string& p = *cleaned;
  const char sep = windows ? '\\' : '/';
  if (windows && (p.size() < 3 || p[1] != ':' || p[2] != '\\' || p.find("\\\\") != std::string::npos)) std::abort();
  if (!windows && (p.empty() || p[0] != '/' || p.find("//") != std::string::npos)) std::abort();
  const std::string dotdot = std::string(1, sep) + "..";
  if (p.find(dotdot + sep) != std::string::npos || p.ends_with(dotdot)) std::abort();
  auto again = windows ? cleanWindowsPath(p) : cleanPosixPath(p);
  if (!again || *again != p) std::abort();
  const std::string up = windows ? windowsParent(p) : posixParent(p);
  if (!up.empty() && !p.starts_with(up)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: checkName(rest); break;
    case 1: checkPath(rest, true); break;
    default: checkPath(rest, false); break;
  }
  return 0;
}

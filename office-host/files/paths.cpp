#include "files/paths.h"

#include <vector>

#include "files/filesystem.h"
#include "files/unicode.h"

namespace qva::files {
namespace {

// The elements of rest cleaned lexically: empty and "." elements go, ".." removes the one before it
// and stops at the root.
std::vector<std::string_view> cleanElements(std::string_view rest, char sep) {
  // The views point into rest, so its text must outlive the result.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // The bound includes rest.size(), which yields a last empty element that is dropped. For
  // "a//b/../c", a is kept, the empty element goes, b is added and removed again by "..", and c
  // follows, leaving a and c.
  while (i <= rest.size()) {
    std::size_t j = rest.find(sep, i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view e = rest.substr(i, j - i);
    if (e == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!e.empty() && e != ".") {
      out.push_back(e);
    }
    i = j + 1;
  }
  return out;
}

// No separator is added before the first element, so root must already end in one; with no
// elements the root itself is the result.
std::string joined(std::string root, const std::vector<std::string_view>& elems, char sep) {
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) root += sep;
    root += elems[i];
  }
  return root;
}

Error refused(std::string_view path) { return pathError("open", path, accessDeniedCode()); }

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

Result<std::string> cleanWindowsPath(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  // Network shares (\\server\share) and device paths (\\?\, \\.\) start with two separators; drive-
  // relative (C:x) and rooted (\x) paths depend on the agent's current folder. Only C:\... is local.
  if (p.size() < 2 || !isLetter(p[0]) || p[1] != ':' || (p.size() > 2 && p[2] != '\\')) return fail(refused(path));
  // System calls that take C strings stop at a NUL, so they would open a shorter path than the one
  // checked here.
  if (p.find('\0') != std::string::npos) return fail(refused(path));
  // A bare "C:" passes the test above and becomes "C:\"; "c:/a/../b" becomes "c:\b", with the
  // letter's case kept.
  std::string root = p.substr(0, 2) + "\\";
  return joined(root, cleanElements(std::string_view(p).substr(2), '\\'), '\\');
}

Result<std::string> cleanPosixPath(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return fail(refused(path));
  return joined("/", cleanElements(path.substr(1), '/'), '/');
}

bool isLocalWindowsPath(std::string_view cleaned, const std::function<int(const std::string&)>& driveType) {
  auto ok = cleanWindowsPath(cleaned);
  if (!ok) return false;
  switch (driveType(ok->substr(0, 3))) {
    case 2: case 3: case 5: case 6:
      return true;
    default:
      return false;
  }
}

std::string windowsParent(std::string_view cleaned) {
  const std::size_t cut = cleaned.rfind('\\');
  if (cut == std::string_view::npos || cleaned.size() <= 3) return {};
  // C:\Users -> C:\ keeps the root's separator.
  return std::string(cleaned.substr(0, cut == 2 ? 3 : cut));
}

std::string posixParent(std::string_view cleaned) {
  const std::size_t cut = cleaned.rfind('/');
  if (cut == std::string_view::npos || cleaned.size() <= 1) return {};
  // "/home/x" is cut at 5 and gives "/home"; "/home" is cut at 0 and keeps one character, "/". The
  // root has no parent and gives an empty string.
  return std::string(cleaned.substr(0, cut == 0 ? 1 : cut));
}

#ifdef _WIN32
Result<std::string> cleanPath(std::string_view path) { return cleanWindowsPath(path); }
std::string parentPath(std::string_view cleaned) { return windowsParent(cleaned); }
static constexpr char sep = '\\';
#else
Result<std::string> cleanPath(std::string_view path) { return cleanPosixPath(path); }
std::string parentPath(std::string_view cleaned) { return posixParent(cleaned); }
static constexpr char sep = '/';
#endif

std::string lastElement(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  const std::size_t cut = path.find_last_of("\\/");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (last.size() == 2 && last[1] == ':') return {};  // a drive root
  return std::string(last);
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string raw(folder);
  if (!raw.empty() && raw.back() != '\\' && raw.back() != '/') raw += sep;
  raw += name;
  auto cleaned = cleanPath(raw);
  // A path that cleanPath refuses, such as one with a relative folder, comes back joined but
  // uncleaned.
  return cleaned ? *cleaned : raw;
}

bool isBlank(std::string_view text) {
  // Unicode's white space, not only ASCII's: a path of no-break or ideographic spaces names nothing.
  for (char32_t c : decodeUTF8(text))
    if (!isUnicodeSpace(c)) return false;
  return true;
}

}  // namespace qva::files

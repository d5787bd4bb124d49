#include "setup/removal.h"

#include <fmt/format.h>

#include "base/format.h"

namespace qva::setup {

namespace {

bool isSep(char c, PathStyle style) { return c == '/' || (style == PathStyle::windows && c == '\\'); }

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the root part: "C:\" (3), "\\server\share\" or "/" (1); 0 when relative.
std::size_t rootLength(std::string_view p, PathStyle style) {
  if (style == PathStyle::posix) return !p.empty() && p[0] == '/' ? 1 : 0;
  if (p.size() >= 3 && asciiLetter(p[0]) && p[1] == ':' && isSep(p[2], style)) return 3;
  if (p.size() >= 2 && isSep(p[0], style) && isSep(p[1], style)) {
    // \\server\share\ : both names belong to the root. (\\?\C:\ is a root of this kind too.)
    std::size_t i = 2;
    for (int part = 0; part < 2; ++part) {
      while (i < p.size() && !isSep(p[i], style)) ++i;
      if (i < p.size()) ++i;
    }
    return i;
  }
  return 0;
}

char sepOf(PathStyle style) { return style == PathStyle::windows ? '\\' : '/'; }

bool sameIgnoringCase(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

std::string parentOf(std::string_view path, PathStyle style) {
  std::size_t end = path.size();
  while (end > 0 && !isSep(path[end - 1], style)) --end;
  while (end > 1 && isSep(path[end - 1], style)) --end;
  return std::string(path.substr(0, end));
}

}  // namespace

bool isAbsolutePath(std::string_view path, PathStyle style) { return rootLength(path, style) > 0; }

Result<void> checkRemovalTarget(std::string_view dir, PathStyle style) {
  const std::size_t root = rootLength(dir, style);
  if (root == 0) return fail(fmt::format("refusing to remove {}: not an absolute path", quote(dir)));
  std::string_view p = dir;
  while (p.size() > root && isSep(p.back(), style)) p.remove_suffix(1);
  if (p.size() <= root) return fail(fmt::format("refusing to remove {}: a drive or root folder", quote(dir)));
  std::size_t start = p.size();
  while (start > root && !isSep(p[start - 1], style)) --start;
  if (p.substr(start) != productFolderName)
    return fail(fmt::format("refusing to remove {}: not the {} folder", quote(dir), productFolderName));
  return {};
}

Result<void> removeTree(TreeOps& ops, const std::string& path, PathStyle style) {
  auto kind = ops.kindOf(path);
  if (!kind) {
    if (kind.error().is(errNotExist())) return {};
    return fail(kind.error());
  }
  switch (*kind) {
    case TreeOps::Kind::file:
      return ops.removeFile(path);
    case TreeOps::Kind::link:
      return ops.removeLink(path);
    case TreeOps::Kind::dir:
      break;
  }
  std::optional<Error> first;
  auto entries = ops.list(path);
  if (!entries) {
    first = entries.error();
  } else {
    for (const auto& e : *entries) {
      const std::string child = path + sepOf(style) + e.name;
      Result<void> r;
      switch (e.kind) {
        case TreeOps::Kind::file:
          r = ops.removeFile(child);
          break;
        case TreeOps::Kind::link:
          r = ops.removeLink(child);
          break;
        case TreeOps::Kind::dir:
          r = removeTree(ops, child, style);  // looks at the kind again: a folder swapped for a link meanwhile is a link
          break;
      }
      if (!r && !first && !r.error().is(errNotExist())) first = r.error();
    }
  }
  if (auto r = ops.removeEmptyDir(path); !r && !first && !r.error().is(errNotExist())) first = r.error();
  if (first) return fail(*first);
  return {};
}

Result<InstallDirRemoval> removeInstallDir(TreeOps& ops, const std::string& installDir,
                                           const std::optional<std::string>& runningExe, PathStyle style) {
  if (!isAbsolutePath(installDir, style))
    return fail(fmt::format("cannot tell where {} is installed (ProgramFiles is not set)", productFolderName));
  if (auto r = checkRemovalTarget(installDir, style); !r) return fail(r.error());

  auto kind = ops.kindOf(installDir);
  if (!kind && kind.error().is(errNotExist())) return InstallDirRemoval::absent;

  const bool inside = runningExe && (style == PathStyle::windows
                                         ? sameIgnoringCase(parentOf(*runningExe, style), installDir)
                                         : parentOf(*runningExe, style) == installDir);
  if (!inside) {
    if (auto r = removeTree(ops, installDir, style); !r) return fail(wrap(r.error(), fmt::format("remove {}", installDir)));
    return InstallDirRemoval::removed;
  }

  auto entries = ops.list(installDir);
  if (!entries) return fail(wrap(entries.error(), fmt::format("read {}", installDir)));
  for (const auto& e : *entries) {
    const std::string child = installDir + sepOf(style) + e.name;
    const bool self = style == PathStyle::windows ? sameIgnoringCase(child, *runningExe) : child == *runningExe;
    if (self) continue;
    // Left-overs (a log still open, say) go with the folder once this process has ended.
    (void)removeTree(ops, child, style);
  }
  return InstallDirRemoval::allButSelf;
}

bool uninstallConfirmed(const Result<std::string>& answer) {
  return answer && !answer->empty() && ((*answer)[0] == 'y' || (*answer)[0] == 'Y');
}

bool confirmUninstall(const ConsoleIO& io) {
  io.out(fmt::format(
      "Quelmar Veraduz Azirer {}\n\n"
      "This removes Quelmar Veraduz Azirer from this computer: the service, the\n"
      "program and its settings. Nobody will be able to connect to it remotely.\n",
      QVA_VERSION));
  if (uninstallConfirmed(askLine(io, "Uninstall? (y/N): "))) return true;
  io.out("Nothing was removed.\n");
  return false;
}

}  // namespace qva::setup

// The Linux development build's clipboard: the file `clipboard` in the stand-ins' folder
// (base/standins.h), which tests and the demo read and write as they would the Windows clipboard.
//   - It holds the clipboard's text in UTF-8; ill-formed bytes read as U+FFFD, and the text ends at
//     the first NUL byte, as Windows text ends at its first 0 unit.
//   - A missing file is a clipboard with no text; an empty file holds the empty text; a file larger
//     than 1,048,578 bytes is refused as Windows refuses that much UTF-16.
//   - Any change of the file (its content, size or modification time, or its coming and going) is a
//     change of the clipboard, as a new sequence number is on Windows.
//   - The agent writes the viewer's texts into it whole (an atomic replacement), with CRLF line ends.
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/standins.h"
#include "base/utf8.h"
#include "clipboard/clipboard.h"

namespace qva::clipboard {

namespace {

constexpr std::string_view fileName = "clipboard";

Result<std::string> standInPath() {
  auto dir = standInDir();
  if (!dir) return fail(wrap(dir.error(), "clipboard stand-in"));
  return fs::join(*dir, fileName);
}

// What tells one state of the file from another.
struct FileState {
  bool exists = false;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::uint64_t hash = 0;  // of the content, up to the size read; 0 beyond
  bool operator==(const FileState&) const = default;
};

std::uint64_t fnv1a(std::string_view data) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

Error tooLarge() { return Error(fmt::format("the clipboard text is larger than {} KB", maxTextBytes / 1024)); }

class StandInClipboard final : public SystemClipboard {
 public:
  std::uint64_t sequence() override {
    // Looked at under the lock, so that two watchers never count one change twice.
    std::lock_guard lock(mu_);
    const FileState now = look();
    if (now != last_) {
      last_ = now;
      ++sequence_;
    }
    return sequence_;
  }

  Result<std::string> readText() override {
    auto path = standInPath();
    if (!path) return fail(std::move(path.error()));
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0) return fail(errNoText());
    if (st.st_size > static_cast<off_t>(maxClipboardDataBytes)) return fail(tooLarge());
    auto data = fs::readFile(*path, maxClipboardDataBytes);
    if (!data) {
      if (data.error().is(errNotExist())) return fail(errNoText());
      return fail(wrap(data.error(), "clipboard stand-in"));
    }
    if (auto nul = data->find('\0'); nul != std::string::npos) data->resize(nul);
    return toValidUTF8(*data);
  }

  Result<void> writeText(std::string_view text) override {
    auto path = standInPath();
    if (!path) return fail(std::move(path.error()));
    if (auto r = fs::replaceFile(*path, text); !r) return fail(wrap(r.error(), "clipboard stand-in"));
    return {};
  }

 private:
  static FileState look() {
    auto path = standInPath();
    if (!path) return {};
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0) return {};
    FileState state{.exists = true,
                    .size = st.st_size,
                    .mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                    .hash = 0};
    // A rewrite within the file system's time resolution keeps size and time: the content tells.
    if (st.st_size <= static_cast<off_t>(maxClipboardDataBytes))
      if (auto data = fs::readFile(*path, maxClipboardDataBytes)) state.hash = fnv1a(*data);
    return state;
  }

  std::mutex mu_;
  FileState last_;
  std::uint64_t sequence_ = 0;
};

}  // namespace

std::shared_ptr<SystemClipboard> systemClipboard() {
  static const auto clipboard = std::make_shared<StandInClipboard>();
  return clipboard;
}

}  // namespace qva::clipboard

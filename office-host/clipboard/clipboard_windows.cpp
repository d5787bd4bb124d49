// The Windows clipboard: CF_UNICODETEXT read and written through global memory.
#include <windows.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/system.h"
#include "clipboard/clipboard.h"

namespace qva::clipboard {

namespace {

// Must run straight after the call that failed, before any cleanup that could replace the thread's
// last error.
Error lastError(std::string_view what) { return wrap(lastSystemError(), std::string(what)); }

// Another program may hold the clipboard open for a moment: a few tries before giving up.
Result<void> openClipboard() {
  DWORD code = 0;
  for (int attempt = 0; attempt < openAttempts; ++attempt) {
    if (OpenClipboard(nullptr)) return {};
    // Kept before the sleep, which could change the thread's last error; when every try fails, the
    // code of the last one is reported.
    code = GetLastError();
    std::this_thread::sleep_for(openPause);
  }
  return fail(wrap(systemError(code), "OpenClipboard"));
}

// Closes the clipboard on every path after a successful open.
struct ClipboardOpen {
  ~ClipboardOpen() { CloseClipboard(); }
};

class WindowsClipboard final : public SystemClipboard {
 public:
  std::uint64_t sequence() override { return GetClipboardSequenceNumber(); }

  Result<std::string> readText() override {
    if (auto opened = openClipboard(); !opened) return fail(std::move(opened.error()));
    // Made only once the open has succeeded, so a failed open closes nothing.
    ClipboardOpen open;
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return fail(errNoText());
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (!data) return fail(lastError("GetClipboardData"));
    const SIZE_T size = GlobalSize(data);
    if (size < 2) return std::string();
    // Raw bytes, checked before anything is copied: 524,288 ASCII characters and a terminator make
    // 524,289 units, or 1,048,578 bytes.
    if (size > maxClipboardDataBytes)
      return fail(Error(fmt::format("the clipboard text is larger than {} KB", maxTextBytes / 1024)));
    const void* p = GlobalLock(data);
    if (!p) return fail(lastError("GlobalLock"));
    // Half a unit at the end is dropped: 7 bytes give 3 units. The copy lets the memory be
    // unlocked before the text is converted.
    std::vector<std::uint16_t> units(size / 2);
    std::memcpy(units.data(), p, units.size() * 2);
    GlobalUnlock(data);
    return fromUtf16(units.data(), units.size());
  }

  Result<void> writeText(std::string_view text) override {
    // Converted before the open, so other programs are not kept waiting meanwhile.
    const std::vector<std::uint16_t> units = toUtf16(text);  // with its 0 terminator
    if (auto opened = openClipboard(); !opened) return fail(std::move(opened.error()));
    ClipboardOpen open;
    if (!EmptyClipboard()) return fail(lastError("EmptyClipboard"));
    const SIZE_T bytes = units.size() * 2;
    // SetClipboardData wants movable memory, hence the lock to get a pointer to fill.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!memory) return fail(lastError("GlobalAlloc"));
    void* p = GlobalLock(memory);
    if (!p) {
      Error err = lastError("GlobalLock");
      GlobalFree(memory);
      return fail(std::move(err));
    }
    std::memcpy(p, units.data(), bytes);
    GlobalUnlock(memory);
    if (!SetClipboardData(CF_UNICODETEXT, memory)) {
      // On failure the memory is still ours to free, and the error is read first because
      // GlobalFree may replace it.
      Error err = lastError("SetClipboardData");
      GlobalFree(memory);
      return fail(std::move(err));
    }
    // The system owns the memory now.
    return {};
  }
};

}  // namespace

std::shared_ptr<SystemClipboard> systemClipboard() {
  static const auto clipboard = std::make_shared<WindowsClipboard>();
  return clipboard;
}

}  // namespace qva::clipboard

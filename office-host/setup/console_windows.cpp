// The console on Windows: keys read as UTF-16 with ReadConsoleW, the modes through Get/SetConsoleMode.
#include <windows.h>

#include "base/system.h"
#include "base/wide.h"
#include "setup/console.h"

namespace qva::setup {
namespace {

// Standard input as UTF-8: a console's keys through ReadConsoleW (the console's code page would garble
// anything beyond ASCII), a pipe or file as its bytes.
class StdinSource final : public ByteSource {
 public:
  Result<std::size_t> read(char* buf, std::size_t size) override {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return fail(lastSystemError());
    DWORD mode = 0;
    if (!GetConsoleMode(in, &mode)) {
      DWORD n = 0;
      if (!ReadFile(in, buf, static_cast<DWORD>(size), &n, nullptr)) {
        // A pipe whose writer has gone is the end of input.
        if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
        return fail(lastSystemError());
      }
      return n;
    }
    if (pending_.empty()) {
      wchar_t wide[512];
      DWORD n = 0;
      if (!ReadConsoleW(in, wide, 512, &n, nullptr)) return fail(lastSystemError());
      if (n == 0) return 0;
      std::wstring_view got(wide, n);
      // Half a surrogate pair waits for its other half.
      std::wstring text = carry_ + std::wstring(got);
      carry_.clear();
      if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
        carry_ = text.back();
        text.pop_back();
      }
      pending_ = narrow(text);
      if (pending_.empty()) return read(buf, size);
    }
    const std::size_t n = std::min(size, pending_.size());
    pending_.copy(buf, n);
    pending_.erase(0, n);
    return n;
  }

 private:
  std::string pending_;
  std::wstring carry_;
};

class WindowsConsole final : public SecretConsole {
 public:
  Result<void> enterMasked() override {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD old = 0;
    if (!GetConsoleMode(in, &old)) return fail(lastSystemError());
    // No echo and no line editing: each key comes on its own. Processed input stays off too, so that
    // Ctrl+C arrives as the key 3 and cancels here (with the mode put back) instead of ending the process
    // with the console left unechoed.
    const DWORD masked = old & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
    if (!SetConsoleMode(in, masked)) return fail(lastSystemError());
    handle_ = in;
    old_ = old;
    saved_ = true;
    return {};
  }

  void restore() override {
    if (!saved_) return;
    SetConsoleMode(handle_, old_);
    saved_ = false;
  }

  Result<std::optional<char16_t>> readUnit() override {
    wchar_t unit = 0;
    DWORD n = 0;
    if (!ReadConsoleW(handle_, &unit, 1, &n, nullptr)) return fail(lastSystemError());
    if (n == 0) return std::optional<char16_t>{};
    return std::optional<char16_t>{static_cast<char16_t>(unit)};
  }

 private:
  HANDLE handle_ = nullptr;
  DWORD old_ = 0;
  bool saved_ = false;
};

}  // namespace

std::unique_ptr<ByteSource> stdinSource() { return std::make_unique<StdinSource>(); }

SecretConsole& stdinConsole() {
  static WindowsConsole console;
  return console;
}

}  // namespace qva::setup

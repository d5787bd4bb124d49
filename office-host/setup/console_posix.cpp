// The console on Linux: standard input as bytes, and the terminal's modes through termios.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "base/system.h"
#include "base/utf8.h"
#include "setup/console.h"

namespace qva::setup {
namespace {

class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t> read(char* buf, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(lastSystemError());
    }
  }

 private:
  int fd_;
};

class TermiosConsole final : public SecretConsole {
 public:
  explicit TermiosConsole(int fd) : fd_(fd) {}

  Result<void> enterMasked() override {
    termios old{};
    if (tcgetattr(fd_, &old) != 0) return fail(lastSystemError());
    termios masked = old;
    masked.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
    masked.c_cc[VMIN] = 1;
    masked.c_cc[VTIME] = 0;
    // TCSANOW: keys typed ahead stay in the queue.
    if (tcsetattr(fd_, TCSANOW, &masked) != 0) return fail(lastSystemError());
    old_ = old;
    saved_ = true;
    return {};
  }

  void restore() override {
    if (!saved_) return;
    tcsetattr(fd_, TCSANOW, &old_);
    saved_ = false;
  }

  Result<std::optional<char16_t>> readUnit() override {
    while (pending_.empty()) {
      // One whole UTF-8 sequence, byte by byte: a key is never split between two answers.
      std::string seq;
      for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(lastSystemError());
        if (n == 0) {
          if (seq.empty()) return std::optional<char16_t>{};
          break;
        }
        seq += c;
        if (seqComplete(seq)) break;
      }
      for (char16_t u : toUTF16(seq)) pending_.push_back(u);
    }
    const char16_t u = pending_.front();
    pending_.pop_front();
    return std::optional<char16_t>{u};
  }

 private:
  static bool seqComplete(const std::string& seq) {
    const auto lead = static_cast<unsigned char>(seq[0]);
    const std::size_t want = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (seq.size() >= want) return true;
    // A byte that cannot continue the sequence ends it; it is then shown as U+FFFD.
    return (static_cast<unsigned char>(seq.back()) & 0xC0) != 0x80 && seq.size() > 1;
  }

  int fd_;
  termios old_{};
  bool saved_ = false;
  std::deque<char16_t> pending_;
};

}  // namespace

std::unique_ptr<ByteSource> stdinSource() { return std::make_unique<FdSource>(STDIN_FILENO); }

std::unique_ptr<SecretConsole> termiosConsole(int fd) { return std::make_unique<TermiosConsole>(fd); }

SecretConsole& stdinConsole() {
  static TermiosConsole console(STDIN_FILENO);
  return console;
}

}  // namespace qva::setup

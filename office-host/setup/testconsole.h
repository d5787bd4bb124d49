#pragma once
// Scripted console ends for the dialogue's tests: typed input as text, keys for the secret prompt, and
// everything written to the person collected in one string.

#include <deque>
#include <optional>
#include <string>

#include "setup/console.h"

namespace qva::setup::testing {

// Gives the script in pieces of at most `piece` bytes, then the end of input (or `failAtEnd`).
class ScriptSource final : public ByteSource {
 public:
  ScriptSource(std::string script, std::size_t piece, std::optional<Error> failAtEnd)
      : script_(std::move(script)), piece_(piece), failAtEnd_(std::move(failAtEnd)) {}
  Result<std::size_t> read(char* buf, std::size_t size) override {
    ++reads;
    if (pos_ == script_.size()) {
      if (failAtEnd_) return fail(*failAtEnd_);
      return 0;
    }
    const std::size_t n = std::min({size, piece_, script_.size() - pos_});
    script_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string script_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  std::optional<Error> failAtEnd_;
};

// Keys as a console hands them over; `present` false is standard input without a console.
class FakeConsole final : public SecretConsole {
 public:
  bool present = true;
  std::u16string keys;
  std::optional<Error> failAtEnd;  // after the keys: a read error instead of "no unit"
  int entered = 0;
  int restored = 0;
  bool masked = false;

  Result<void> enterMasked() override {
    if (!present) return fail("not a console");
    ++entered;
    masked = true;
    return {};
  }
  void restore() override {
    ++restored;
    masked = false;
  }
  Result<std::optional<char16_t>> readUnit() override {
    if (!masked) return fail("read while not masked");
    if (pos_ == keys.size()) {
      if (failAtEnd) return fail(*failAtEnd);
      return std::optional<char16_t>{};
    }
    return std::optional<char16_t>{keys[pos_++]};
  }
  std::size_t unread() const { return keys.size() - pos_; }

 private:
  std::size_t pos_ = 0;
};

// One scripted console: `typed` for line prompts, `console.keys` for secrets, `out` for the transcript.
struct Script {
  explicit Script(std::string typed, std::size_t piece = 4096, std::optional<Error> failAtEnd = std::nullopt)
      : reader(std::make_unique<ScriptSource>(std::move(typed), piece, std::move(failAtEnd))) {}
  InputReader reader;
  FakeConsole console;
  std::string out;
  ConsoleIO io() {
    return ConsoleIO{&reader, &console, [this](std::string_view s) { out += s; }};
  }
};

}  // namespace qva::setup::testing

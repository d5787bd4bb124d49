/*
 * Reads lines and secrets for the setup dialogue. Prompts go out through ConsoleIO's function and
 * answers come back through its InputReader, which keeps surplus bytes for the next call.
 * askSecret uses the console key by key and falls back to plainSecret, and so to the reader, when
 * masking cannot be switched on. Input that ends before anything was typed becomes errNoConsole,
 * while a bare Enter is a valid empty answer.
 */
#include "setup/console.h"

#include "base/system.h"
#include "base/utf8.h"
#include "gateway/answers.h"

namespace qva::setup {

const Error& errNoConsole() {
  static const Error err("setup needs a console to type in (no input available)");
  return err;
}

const Error& errCancelled() {
  static const Error err("cancelled");
  return err;
}

Result<InputReader::Line> InputReader::readLine() {
  Line line;
  for (;;) {
    if (pos_ < buf_.size()) {
      const std::size_t nl = buf_.find('\n', pos_);
      const std::size_t end = nl == std::string::npos ? buf_.size() : nl + 1;
      // With "ab\ncd" in the buffer, the first call returns "ab\n" and leaves pos_ at 3; the next
      // takes "cd" and reads on for the rest of its line.
      line.text.append(buf_, pos_, end - pos_);
      pos_ = end;
      if (nl != std::string::npos) return line;
      continue;
    }
    if (ended_) {
      line.ended = true;
      return line;
    }
    buf_.resize(bufferSize);
    pos_ = 0;
    auto n = source_->read(buf_.data(), buf_.size());
    if (!n) {
      // The buffer was just enlarged for the read. Left so, the next call would take its filler
      // for input.
      buf_.clear();
      if (line.text.empty()) return fail(n.error());
      line.ended = true;
      return line;
    }
    buf_.resize(*n);
    if (*n == 0) ended_ = true;
  }
}

ConsoleIO stdConsole() { return ConsoleIO{&sharedStdin(), &stdinConsole(), writeStdout}; }

Result<std::string> askLine(const ConsoleIO& io, std::string_view prompt) {
  io.out(prompt);
  auto line = io.reader->readLine();
  if (!line || (line->ended && line->text.empty())) return fail(errNoConsole());
  return gateway::trimSpace(line->text);
}

Result<std::string> plainSecret(const ConsoleIO& io) {
  auto line = io.reader->readLine();
  if (!line || (line->ended && line->text.empty())) return fail(errNoConsole());
  io.out("\n");
  return gateway::trimSpace(line->text);
}

namespace {

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Puts the console's mode back however askSecret ends.
class RestoreOnExit {
 public:
  explicit RestoreOnExit(SecretConsole& console) : console_(console) {}
  ~RestoreOnExit() { console_.restore(); }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

 private:
  SecretConsole& console_;
};

}  // namespace

Result<std::string> askSecret(const ConsoleIO& io, std::string_view prompt) {
  io.out(prompt);
  if (!io.console || !io.console->enterMasked()) return plainSecret(io);
  // Made only after enterMasked succeeded, so each return below puts the mode back and the
  // fallback above never does.
  RestoreOnExit restore(*io.console);

  std::u16string typed;
  for (;;) {
    auto unit = io.console->readUnit();
    if (!unit) return fail(unit.error());
    if (!*unit) {
      io.out("\n");
      if (typed.empty()) return fail(errNoConsole());
      return fromUTF16(typed);
    }
    const char16_t u = **unit;
    switch (u) {
      case 3:    // Ctrl+C
      case 27:   // Esc
        io.out("\n");
        return fail(errCancelled());
      case 8:    // Backspace
      case 127:  // Delete, as some terminals send Backspace
        if (!typed.empty()) {
          // A character beyond the first plane came as two units and showed two stars: both go.
          std::size_t drop = 1;
          if (typed.size() >= 2 && isLowSurrogate(typed.back()) && isHighSurrogate(typed[typed.size() - 2])) drop = 2;
          typed.resize(typed.size() - drop);
          // Step back, overwrite the star with a space, step back again.
          for (std::size_t i = 0; i < drop; ++i) io.out("\b \b");
        }
        continue;
      case 13:
      case 10:
        io.out("\n");
        // Not trimmed, unlike the plain line: spaces typed here belong to the secret.
        return fromUTF16(typed);
      default:
        // Other control keys, such as Tab (9), are dropped without a star.
        if (u < 32) continue;
        typed += u;
        io.out("*");
    }
  }
}

void pause(const ConsoleIO& io) {
  io.out("\nPress Enter to close...");
  (void)io.reader->readLine();
}

std::string asciiLower(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string asciiUpper(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

InputReader& sharedStdin() {
  static InputReader reader(stdinSource());
  return reader;
}

// Bytes that the shared reader has already buffered do not appear in this one.
std::unique_ptr<InputReader> freshStdinReader() { return std::make_unique<InputReader>(stdinSource()); }

}  // namespace qva::setup

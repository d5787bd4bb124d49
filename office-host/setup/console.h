#pragma once
// Console input for setup, installation and uninstallation: the one shared reader of standard input,
// the line prompt and the masked secret prompt. Output goes through a function, so the dialogue can be
// played with scripted input and its text compared whole.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace qva::setup {

// "setup needs a console to type in (no input available)": no console, or input closed before a prompt.
const Error& errNoConsole();
// The person pressed Esc or Ctrl+C at a secret prompt.
const Error& errCancelled();

// Where bytes of input come from; a read of 0 bytes is the end of input.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::size_t> read(char* buf, std::size_t size) = 0;
};

// A buffered reader of lines. One instance over standard input is shared by every prompt, so that input
// typed ahead of a prompt is not lost to another reader's buffer.
class InputReader {
 public:
  // Buffer size of the shared reader: a line typed at a prompt fits many times over.
  static constexpr std::size_t bufferSize = 4096;

  explicit InputReader(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}

  // Reads up to and including the next line feed. At the end of input, what was read so far is the line
  // (possibly empty, with `ended` set). A read error with nothing read is returned as the error.
  struct Line {
    std::string text;
    bool ended = false;  // the input ended before a line feed
  };
  Result<Line> readLine();

 private:
  std::unique_ptr<ByteSource> source_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

// This process's standard input, read as UTF-8 (a Windows console's keys are converted).
std::unique_ptr<ByteSource> stdinSource();

// Standard input, made on first use and shared from then on.
InputReader& sharedStdin();
// A reader of its own over standard input (the closing pause after a failed installation).
std::unique_ptr<InputReader> freshStdinReader();

// The console behind standard input, for typing a secret unseen.
class SecretConsole {
 public:
  virtual ~SecretConsole() = default;
  // Switches to one key at a time without echo. Fails when standard input is no console; nothing is
  // changed then.
  virtual Result<void> enterMasked() = 0;
  // Puts back the mode that enterMasked found.
  virtual void restore() = 0;
  // One UTF-16 unit as typed; nullopt when the read gave none.
  virtual Result<std::optional<char16_t>> readUnit() = 0;
};

// The console of this process's standard input (Windows: console modes and ReadConsoleW; Linux: termios).
SecretConsole& stdinConsole();

#ifndef _WIN32
// The terminal behind fd, through termios: echo, line editing and signal keys off while masked, so
// Ctrl+C arrives as a key. UTF-8 input is handed on as UTF-16 units.
std::unique_ptr<SecretConsole> termiosConsole(int fd);
#endif

// The prompts' ends: the shared reader, the console for secrets, and where text for the person goes.
struct ConsoleIO {
  InputReader* reader = nullptr;
  SecretConsole* console = nullptr;
  std::function<void(std::string_view)> out;
};

// Standard input, its console and standard output.
ConsoleIO stdConsole();

// Writes the prompt, reads a line and trims white space at both ends. The text counts even when the input
// ends without a line end; only a failed read with nothing read gives errNoConsole.
Result<std::string> askLine(const ConsoleIO& io, std::string_view prompt);

// Writes the prompt and reads a secret with a star for each unit typed; Backspace takes one back, Enter
// ends it, Esc and Ctrl+C give errCancelled. The console's mode is restored on every way out. Without a
// console, reads a plain line instead (plainSecret).
Result<std::string> askSecret(const ConsoleIO& io, std::string_view prompt);
Result<std::string> plainSecret(const ConsoleIO& io);

// Writes "\nPress Enter to close..." and reads one line from the reader; its answer does not matter.
void pause(const ConsoleIO& io);

// ASCII lower and upper case; other bytes as they are.
std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);

}  // namespace qva::setup

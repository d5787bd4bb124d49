#include "base/logger.h"

#include <mutex>

#include "base/system.h"
#include "base/timefmt.h"
#include "base/utf8.h"

namespace qva {

namespace {
class StderrWriter final : public Writer {
 public:
  Result<std::size_t> write(std::string_view bytes) override {
    writeStderr(bytes);
    return bytes.size();
  }
};
}  // namespace

Writer& stderrWriter() {
  // Never destroyed, like the logger's state: threads we do not own (the WebRTC library's) may still
  // log through it while the process ends.
  static StderrWriter* writer = new StderrWriter;
  return *writer;
}

namespace log {
namespace {

struct State {
  std::mutex mu;
  std::string prefix;
  std::vector<std::shared_ptr<Writer>> destinations;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

State& state() {
  // Never destroyed: tasks may still log while the process ends.
  static State* s = [] {
    auto* st = new State;
    st->destinations.push_back(std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {}));
    return st;
  }();
  return *s;
}

}  // namespace

void setPrefix(std::string prefix) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.prefix = std::move(prefix);
}

void setDestinations(std::vector<std::shared_ptr<Writer>> destinations) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.destinations = std::move(destinations);
}

void setClock(std::function<std::chrono::system_clock::time_point()> now) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.now = std::move(now);
}

// One message is one line: control characters inside it are written as escapes, so text that came
// from the gateway or a viewer (a peer id, an error body) can never start a line of its own. Line
// feeds and the like read as \n, \r, \t; other C0 controls and DEL as \x..; the C1 controls and the
// Unicode line and paragraph separators as \u.....
static void appendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else if (c == 0xe2 && text.substr(i, 3) == "\xe2\x80\xa8") {
      out += "\\u2028";
      i += 2;
    } else if (c == 0xe2 && text.substr(i, 3) == "\xe2\x80\xa9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

static std::string compose(std::chrono::system_clock::time_point when, std::string_view prefix, std::string_view message) {
  std::string out = formatLogTimestamp(toLocal(when));
  out += ' ';
  out += prefix;
  // The one line feed a message may end with is the line's own.
  if (message.ends_with('\n')) message.remove_suffix(1);
  appendEscaped(out, toValidUTF8(message));  // a message may quote damaged input; the log stays UTF-8
  out += '\n';
  return out;
}

std::string formatLine(std::chrono::system_clock::time_point when, std::string_view message) {
  State& s = state();
  std::lock_guard lock(s.mu);
  return compose(when, s.prefix, message);
}

void line(std::string_view message) {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::string text = compose(s.now(), s.prefix, message);
  for (auto& d : s.destinations) (void)d->write(text);  // a destination that fails has nowhere to report it
}

void fatal(std::string_view message) {
  line(message);
  exitProcess(1);
}

}  // namespace log
}  // namespace qva

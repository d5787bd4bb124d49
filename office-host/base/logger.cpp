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
  static StderrWriter writer;
  return writer;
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

static std::string compose(std::chrono::system_clock::time_point when, std::string_view prefix, std::string_view message) {
  std::string out = formatLogTimestamp(toLocal(when));
  out += ' ';
  out += prefix;
  out += toValidUTF8(message);  // a message may quote damaged input; the log stays UTF-8
  if (message.empty() || message.back() != '\n') out += '\n';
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

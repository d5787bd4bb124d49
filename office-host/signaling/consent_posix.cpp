// The development build's question box, in the stand-ins' folder (base/standins.h):
//
//   consent-log     every question appends one line: the prompt text with backslash, carriage return
//                   and line feed written as \\, \r and \n, then a line feed.
//   consent-answer  read every 200 ms while a question is up: "ok" answers OK, "cancel" answers Cancel
//                   (white space around it and letter case do not matter). A file taken as an answer is
//                   deleted, so that it cannot answer the next question too. Anything else is no
//                   answer and is left where it is. Without an answer the question times out.
//
// A withdrawn question ends at once as withdrawn. When the folder cannot be used, the box "cannot be
// shown": denied, as on Windows.
#include <cctype>
#include <string>

#include "base/clock.h"
#include "base/fs.h"
#include "base/standins.h"
#include "signaling/consent.h"

namespace qva {
namespace {

// How often the answer file is looked for; a person's answer needs no faster.
constexpr std::chrono::milliseconds answerPoll{200};

std::string oneLine(std::string_view prompt) {
  std::string out;
  for (char c : prompt) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  out += '\n';
  return out;
}

std::string lowerTrimmed(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string out;
  for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

ConsentAnswer askConsentOnScreen(const std::string& prompt, std::stop_token withdraw, std::chrono::milliseconds limit) {
  if (withdraw.stop_requested()) return ConsentAnswer::withdrawn;
  auto dir = standInDir();
  if (!dir) return ConsentAnswer::denied;
  auto log = fs::AppendFile::open(fs::join(*dir, "consent-log"));
  if (!log || !log->write(oneLine(prompt))) return ConsentAnswer::denied;
  log->close();

  const std::string answerFile = fs::join(*dir, "consent-answer");
  Clock& clock = steadyClock();
  const auto deadline = clock.now() + limit;
  for (;;) {
    if (auto text = fs::readFile(answerFile, 4096)) {
      const std::string answer = lowerTrimmed(*text);
      if (answer == "ok" || answer == "cancel") {
        (void)fs::removeFile(answerFile);
        // A withdrawal that came meanwhile wins, as it does over the box's own answer.
        if (withdraw.stop_requested()) return ConsentAnswer::withdrawn;
        return answer == "ok" ? ConsentAnswer::allowed : ConsentAnswer::denied;
      }
    }
    const auto now = clock.now();
    if (now >= deadline) return ConsentAnswer::timedOut;
    const auto wake = std::min(deadline, now + answerPoll);
    if (!clock.sleepUntil(wake, withdraw)) return ConsentAnswer::withdrawn;
  }
}

}  // namespace qva

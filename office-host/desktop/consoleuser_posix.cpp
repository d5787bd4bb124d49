/*
 * Lets a development build show what would have been launched: each start becomes one line in a
 * log, and a failure to find, open or write that log is returned to the caller as a failed start.
 */
#include "base/fs.h"
#include "base/standins.h"
#include "desktop/consoleuser.h"

namespace qva {
namespace {

class StandInLauncher final : public ConsoleUserLauncher {
 public:
  Result<void> start(const std::string& program, const std::vector<std::string>& args) override {
    auto dir = standInDir();
    if (!dir) return fail(dir.error());
    std::string line = program;
    for (const auto& a : args) line += "\t" + a;
    auto log = fs::AppendFile::open(fs::join(*dir, "console-user-log"));
    if (!log) return fail(log.error());
    if (auto w = log->write(line + "\n"); !w) return fail(w.error());
    return {};
  }
};

}  // namespace

ConsoleUserLauncher& consoleUserLauncher() {
  static StandInLauncher launcher;
  return launcher;
}

}  // namespace qva

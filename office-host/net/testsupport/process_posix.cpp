/*
 * Starts a program with posix_spawn and tracks it by process id until waitpid has collected it.
 * start() builds the environment and arguments, wait() polls for the exit, and the destructor
 * kills and collects a program that wait() has not seen end.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/system.h"
#include "net/testsupport/process.h"

extern char** environ;

namespace qva::net::testing {

Result<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                                         const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // The "=" keeps names whole: overriding A drops "A=1" but leaves "AB=1".
    for (const auto& [name, value] : env) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) envStrings.emplace_back(entry);
  }
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once envStrings is complete, since growing it could move the strings
  // they point into.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return fail(wrap(systemError(static_cast<std::uint32_t>(rc)), "start " + program));
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : id_(other.id_), ended_(other.ended_) { other.id_ = 0; }

ChildProcess::~ChildProcess() {
  // A collected id may be reused by the system, so signalling it could hit another process.
  if (id_ == 0 || ended_) return;
  ::kill(static_cast<pid_t>(id_), SIGKILL);
  ::waitpid(static_cast<pid_t>(id_), nullptr, 0);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (id_ != 0 && !ended_) {
    int status = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    if (r == static_cast<pid_t>(id_)) {
      ended_ = true;
      // Death by a signal maps to 128 plus its number, so SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Checked after the poll, so a zero time-out still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string hostPath(std::string_view linuxPath) { return std::string(linuxPath); }

}  // namespace qva::net::testing

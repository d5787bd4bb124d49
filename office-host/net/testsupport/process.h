#pragma once
// Programs a net test starts: the local test server and the proxy probe. Test code only.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace qva::net::testing {

class ChildProcess {
 public:
  // Starts `program` with `args`; `env` adds to (or replaces in) this process's environment.
  static Result<ChildProcess> start(const std::string& program, const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string, std::string>>& env = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  // Ends the program if it still runs and can be watched.
  ~ChildProcess();

  // The exit status once the program has ended, or nullopt if it still runs after `timeout`, or
  // cannot be watched (a Linux program started from under Wine).
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  explicit ChildProcess(std::intptr_t id) : id_(id) {}
  std::intptr_t id_ = 0;
  bool ended_ = false;
};

// A path the build knows (a Linux path) as this program opens it: under Wine, through drive Z:.
std::string hostPath(std::string_view linuxPath);

}  // namespace qva::net::testing

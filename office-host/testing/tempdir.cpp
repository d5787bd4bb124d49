/*
 * Makes a test folder with a name of its own under TEST_TMPDIR, or under the system's temporary
 * folder when that is unset or empty, and removes it with its contents on destruction.
 */
#include "testing/tempdir.h"

#include <atomic>
#include <chrono>
#include <filesystem>

#include "base/fs.h"
#include "base/system.h"

namespace qva::testing {

static std::filesystem::path toPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::string base = getEnv("TEST_TMPDIR").value_or("");
  if (base.empty()) {
    auto tmp = std::filesystem::temp_directory_path().u8string();
    base.assign(tmp.begin(), tmp.end());
  }
  // The clock count tells apart runs started at different times; the counter tells apart folders
  // made by one process within the same tick.
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  path_ = fs::join(base, "qva test \xc3\xa9t\xc3\xa9 " + std::to_string(stamp) + "-" + std::to_string(counter++));
  (void)fs::makeDirs(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(toPath(path_), ec);
}

std::string TempDir::file(std::string_view name) const { return fs::join(path_, name); }

}  // namespace qva::testing

#pragma once
// A log file with a byte cap: when the next write would pass the cap, the file becomes "<path>.1"
// (replacing the older one) and writing goes on in a fresh file. A log takes at most about twice the cap.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/writer.h"

namespace qva {

inline constexpr std::int64_t logCap = 5'242'880;  // 5 MiB for host.log and service.log

class CappedLog final : public Writer {
 public:
  // Opens the file for appending, rotating it first if it is already at the cap, so the cap holds across
  // restarts. Does not create folders.
  static Result<std::unique_ptr<CappedLog>> open(std::string path, std::int64_t max);

  // Writes whole: a write is never split, and one longer than the cap goes alone into a fresh file.
  // Never logs: it is the log.
  Result<std::size_t> write(std::string_view bytes) override;

 private:
  CappedLog(std::string path, std::int64_t max) : path_(std::move(path)), max_(max) {}
  Result<void> openFile();
  void rotate();

  std::mutex mu_;
  std::string path_;
  std::int64_t max_;
  std::optional<fs::AppendFile> f_;
  std::int64_t size_ = 0;  // bytes in the current file: its size when opened plus what this process wrote
};

}  // namespace qva

#pragma once
// A log file with a byte cap: when the next write would pass the cap, the file becomes "<path>.1"
// (replacing the older one) and writing goes on in a fresh file. A log takes at most about twice the cap.
//
// When the file cannot move (another process holds it open without delete sharing) it stays, its real
// size is kept, and each later write tries again; should it reach twice the cap meanwhile, it is cut in
// place. No reader can make the log grow without bound.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/writer.h"

namespace qva {

inline constexpr std::int64_t logCap = 5'242'880;  // 5 MiB for host.log and service.log

// The file operations the log depends on, replaceable in tests to show a rename that fails or a write
// that stops part-way.
struct CappedLogFiles {
  std::function<Result<void>(const std::string& from, const std::string& to)> rename = fs::renameFile;
  // Appends bytes; `written` counts what reached the file, also on failure.
  std::function<Result<std::size_t>(fs::AppendFile& file, std::string_view bytes, std::size_t* written)> append =
      [](fs::AppendFile& file, std::string_view bytes, std::size_t* written) { return file.write(bytes, written); };
};

class CappedLog final : public Writer {
 public:
  // Opens the file for appending, rotating it first if it is already at the cap, so the cap holds across
  // restarts. Does not create folders.
  static Result<std::unique_ptr<CappedLog>> open(std::string path, std::int64_t max, CappedLogFiles files = {});

  // Writes whole: a write is never split, and one longer than the cap goes alone into a fresh file.
  // Never logs: it is the log.
  Result<std::size_t> write(std::string_view bytes) override;

 private:
  CappedLog(std::string path, std::int64_t max, CappedLogFiles files)
      : files_(std::move(files)), path_(std::move(path)), max_(max) {}
  Result<void> openFile();
  bool rotate();  // false when the file could not move

  const CappedLogFiles files_;
  std::mutex mu_;
  std::string path_;
  std::int64_t max_;
  std::optional<fs::AppendFile> f_;
  std::int64_t size_ = 0;  // bytes in the current file: its size when opened plus what this process wrote
};

// The process's log: standard error first, then <exeDir>/logs/<name>, capped at logCap (the folder is
// made if missing). When the file cannot be had, standard error alone, as before the call.
void openCappedLog(const std::string& exeDir, std::string_view name);

}  // namespace qva

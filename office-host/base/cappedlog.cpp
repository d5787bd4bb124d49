#include "base/cappedlog.h"

#include "base/logger.h"

namespace qva {

Result<std::unique_ptr<CappedLog>> CappedLog::open(std::string path, std::int64_t max, CappedLogFiles files) {
  std::unique_ptr<CappedLog> log(new CappedLog(std::move(path), max, std::move(files)));
  if (auto size = fs::fileSize(log->path_); size && *size >= max) (void)log->rotate();
  if (auto r = log->openFile(); !r) return fail(r.error());
  return log;
}

Result<void> CappedLog::openFile() {
  auto f = fs::AppendFile::open(path_);
  if (!f) return fail(f.error());
  f_ = std::move(*f);
  size_ = f_->size().value_or(0);
  return {};
}

bool CappedLog::rotate() {
  f_.reset();
  // The rename replaces an older ".1" in one step, so a rename that fails loses nothing.
  return files_.rename(path_, path_ + ".1").has_value();
}

Result<std::size_t> CappedLog::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const auto length = static_cast<std::int64_t>(bytes.size());
  if (size_ + length > max_ && size_ > 0) {
    const bool moved = rotate();
    // Reopened, the count is the file's real size: zero after a rotation (unless another process has
    // already begun the fresh file), the whole file when it could not move.
    if (auto r = openFile(); !r) return fail(r.error());
    if (!moved && size_ + length > 2 * max_) {
      // Held open by somebody: cut it rather than let it grow without bound.
      if (auto r = f_->truncate(); !r) return fail(r.error());
      size_ = 0;
    }
  }
  if (!f_) {
    if (auto r = openFile(); !r) return fail(r.error());
  }
  std::size_t written = 0;
  auto result = files_.append(*f_, bytes, &written);
  size_ += static_cast<std::int64_t>(written);  // a write that stopped part-way still filled the file
  return result;
}

void openCappedLog(const std::string& exeDir, std::string_view name) {
  const std::string logs = fs::join(exeDir, "logs");
  if (!fs::makeDirs(logs)) return;
  auto capped = CappedLog::open(fs::join(logs, name), logCap);
  if (!capped) return;
  std::shared_ptr<Writer> err(&stderrWriter(), [](Writer*) {});
  log::setDestinations({err, std::shared_ptr<Writer>(std::move(*capped))});
}

}  // namespace qva

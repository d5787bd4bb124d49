#include "agent/cappedlog.h"

namespace qva {

Result<std::unique_ptr<CappedLog>> CappedLog::open(std::string path, std::int64_t max) {
  std::unique_ptr<CappedLog> log(new CappedLog(std::move(path), max));
  if (auto size = fs::fileSize(log->path_); size && *size >= max) log->rotate();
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

void CappedLog::rotate() {
  f_.reset();
  const std::string older = path_ + ".1";
  (void)fs::removeFile(older);  // usually there is none yet
  // When another process holds the file so it cannot move, the same file is reopened and grows past the cap
  // until a later rotation succeeds.
  (void)fs::renameFile(path_, older);
}

Result<std::size_t> CappedLog::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const auto length = static_cast<std::int64_t>(bytes.size());
  if (size_ + length > max_ && size_ > 0) {
    rotate();
    if (auto r = openFile(); !r) return fail(r.error());
    size_ = 0;
  }
  if (!f_) {
    if (auto r = openFile(); !r) return fail(r.error());
  }
  auto written = f_->write(bytes);
  if (!written) return written;
  size_ += static_cast<std::int64_t>(*written);
  return written;
}

}  // namespace qva

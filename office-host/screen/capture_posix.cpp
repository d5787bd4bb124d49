// The development build's screen: the virtual screen's scene, painted into the capture buffers.

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/standins.h"
#include "screen/capture.h"
#include "screen/framequeue.h"
#include "screen/injectedpointer_posix.h"
#include "screen/virtualscreen.h"

namespace qva {
namespace {

// Larger captures are refused rather than allocated.
constexpr int maxCaptureSide = 16384;
constexpr std::int64_t maxDescriptionBytes = 1 << 20;
constexpr std::int64_t maxImageBytes = 256 << 20;

// Enough of a file's identity to see that it was written or replaced since it was read.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileStamp{true, st.st_dev, st.st_ino, st.st_size,
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

class VirtualScreenCapturer final : public ScreenCapturer {
 public:
  VirtualScreenCapturer(std::string dir, std::function<std::int64_t()> nowMs,
                        std::function<std::optional<PointerPosition>()> pointerAt)
      : dir_(std::move(dir)), nowMs_(std::move(nowMs)), pointerAt_(std::move(pointerAt)) {}

  CaptureResult capture(const Rect& r) override {
    auto image = captureInto(r, frames_.next());
    if (image) frames_.publish();
    return image;
  }

  // Painted straight into the caller's buffer.
  CaptureResult captureInto(const Rect& r, std::vector<std::uint8_t>& buffer) override {
    if (r.w <= 0 || r.h <= 0) return std::unexpected(CaptureError(Error("capture: empty rectangle"), true));
    if (r.w > maxCaptureSide || r.h > maxCaptureSide)
      return std::unexpected(CaptureError(Error("capture: rectangle too large"), true));
    // A scene being rewritten may read well next time.
    if (auto ok = refreshScene(); !ok) return fail(ok.error());
    const std::size_t stride = static_cast<std::size_t>(r.w) * 4;
    buffer.resize(stride * static_cast<std::size_t>(r.h));  // no allocation while the size stays
    std::optional<PointerPosition> pointer;
    if (scene_.pointer && pointerAt_) pointer = pointerAt_();
    renderScene(scene_, Canvas{buffer.data(), r.w, r.h, stride, r.x, r.y}, nowMs_(), pointer);
    return ImageView{buffer.data(), r.w, r.h, stride};
  }

 private:
  // Reads the scene again when its description or one of its images changed; a few stat calls otherwise.
  Result<void> refreshScene() {
    bool changed = watched_.empty();
    for (const auto& [path, stamp] : watched_) {
      if (stampOf(path) != stamp) {
        changed = true;
        break;
      }
    }
    if (!changed) {
      if (sceneError_) return fail(*sceneError_);
      return {};
    }
    // Stamps first: a file that changes while being read is read again next time.
    const std::string description = fs::join(dir_, "screen");
    watched_.assign(1, {description, stampOf(description)});
    sceneError_.reset();
    auto scene = loadScene(description);
    if (!scene) {
      sceneError_ = wrap(scene.error(), "virtual screen");
      return fail(*sceneError_);
    }
    scene_ = std::move(*scene);
    return {};
  }

  Result<ScreenScene> loadScene(const std::string& description) {
    if (!watched_.front().second.exists) return defaultScreenScene();
    auto text = fs::readFile(description, maxDescriptionBytes);
    if (!text) return fail(text.error());
    auto scene = parseScreenScene(*text);
    if (!scene) return fail(scene.error());
    for (SceneItem& item : scene->items) {
      if (item.kind != SceneItem::Kind::image) continue;
      const std::string path = fs::join(dir_, item.text);
      watched_.emplace_back(path, stampOf(path));
      auto bytes = fs::readFile(path, maxImageBytes);
      if (!bytes) return fail(bytes.error());
      auto image = parsePpm(*bytes);
      if (!image) return fail(wrap(image.error(), item.text));
      item.image = std::move(*image);
      item.area.w = item.image.width;
      item.area.h = item.image.height;
    }
    return scene;
  }

  std::string dir_;
  std::function<std::int64_t()> nowMs_;
  std::function<std::optional<PointerPosition>()> pointerAt_;
  ScreenScene scene_;
  std::optional<Error> sceneError_;
  std::vector<std::pair<std::string, FileStamp>> watched_;  // the description first, then its images
  FrameQueue<std::vector<std::uint8_t>> frames_;
};

}  // namespace

std::unique_ptr<ScreenCapturer> newVirtualScreenCapturer(std::string dir, std::function<std::int64_t()> nowMs,
                                                         std::function<std::optional<PointerPosition>()> pointerAt) {
  return std::make_unique<VirtualScreenCapturer>(std::move(dir), std::move(nowMs), std::move(pointerAt));
}

std::unique_ptr<ScreenCapturer> newScreenCapturer() {
  // Without a stand-ins folder the scene is the default one: a path that names no file.
  std::string dir = standInDir().value_or("/nonexistent");
  const auto start = std::chrono::steady_clock::now();
  return newVirtualScreenCapturer(
      std::move(dir),
      [start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      },
      [] { return injectedPointer().last(); });
}

}  // namespace qva

// GDI capture: BitBlt of the screen into a top-down 32-bit DIB section kept between captures.

#include <windows.h>

#include <cstring>

#include "screen/capture.h"
#include "screen/framequeue.h"

namespace qva {
namespace {

Error systemError(const char* what, DWORD code) {
  return Error::system(std::string("capture: ") + what + " failed (error " + std::to_string(code) + ")", code);
}

Error lastError(const char* what) { return systemError(what, GetLastError()); }

class GdiCapturer final : public ScreenCapturer {
 public:
  ~GdiCapturer() override {
    for (Buffer& b : frames_.slots()) b.reset();
    releaseDcs();
  }

  // Every GDI failure is temporary: the DCs are taken again on the next capture.
  CaptureResult capture(const Rect& r) override {
    if (r.w <= 0 || r.h <= 0) return std::unexpected(CaptureError(Error("capture: empty rectangle"), true));
    // DCs are taken again after a failure: a desktop switch leaves the old screen DC useless.
    if (!screenDc_) {
      screenDc_ = GetDC(nullptr);
      if (!screenDc_) return fail(lastError("GetDC"));
      memoryDc_ = CreateCompatibleDC(screenDc_);
      if (!memoryDc_) {
        auto err = lastError("CreateCompatibleDC");
        releaseDcs();
        return fail(err);
      }
    }
    Buffer& b = frames_.next();
    if (b.width != r.w || b.height != r.h) {
      if (auto ok = b.create(screenDc_, r.w, r.h); !ok) return fail(ok.error());
    }
    const HGDIOBJ old = SelectObject(memoryDc_, b.bitmap);
    const BOOL copied = BitBlt(memoryDc_, 0, 0, r.w, r.h, screenDc_, r.x, r.y, SRCCOPY | CAPTUREBLT);
    const DWORD blitCode = copied ? 0 : GetLastError();  // before SelectObject overwrites it
    SelectObject(memoryDc_, old);
    if (!copied) {
      releaseDcs();
      return fail(systemError("BitBlt", blitCode));
    }
    GdiFlush();  // the blit may still be queued; the bits are read directly below
    forceOpaque(static_cast<std::uint32_t*>(b.bits), static_cast<std::size_t>(r.w) * static_cast<std::size_t>(r.h));
    frames_.publish();
    return ImageView{static_cast<const std::uint8_t*>(b.bits), r.w, r.h, static_cast<std::size_t>(r.w) * 4};
  }

 private:
  struct Buffer {
    HBITMAP bitmap = nullptr;
    void* bits = nullptr;
    int width = 0;
    int height = 0;

    Result<void> create(HDC dc, int w, int h) {
      reset();
      BITMAPINFO info{};
      info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
      info.bmiHeader.biWidth = w;
      info.bmiHeader.biHeight = -h;  // top-down: row 0 is the top row, as in the rest of the program
      info.bmiHeader.biPlanes = 1;
      info.bmiHeader.biBitCount = 32;
      info.bmiHeader.biCompression = BI_RGB;
      bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
      if (!bitmap || !bits) {
        bitmap = nullptr;
        bits = nullptr;
        return fail(lastError("CreateDIBSection"));
      }
      width = w;
      height = h;
      return {};
    }
    void reset() {
      if (bitmap) DeleteObject(bitmap);
      bitmap = nullptr;
      bits = nullptr;
      width = height = 0;
    }
  };

  // GDI leaves the fourth byte undefined (usually 0); the rest of the program expects opaque pixels.
  // A 32-bit OR per pixel, which the compiler vectorises.
  static void forceOpaque(std::uint32_t* pixels, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) pixels[i] |= 0xFF000000u;
  }

  void releaseDcs() {
    if (memoryDc_) DeleteDC(memoryDc_);
    if (screenDc_) ReleaseDC(nullptr, screenDc_);
    memoryDc_ = nullptr;
    screenDc_ = nullptr;
  }

  HDC screenDc_ = nullptr;
  HDC memoryDc_ = nullptr;
  FrameQueue<Buffer> frames_;
};

}  // namespace

std::unique_ptr<ScreenCapturer> newScreenCapturer() { return std::make_unique<GdiCapturer>(); }

}  // namespace qva

#pragma once
// The product icon, compiled in: the bytes of the .ico file that tools/make-icon.py draws at build time
// (tray_icon_data.cpp), for the tray, the windows and the icon file that setup installs.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qva {

// The product icon as a whole .ico file: seven 32-bit DIB images, 256 down to 16 px.
extern const std::span<const std::uint8_t> trayIconICO;

// The image of an .ico file that is `size` pixels wide, else the smallest wider one, else the
// widest. Its bytes are what CreateIconFromResourceEx takes. Empty when the file is malformed.
inline std::span<const std::uint8_t> iconImage(std::span<const std::uint8_t> ico, int size) {
  auto u16 = [&](std::size_t at) { return std::uint32_t(ico[at]) | std::uint32_t(ico[at + 1]) << 8; };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  constexpr std::size_t headerSize = 6, entrySize = 16;
  if (ico.size() < headerSize || u16(0) != 0 || u16(2) != 1) return {};
  const std::size_t count = u16(4);
  if (count == 0 || ico.size() < headerSize + count * entrySize) return {};

  std::span<const std::uint8_t> best;
  int bestWidth = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = headerSize + i * entrySize;
    const int width = ico[entry] == 0 ? 256 : ico[entry];
    const std::uint64_t length = u32(entry + 8), offset = u32(entry + 12);
    if (length == 0 || offset < headerSize + count * entrySize || offset + length > ico.size()) return {};
    const bool better = best.empty() ||
                        (bestWidth < size ? width > bestWidth : (width >= size && width < bestWidth));
    if (better) {
      best = ico.subspan(std::size_t(offset), std::size_t(length));
      bestWidth = width;
    }
  }
  return best;
}

}  // namespace qva

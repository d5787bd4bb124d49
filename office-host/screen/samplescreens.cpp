/*
 * Paints three synthetic screens for tests and benchmarks: a busy office desktop, a noisy
 * photo-like gradient and a nearly solid screen. The desktop is painted back to front, so later
 * windows cover earlier ones. Text goes through textLine, which draws it into the picture, repeats
 * it in a separate ink image and records its rectangle. Random content comes from a generator with
 * a fixed seed per screen, so adding or moving a draw changes the content that follows.
 */
#include "screen/samplescreens.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace qva {
namespace {

// A linear congruential generator: the product wraps modulo 2^32 by unsigned arithmetic. The low 8
// bits are dropped because they repeat with short periods, which leaves values below 2^24.
class Lcg {
 public:
  explicit Lcg(std::uint32_t seed) : state_(seed) {}
  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }

 private:
  std::uint32_t state_;
};

// Order matters: desktopScreen labels its icons with entries 0 to 5 and its taskbar buttons with
// 10 to 14. Words may use only characters that the font has, or they draw as '?'.
constexpr const char* vocabulary[] = {"INVOICE", "TOTAL",  "CUSTOMER", "ORDER",  "PAYMENT", "DUE",     "ACCOUNT",
                                      "REPORT",  "MONTHLY", "2024",    "SALES",  "NET",     "VAT",     "PAID",
                                      "OVERDUE", "ITEM",   "QTY",      "PRICE",  "NOTE:",   "SEE",     "ATTACHED",
                                      "THE",     "AND",    "FOR",      "WITH",   "FROM",    "12.50",   "1,024.00"};

std::string words(Lcg& rng, int maxChars) {
  std::string line;
  while (true) {
    const std::string w = vocabulary[rng.next() % std::size(vocabulary)];
    // The 1 for a space is counted for the first word too: with maxChars 8, "INVOICE" fits (7 + 1)
    // but "CUSTOMER" does not. The first word that is too long ends the line, even if a shorter
    // one would fit.
    if (static_cast<int>(line.size() + w.size() + 1) > maxChars) break;
    if (!line.empty()) line += ' ';
    line += w;
  }
  return line;
}

// Text on its own background line, recorded as a text area.
void textLine(SampleScreen& s, int x, int y, const std::string& text, Rgb ink) {
  drawText(s.image.canvas(), x, y, text, ink);
  // The same dots at the same place, in blue 255, the byte value by which the benchmark finds
  // letter pixels.
  drawText(s.ink.canvas(), x, y, text, Rgb{0, 0, 255});
  // Not clipped to the image, so readers of the areas must do that.
  s.textAreas.push_back(Rect{x, y, textWidth(text), glyphHeight});
}

void window(SampleScreen& s, const Rect& r, const std::string& title) {
  const Canvas c = s.image.canvas();
  // One pixel larger on each side; the white fill after it leaves a one-pixel frame.
  fillRect(c, Rect{r.x - 1, r.y - 1, r.w + 2, r.h + 2}, Rgb{0x70, 0x70, 0x70});
  fillRect(c, r, Rgb{0xFF, 0xFF, 0xFF});
  fillRect(c, Rect{r.x, r.y, r.w, 24}, Rgb{0x00, 0x54, 0xA6});
  textLine(s, r.x + 8, r.y + 9, title, Rgb{0xFF, 0xFF, 0xFF});
  // Close, maximise and minimise boxes.
  for (int i = 0; i < 3; ++i) fillRect(c, Rect{r.x + r.w - 22 - i * 22, r.y + 5, 14, 14}, Rgb{0xC4, 0x2B, 0x1C});
  // Title bar and menu bar end at 24 + 18 = 42, so content placed by the caller has to start below
  // that.
  fillRect(c, Rect{r.x, r.y + 24, r.w, 18}, Rgb{0xF0, 0xF0, 0xF0});
  textLine(s, r.x + 8, r.y + 30, "FILE  EDIT  VIEW  INSERT  FORMAT  TOOLS  HELP", Rgb{0x10, 0x10, 0x10});
}

}  // namespace

SampleScreen desktopScreen(int width, int height) {
  SampleScreen s{PixelImage(width, height), {}, PixelImage(width, height)};
  const Canvas c = s.image.canvas();
  // Wallpaper: a gentle vertical gradient.
  for (int y = 0; y < height; ++y) {
    // Stays below 80: at height 1080 the last row gives 1079 * 80 / 1080 = 79. The blue sum then
    // peaks at 112 + 79 = 191 and fits a byte.
    const auto t = static_cast<std::uint8_t>(y * 80 / std::max(height, 1));
    fillRect(c, Rect{0, y, width, 1}, Rgb{static_cast<std::uint8_t>(0x10 + t / 2), static_cast<std::uint8_t>(0x40 + t / 2),
                                          static_cast<std::uint8_t>(0x70 + t)});
  }
  Lcg rng(7);
  // Desktop icons with labels.
  for (int i = 0; i < 6; ++i) {
    const int y = 20 + i * 70;
    // At i = 5 the red is 210 and the blue 75, so both stay within a byte; many more icons would
    // wrap.
    fillRect(c, Rect{18, y, 32, 32}, Rgb{static_cast<std::uint8_t>(60 + i * 30), 0xB0, static_cast<std::uint8_t>(200 - i * 25)});
    textLine(s, 8, y + 40, vocabulary[i], Rgb{0xFF, 0xFF, 0xFF});
  }

  // A document window full of small coloured text.
  const Rect doc{90, 30, width * 55 / 100, height * 70 / 100};
  window(s, doc, "MONTHLY REPORT - EDITOR");
  const Rgb inks[] = {{0x00, 0x00, 0x00}, {0xC8, 0x00, 0x00}, {0x00, 0x00, 0xDC}, {0x00, 0x80, 0x00}, {0x80, 0x00, 0x80}};
  int line = 0;
  for (int y = doc.y + 52; y + glyphHeight < doc.y + doc.h - 4; y += 11, ++line) {
    // Three lines in a row share an ink, so the five colours repeat after 15 lines.
    const Rgb ink = inks[(line / 3) % std::size(inks)];
    // The limit is in characters: a 1056-pixel window gives (1056 - 24) / 6 = 172, which keeps
    // text inside both margins.
    textLine(s, doc.x + 12, y, words(rng, (doc.w - 24) / glyphAdvance), ink);
  }

  // A spreadsheet window overlapping it: grid lines, a header row, red and black figures.
  const Rect sheet{width * 45 / 100, height * 30 / 100, width * 50 / 100, height * 60 / 100};
  window(s, sheet, "SALES 2024.XLS - SHEET");
  const int cellW = 84, cellH = 16, top = sheet.y + 44;
  fillRect(c, Rect{sheet.x, top, sheet.w, cellH}, Rgb{0xE6, 0xE6, 0xE6});
  for (int x = sheet.x; x < sheet.x + sheet.w; x += cellW) fillRect(c, Rect{x, top, 1, sheet.y + sheet.h - top}, Rgb{0xD0, 0xD0, 0xD0});
  for (int y = top; y < sheet.y + sheet.h; y += cellH) fillRect(c, Rect{sheet.x, y, sheet.w, 1}, Rgb{0xD0, 0xD0, 0xD0});
  for (int y = top + 5, row = 0; y + glyphHeight < sheet.y + sheet.h; y += cellH, ++row) {
    // A column that would reach or pass the window's right edge is left out. The longest figure,
    // such as 99999.99, is 8 * 6 = 48 pixels wide and fits the 84-pixel cell.
    for (int x = sheet.x + 4, col = 0; x + cellW < sheet.x + sheet.w; x += cellW, ++col) {
      // Row 0 holds column letters, which start again at A after 26 columns.
      std::string text = row == 0 ? std::string(1, static_cast<char>('A' + col % 26))
                                  : std::to_string(rng.next() % 100000) + "." + std::to_string(10 + rng.next() % 90);
      const Rgb ink = row == 0 ? Rgb{0x30, 0x30, 0x30} : (rng.next() % 5 == 0 ? Rgb{0xD0, 0x10, 0x10} : Rgb{0, 0, 0});
      textLine(s, x, y, text, ink);
    }
  }

  // An open menu with one highlighted item.
  const Rect menu{doc.x + 50, doc.y + 42, 190, 12 * 16 + 4};
  fillRect(c, Rect{menu.x - 1, menu.y - 1, menu.w + 2, menu.h + 2}, Rgb{0x90, 0x90, 0x90});
  fillRect(c, menu, Rgb{0xF8, 0xF8, 0xF8});
  const char* items[] = {"NEW", "OPEN...", "SAVE", "SAVE AS...", "PRINT...", "PRINT PREVIEW", "PAGE SETUP",
                         "SEND TO", "PROPERTIES", "RECENT FILES", "CLOSE", "EXIT"};
  for (int i = 0; i < 12; ++i) {
    const int y = menu.y + 2 + i * 16;
    const bool highlighted = i == 4;
    if (highlighted) fillRect(c, Rect{menu.x + 2, y, menu.w - 4, 15}, Rgb{0x00, 0x78, 0xD7});
    textLine(s, menu.x + 10, y + 4, items[i], highlighted ? Rgb{0xFF, 0xFF, 0xFF} : Rgb{0x10, 0x10, 0x10});
  }

  // The taskbar with its buttons and a clock.
  fillRect(c, Rect{0, height - 36, width, 36}, Rgb{0x20, 0x20, 0x28});
  for (int i = 0; i < 5; ++i) {
    fillRect(c, Rect{60 + i * 170, height - 32, 160, 28}, Rgb{0x3A, 0x3A, 0x48});
    textLine(s, 68 + i * 170, height - 22, vocabulary[10 + i], Rgb{0xFF, 0xFF, 0xFF});
  }
  textLine(s, width - 80, height - 22, "10:42 AM", Rgb{0xFF, 0xFF, 0xFF});
  return s;
}

SampleScreen photoScreen(int width, int height) {
  SampleScreen s{PixelImage(width, height), {}, PixelImage(width, height)};
  Lcg rng(11);
  std::uint8_t* p = s.image.pixels.data();
  // p runs straight through the buffer, which works because PixelImage rows have no padding.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x, p += 4) {
      const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
      auto channel = [&](double base) {
        // Gives -12 to 12. The bases keep the sum between 16 and 240, so the clamp takes effect
        // only if the amplitudes are raised.
        const int noise = static_cast<int>(rng.next() % 25) - 12;
        return static_cast<std::uint8_t>(std::clamp(static_cast<int>(base) + noise, 0, 255));
      };
      p[2] = channel(128 + 100 * std::sin(fx * 6.0 + fy * 2.0));
      p[1] = channel(120 + 90 * std::cos(fy * 5.0 - fx * 3.0));
      p[0] = channel(110 + 80 * std::sin((fx + fy) * 4.0 + 1.0));
      p[3] = 255;
    }
  }
  // No text areas are recorded, so the benchmark measures fidelity over the whole image.
  return s;
}

SampleScreen solidScreen(int width, int height) {
  SampleScreen s{PixelImage(width, height, Rgb{0x00, 0x5A, 0x9E}), {}, PixelImage(width, height)};
  fillRect(s.image.canvas(), Rect{0, height - 36, width, 36}, Rgb{0x20, 0x20, 0x28});
  // The clock is this screen's only text area, so the benchmark's PSNR here covers the clock and
  // not the solid background.
  textLine(s, width - 80, height - 22, "10:42 AM", Rgb{0xFF, 0xFF, 0xFF});
  return s;
}

}  // namespace qva

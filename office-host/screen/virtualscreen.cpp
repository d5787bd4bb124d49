/*
 * Turns three text or byte formats (display layouts, scene descriptions, binary PPM images) into
 * plain values, and paints a scene onto a canvas. The parsers stop at the first bad entry or line
 * and return an error instead of a partial result. A parsed scene holds its items in the order of
 * their lines, and renderScene paints them in that order, so later ones cover earlier ones. Image
 * items leave parsing with a file name and no pixels, which have to be filled in before rendering.
 * Nothing here keeps state between calls: the clock and the pointer position are arguments.
 */
#include "screen/virtualscreen.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

namespace qva {

// Takes a number off the front of s and leaves s at the first character after it, so calls can be
// chained through one entry. With allowSign a leading sign is optional, so a caller that requires
// one must test for it first. from_chars itself accepts a minus, so a negative width passes here
// and is left to the caller's range check.
static bool readInt(std::string_view& s, int& out, bool allowSign) {
  bool negative = false;
  if (allowSign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Half of int's maximum is 1073741823, so a position plus a size is at most 2147483646 and still
  // fits an int.
  if (ec != std::errc() || end == s.data() || v > std::numeric_limits<int>::max() / 2) return false;
  out = static_cast<int>(negative ? -v : v);
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

Result<std::vector<Rect>> parseDisplayLayout(std::string_view text) {
  std::vector<Rect> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == ',' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t') {
      ++i;
      continue;
    }
    size_t end = text.find_first_of(" ,\n\r\t", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(i, end - i), s = entry;
    Rect r;
    // The operands must run in this order, since each one eats its part of s. "1280x1024+1920-200"
    // gives w 1280, drops the x, gives h 1024 and stops at '+', then x 1920 and y -200. The final
    // s.empty() refuses trailing characters, as in "10x10+0+0x", and zero sizes fail last.
    bool ok = readInt(s, r.w, false) && !s.empty() && s[0] == 'x' && (s.remove_prefix(1), readInt(s, r.h, false)) &&
              !s.empty() && (s[0] == '+' || s[0] == '-') && readInt(s, r.x, true) && !s.empty() &&
              (s[0] == '+' || s[0] == '-') && readInt(s, r.y, true) && s.empty() && r.w > 0 && r.h > 0;
    if (!ok) return fail("display layout: bad entry \"" + std::string(entry) + "\" (want WxH+X+Y)");
    out.push_back(r);
    i = end;
  }
  return out;
}

// Right and bottom are exclusive edges (position plus size), so their distance from left and top
// is the size directly. Gaps between displays are included. No displays give a default Rect, which
// also protects the read of displays[0].
Rect boundingBox(const std::vector<Rect>& displays) {
  if (displays.empty()) return {};
  int left = displays[0].x, top = displays[0].y, right = left + displays[0].w, bottom = top + displays[0].h;
  for (const Rect& r : displays) {
    left = std::min(left, r.x);
    top = std::min(top, r.y);
    right = std::max(right, r.x + r.w);
    bottom = std::max(bottom, r.y + r.h);
  }
  return Rect{left, top, right - left, bottom - top};
}

namespace {

// Splits at runs of blanks and tabs without ever yielding an empty word. The results are views
// into line, valid only as long as the text behind it.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::size_t end = line.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

// The whole word must be a number: "12a" fails because end stops before the 'a'. out may already
// hold the value when the range check fails, so use it only after true.
bool number(std::string_view word, long long lo, long long hi, long long& out) {
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  return ec == std::errc() && end == word.data() + word.size() && out >= lo && out <= hi;
}

// Coordinates stay well inside int so that sums of position and size cannot overflow.
constexpr long long maxCoordinate = 1 << 20;
// A pointer is a mark, not a picture: larger ones would hide what a test looks at.
constexpr long long maxPointerSize = 64;

}  // namespace

Result<ScreenScene> parseScreenScene(std::string_view text) {
  ScreenScene scene;
  int lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // Advances before the line is examined, so the continue statements below cannot loop forever.
    // A last line without a line feed uses up the rest of the text.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    // Without this a CRLF file would leave '\r' on the last word, and a number such as "3\r" would
    // be refused.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto w = words(line);
    if (w.empty()) continue;

    auto bad = [&](std::string_view why) {
      return fail("screen scene: line " + std::to_string(lineNumber) + ": " + std::string(why));
    };
    // Scratch values for one line: numbers() fills them from index 0, whatever word it starts at.
    long long v[8] = {};
    // Reads words [first, first + n) as numbers; positions may be negative, everything else not.
    auto numbers = [&](std::size_t first, std::size_t n, std::size_t signedCount) {
      for (std::size_t i = 0; i < n; ++i) {
        // The first signedCount values may go down to -1048576, the others start at 0. For rect,
        // numbers(1, 4, 2) lets X and Y be negative but not W and H. There is no check of w's
        // length here, so callers test w.size() first and rely on || stopping there.
        if (!number(w[first + i], i < signedCount ? -maxCoordinate : 0, maxCoordinate, v[i])) return false;
      }
      return true;
    };
    // Reads three words from first on, which the caller has already counted. An empty result means
    // a component was no number or outside 0 to 255, and gets its own message.
    auto rgb = [&](std::size_t first) {
      long long c[3];
      for (int i = 0; i < 3; ++i)
        if (!number(w[first + i], 0, 255, c[i])) return std::optional<Rgb>();
      return std::optional<Rgb>(Rgb{static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]),
                                    static_cast<std::uint8_t>(c[2])});
    };

    // Commands that describe an item fill this and reach the push_back at the end of the loop;
    // background and pointer set the scene itself and continue past it.
    SceneItem item;
    const std::string_view command = w[0];
    if (command == "background") {
      if (w.size() != 4) return bad("want background R G B");
      auto c = rgb(1);
      if (!c) return bad("colour components are 0 to 255");
      scene.background = *c;
      continue;
    } else if (command == "image") {
      if (w.size() != 4 || !numbers(1, 2, 2)) return bad("want image X Y FILE");
      item.kind = SceneItem::Kind::image;
      item.area = Rect{static_cast<int>(v[0]), static_cast<int>(v[1]), 0, 0};
      item.text = std::string(w[3]);
      // A name, not a path: the file lives in the stand-ins' folder.
      if (item.text.find('/') != std::string::npos || item.text == "." || item.text == "..")
        return bad("image file must be a plain file name");
    } else if (command == "rect") {
      if (w.size() != 8 || !numbers(1, 4, 2)) return bad("want rect X Y W H R G B");
      auto c = rgb(5);
      if (!c) return bad("colour components are 0 to 255");
      item.kind = SceneItem::Kind::rect;
      item.area = Rect{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
      item.colour = *c;
    } else if (command == "text") {
      // Seven fixed words and at least one to show, hence 8. SCALE goes into v[2], which
      // numbers(1, 2, 2) leaves free.
      if (w.size() < 8 || !numbers(1, 2, 2) || !number(w[3], 1, 64, v[2])) return bad("want text X Y SCALE R G B WORDS");
      auto c = rgb(4);
      if (!c) return bad("colour components are 0 to 255");
      item.kind = SceneItem::Kind::text;
      item.area = Rect{static_cast<int>(v[0]), static_cast<int>(v[1]), 0, 0};
      item.scale = static_cast<int>(v[2]);
      item.colour = *c;
      // The words as written, single blanks between them.
      for (std::size_t i = 7; i < w.size(); ++i) {
        if (i > 7) item.text += ' ';
        item.text += w[i];
      }
    } else if (command == "counter") {
      if (w.size() != 9 || !numbers(1, 4, 2)) return bad("want counter X Y W H PERIOD_MS R G B");
      long long period = 0;
      // A separate test from the word count, so a bad period is reported as such. The upper limit
      // is 86400000 ms.
      if (!number(w[5], 1, 24LL * 3600 * 1000, period)) return bad("period is 1 ms to one day");
      auto c = rgb(6);
      if (!c) return bad("colour components are 0 to 255");
      item.kind = SceneItem::Kind::counter;
      item.area = Rect{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
      item.periodMs = period;
      item.colour = *c;
    } else if (command == "pointer") {
      if (w.size() != 5 || !number(w[1], 1, maxPointerSize, v[0])) return bad("want pointer SIZE R G B, SIZE 1 to 64");
      auto c = rgb(2);
      if (!c) return bad("colour components are 0 to 255");
      // Tested after the line's own syntax, so a malformed second pointer line is reported as
      // malformed, not as a repeat.
      if (scene.pointer) return bad("pointer given twice");
      scene.pointer = ScenePointer{static_cast<int>(v[0]), *c};
      continue;
    } else {
      return bad("unknown command \"" + std::string(command) + "\"");
    }
    scene.items.push_back(std::move(item));
  }
  return scene;
}

// Reads the header field by field, checks that enough pixel bytes follow, then converts them.
// Bytes after the last pixel are ignored.
Result<PixelImage> parsePpm(std::string_view bytes) {
  std::size_t pos = 0;
  // Header fields are separated by whitespace; '#' comments run to the end of their line.
  auto field = [&](long long lo, long long hi) -> std::optional<long long> {
    while (pos < bytes.size()) {
      const char c = bytes[pos];
      if (c == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos;
      } else {
        break;
      }
    }
    long long v = 0;
    auto [end, ec] = std::from_chars(bytes.data() + pos, bytes.data() + bytes.size(), v);
    if (ec != std::errc() || v < lo || v > hi) return std::nullopt;
    // Leaves pos right behind the digits, on the byte that ends the field. The last header field
    // depends on this, because the byte after it is skipped by hand.
    pos = static_cast<std::size_t>(end - bytes.data());
    return v;
  };
  if (bytes.substr(0, 2) != "P6") return fail("ppm: not a binary PPM (P6)");
  pos = 2;
  auto w = field(1, 16384), h = field(1, 16384), maxval = field(1, 65535);
  if (!w || !h || !maxval) return fail("ppm: bad header");
  // Values up to 65535 get through field() so that a 16-bit image is told apart from a broken
  // header.
  if (*maxval != 255) return fail("ppm: only 8-bit images (maxval 255)");
  // Exactly one whitespace byte ends the header.
  if (pos >= bytes.size()) return fail("ppm: no pixels");
  // Skipping more whitespace here would damage the image: a first pixel byte of 10 or 32 is data,
  // not a separator.
  ++pos;
  const std::size_t count = static_cast<std::size_t>(*w) * static_cast<std::size_t>(*h);
  // Compared before the image is allocated, so a short file with a large header costs no memory.
  // The largest product is 16384 * 16384 * 3 = 805306368, which fits even a 32-bit size_t.
  if (bytes.size() - pos < count * 3) return fail("ppm: fewer pixels than the header says");
  PixelImage image(static_cast<int>(*w), static_cast<int>(*h));
  const auto* src = reinterpret_cast<const std::uint8_t*>(bytes.data() + pos);
  for (std::size_t i = 0; i < count; ++i) {
    // Red, green, blue become blue, green, red, opaque: the bytes 1 2 3 turn into 3 2 1 255.
    image.pixels[i * 4 + 0] = src[i * 3 + 2];
    image.pixels[i * 4 + 1] = src[i * 3 + 1];
    image.pixels[i * 4 + 2] = src[i * 3 + 0];
    image.pixels[i * 4 + 3] = 255;
  }
  return image;
}

ScreenScene defaultScreenScene() {
  ScreenScene scene;
  SceneItem counter;
  counter.kind = SceneItem::Kind::counter;
  counter.area = Rect{16, 16, 160, 32};
  counter.periodMs = 1000;
  counter.colour = Rgb{0xF0, 0xF0, 0xF0};
  scene.items.push_back(counter);
  return scene;
}

// Whole periods since clock 0: with a period of 500, 499 shows "0" and 1500 shows "3". A clock
// before 0 shows "0", and the lower limit of 1 avoids a division by zero for an item whose
// periodMs was left at its default.
std::string counterText(const SceneItem& counter, std::int64_t nowMs) {
  const std::int64_t period = std::max<std::int64_t>(counter.periodMs, 1);
  return std::to_string(nowMs >= 0 ? nowMs / period : 0);
}

void renderScene(const ScreenScene& scene, const Canvas& canvas, std::int64_t nowMs,
                 std::optional<PointerPosition> pointerAt) {
  // The canvas's own area in desktop coordinates, so the previous frame is completely covered
  // before the items are painted.
  fillRect(canvas, Rect{canvas.originX, canvas.originY, canvas.width, canvas.height}, scene.background);
  for (const SceneItem& item : scene.items) {
    switch (item.kind) {
      case SceneItem::Kind::image:
        drawImage(canvas, item.area.x, item.area.y, item.image.view());
        break;
      case SceneItem::Kind::rect:
        fillRect(canvas, item.area, item.colour);
        break;
      case SceneItem::Kind::text:
        drawText(canvas, item.area.x, item.area.y, item.text, item.colour, item.scale);
        break;
      case SceneItem::Kind::counter: {
        fillRect(canvas, item.area, item.colour);
        // The digits in the opposite colour, as large as the box allows, kept inside it.
        const Rgb ink{static_cast<std::uint8_t>(255 - item.colour.r), static_cast<std::uint8_t>(255 - item.colour.g),
                      static_cast<std::uint8_t>(255 - item.colour.b)};
        const std::string digits = counterText(item, nowMs);
        // The 4 is a margin of 2 pixels above and below, matching the + 2 where the digits are
        // drawn. A very low box still gets scale 1 and has its digits cut.
        const int scale = std::max(1, (item.area.h - 4) / glyphHeight);
        // Digits that do not fit are cut at the box's edge: paint them on a canvas narrowed to the box.
        Canvas inside = canvas;
        const Rect& clip = item.area;
        const int x0 = std::max(clip.x, canvas.originX), y0 = std::max(clip.y, canvas.originY);
        const int x1 = std::min(clip.x + clip.w, canvas.originX + canvas.width);
        const int y1 = std::min(clip.y + clip.h, canvas.originY + canvas.height);
        // The box lies outside the canvas, and the narrowed canvas would have no or negative size.
        // This break leaves the switch, so the next item is still painted.
        if (x1 <= x0 || y1 <= y0) break;
        // The start of the shared pixels at (x0, y0): stride bytes a row, 4 bytes a pixel. With
        // the canvas at x 40 and the box at 50, it moves 40 bytes to the right.
        inside.pixels = canvas.pixels + static_cast<std::size_t>(y0 - canvas.originY) * canvas.stride +
                        static_cast<std::size_t>(x0 - canvas.originX) * 4;
        // The origin moves together with the pixel pointer, so desktop coordinates still land on
        // the same pixels. The stride stays that of the full canvas.
        inside.originX = x0;
        inside.originY = y0;
        inside.width = x1 - x0;
        inside.height = y1 - y0;
        drawText(inside, item.area.x + 2, item.area.y + 2, digits, ink, scale);
        break;
      }
    }
  }
  // Painted after the loop so that no item can cover it, and only when the scene has a pointer and
  // its position is known.
  if (scene.pointer && pointerAt)
    fillRect(canvas, Rect{pointerAt->x, pointerAt->y, scene.pointer->size, scene.pointer->size}, scene.pointer->colour);
}

}  // namespace qva

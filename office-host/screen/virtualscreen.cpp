#include "screen/virtualscreen.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace qva {

static bool readInt(std::string_view& s, int& out, bool allowSign) {
  bool negative = false;
  if (allowSign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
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
    bool ok = readInt(s, r.w, false) && !s.empty() && s[0] == 'x' && (s.remove_prefix(1), readInt(s, r.h, false)) &&
              !s.empty() && (s[0] == '+' || s[0] == '-') && readInt(s, r.x, true) && !s.empty() &&
              (s[0] == '+' || s[0] == '-') && readInt(s, r.y, true) && s.empty() && r.w > 0 && r.h > 0;
    if (!ok) return fail("display layout: bad entry \"" + std::string(entry) + "\" (want WxH+X+Y)");
    out.push_back(r);
    i = end;
  }
  return out;
}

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

}  // namespace qva

/*
 * Converts between raw bytes and padded Base64, three bytes to four characters, by packing each
 * group into a 24-bit value. Both directions use the same alphabet string: the encoder indexes it,
 * and the decoder builds its reverse table from it. Decoding first drops line breaks, then checks
 * and unpacks group by group, returning an error at the first bad character.
 */
#include "base/base64.h"

#include <array>
#include <vector>

namespace qva {

static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The one or two left-over bytes sit at the top of the 24 bits with zeros below. "f" (0x66)
    // gives the indexes 25 and 32, so "Zg" and then "==".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  // Built once, on the first call; -1 marks bytes outside the alphabet.
  static const std::array<int, 256> value = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return t;
  }();
  auto illegal = [](size_t at) { return fail("illegal base64 data at input byte " + std::to_string(at)); };

  // Line breaks are skipped; `at` keeps each remaining character's place in the input for error texts.
  std::string chars;
  std::vector<size_t> at;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    chars += text[i];
    at.push_back(i);
  }
  // Names the first character of the incomplete group: with 5 characters, 5 / 4 * 4 = 4.
  if (chars.size() % 4 != 0) return illegal(chars.empty() ? 0 : at[chars.size() / 4 * 4]);

  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t q = 0; q < chars.size(); q += 4) {
    bool last = q + 4 == chars.size();
    int pad = 0;
    unsigned acc = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = chars[q + j];
      if (c == '=') {
        // Padding only in the final quantum's last one or two places.
        if (!last || j < 2 || (j == 2 && chars[q + 3] != '=')) return illegal(at[q + j]);
        ++pad;
        // Padding still shifts, so the real bytes keep their places: "Zg==" ends as 0x660000, and
        // only its top byte is written.
        acc <<= 6;
        continue;
      }
      if (pad > 0) return illegal(at[q + j]);
      int v = value[static_cast<unsigned char>(c)];
      if (v < 0) return illegal(at[q + j]);
      acc = (acc << 6) | static_cast<unsigned>(v);
    }
    out += static_cast<char>((acc >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((acc >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(acc & 0xFF);
  }
  return out;
}

}  // namespace qva

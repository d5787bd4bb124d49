/*
 * Cuts a text into numbered JSON messages that fit the size limit, and rebuilds a text from such
 * messages. Cutting keeps no state and settles all pieces before it builds a message, because each
 * message carries the total count. Rebuilding holds one text in progress in the assembler. The
 * line-end and UTF-16 conversions are separate steps that neither side calls.
 */
#include "clipboard/clipboard.h"

#include <string>

#include "base/json.h"
#include "base/utf8.h"

namespace qva::clipboard {

const Error& errNoText() {
  static const Error err("the clipboard holds no text");
  return err;
}

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes the JSON writer (base/json.h) spends on one byte of a string.
std::size_t escapedSize(char ch) {
  // An undercount here would let a message grow past maxMessageBytes, so these cases must change
  // together with the writer's escapes.
  switch (ch) {
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case '"':
    case '\\':
      return 2;
    default:
      return static_cast<unsigned char>(ch) < 0x20 ? 6 : 1;  // \u00XX
  }
}

}  // namespace

std::string encodeChunk(const ClipMsg& chunk) { return json::encode(chunk); }

std::vector<ClipMsg> clipChunks(std::uint32_t id, std::string_view text) {
  // The message around a piece, with i and n as wide as they can get for this text: a text of k bytes
  // has at most k pieces.
  const auto bound = static_cast<std::int64_t>(std::max<std::size_t>(text.size(), 1));
  const std::size_t frame = encodeChunk({.ID = id, .I = bound, .N = bound, .S = {}}).size();
  const std::size_t budget = maxMessageBytes - frame;

  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  // The body runs once even for an empty text, which gives the single empty piece.
  do {
    std::size_t end = pos, escaped = 0;
    while (end < text.size() && end - pos < chunkBytes) {
      const std::size_t grow = escapedSize(text[end]);
      if (escaped + grow > budget) break;
      escaped += grow;
      ++end;
    }
    // text[end] would open the next piece, so a continuation byte there means the cut falls inside
    // a character. With 16,383 letters and then a two-byte character, end moves from 16,384 back
    // to 16,383.
    if (end < text.size()) {
      std::size_t cut = end;
      while (cut > pos && isContinuation(text[cut])) --cut;
      if (cut > pos) end = cut;  // else no character starts in the piece: not UTF-8, cut where it is
    }
    pieces.push_back(text.substr(pos, end - pos));
    pos = end;
  } while (pos < text.size());

  std::vector<ClipMsg> out;
  out.reserve(pieces.size());
  const auto n = static_cast<std::int64_t>(pieces.size());
  for (std::int64_t i = 0; i < n; ++i)
    out.push_back({.ID = id, .I = i, .N = n, .S = std::string(pieces[static_cast<std::size_t>(i)])});
  return out;
}

void ClipAssembler::reset() {
  parts_.clear();
  have_.clear();
  got_ = 0;
  size_ = 0;
}

std::optional<std::string> ClipAssembler::add(const ClipMsg& chunk) {
  if (chunk.N < 1 || chunk.N > maxChunks || chunk.I < 0 || chunk.I >= chunk.N) return std::nullopt;
  const auto n = static_cast<std::size_t>(chunk.N), i = static_cast<std::size_t>(chunk.I);
  // n is at least 1 here, so an empty parts_ can only mean that nothing is in progress.
  if (parts_.empty() || chunk.ID != id_ || parts_.size() != n) {
    reset();
    id_ = chunk.ID;
    parts_.resize(n);
    have_.assign(n, false);
  }
  // The first copy wins. Returning before size_ grows keeps repeats from counting towards the
  // limit.
  if (have_[i]) return std::nullopt;
  size_ += chunk.S.size();
  if (size_ > maxTextBytes) {
    reset();
    return std::nullopt;
  }
  parts_[i] = chunk.S;
  have_[i] = true;
  if (++got_ < chunk.N) return std::nullopt;
  std::string text;
  text.reserve(size_);
  for (const std::string& part : parts_) text += part;
  // Clearing on completion lets the same id start a new text at once.
  reset();
  return text;
}

std::string toUnixLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string toWindowsLines(std::string_view text) {
  // Without this step an existing CRLF would come out as CR CR LF.
  const std::string unix = toUnixLines(text);
  std::string out;
  out.reserve(unix.size() + unix.size() / 16);
  for (char c : unix) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string fromUtf16(const std::uint16_t* units, std::size_t count) {
  std::u16string text;
  text.reserve(count);
  for (std::size_t i = 0; i < count && units[i] != 0; ++i) text.push_back(static_cast<char16_t>(units[i]));
  return fromUTF16(text);
}

std::vector<std::uint16_t> toUtf16(std::string_view text) {
  const std::u16string units = toUTF16(text);
  std::vector<std::uint16_t> out(units.begin(), units.end());
  // Added for an empty text too, so the result always has at least one unit.
  out.push_back(0);
  return out;
}

}  // namespace qva::clipboard

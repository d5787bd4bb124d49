// libFuzzer target: the viewer's clipboard chunks, and the cutting of our own texts. The first byte
// picks the side. Viewer side: the rest is messages, one per line, fed to one assembler; a text it
// completes is never above the size limit. Our side: the rest, made well-formed and repeated, is cut
// into chunks that must each stay within the message limit and join back to the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "clipboard/clipboard.h"

using namespace qva::clipboard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    ClipAssembler in;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      auto chunk = qva::json::decode<ClipMsg>(line);
      if (!chunk) continue;
      if (auto text = in.add(*chunk); text && (text->size() > maxTextBytes || !qva::isValidUTF8(*text))) std::abort();
    }
    return 0;
  }
  // Repeated past a few chunks, so that short inputs reach the cuts too.
  const std::string unit = qva::toValidUTF8(rest);
  std::string text = unit;
  while (!unit.empty() && text.size() < 3 * chunkBytes) text += unit;
  const auto chunks = clipChunks(static_cast<std::uint32_t>(size), text);
  std::string joined;
  for (const ClipMsg& c : chunks) {
    if (c.S.size() > chunkBytes || encodeChunk(c).size() > maxMessageBytes || !qva::isValidUTF8(c.S)) std::abort();
    joined += c.S;
  }
  if (joined != text) std::abort();
  return 0;
}

#pragma once
// Clipboard text as it travels: chunk messages of UTF-8 text with LF line ends, the reassembly of the
// viewer's chunks, line-end conversion, and the seam to the machine's clipboard.
//
// Wire format (JSON text messages, keys in this order):
//   {"t":"clip","id":<uint32>,"i":<index from 0>,"n":<chunk count>,"s":"<piece of the text>"}
// All chunks of one text carry the same id; joined in index order they give the text. The office side
// sends them on `control`, the viewer on `input`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace qva::clipboard {

// Bytes of text in one chunk: small enough for every data-channel implementation's message buffer.
inline constexpr std::size_t chunkBytes = 16384;
// The largest text shared in either direction, in UTF-8 bytes with LF line ends (512 KiB).
inline constexpr std::size_t maxTextBytes = 524288;
// The most chunks a viewer's text may come in: 512 KiB in 16 KiB pieces, plus one for cuts moved back
// before a character.
inline constexpr std::int64_t maxChunks = 33;
// The WebRTC library sends no message over 65,536 bytes and closes a channel that receives one; every
// chunk message we write stays within this.
inline constexpr std::size_t maxMessageBytes = 65535;
// Clipboard data read, in bytes of UTF-16 with the terminator: 512 Ki units and the terminator.
inline constexpr std::size_t maxClipboardDataBytes = 1048578;
// How often the watcher looks at the clipboard's sequence number: changes reach the viewer well within a
// second, and the check itself costs next to nothing.
inline constexpr std::chrono::milliseconds pollPeriod{400};
// Another program may hold the clipboard open for a moment: 10 attempts 20 ms apart.
inline constexpr int openAttempts = 10;
inline constexpr std::chrono::milliseconds openPause{20};

// "the clipboard holds no text": the clipboard has no text at all. Never logged.
const Error& errNoText();

// One chunk of clipboard text.
struct ClipMsg {
  std::string T = "clip";
  std::uint32_t ID = 0;
  std::int64_t I = 0;
  std::int64_t N = 0;
  std::string S;

  template <class V>
  void fields(V& v) {
    v("t", T);
    v("id", ID);
    v("i", I);
    v("n", N);
    v("s", S);
  }
};

// The chunk messages of a text, in order. Each piece holds at most chunkBytes bytes and never splits a
// UTF-8 character; a piece is cut shorter where the JSON writer's escapes (six bytes for a control
// character) would take its message past maxMessageBytes. An empty text gives one message with an empty
// piece. Ill-formed UTF-8 is not expected here (the writer would replace it with U+FFFD).
std::vector<ClipMsg> clipChunks(std::uint32_t id, std::string_view text);

// The JSON text of one chunk message, as it is sent.
std::string encodeChunk(const ClipMsg& chunk);

// Reassembly of one text from the viewer's chunks, which may arrive in any order.
class ClipAssembler {
 public:
  // The whole text once its last chunk arrives. Chunks out of range (n not in 1..33, i not in 0..n-1)
  // are ignored; a chunk of another id or count drops the text in progress and starts afresh; a
  // duplicate is ignored; a text growing past maxTextBytes is dropped whole.
  std::optional<std::string> add(const ClipMsg& chunk);

  bool emptyForTesting() const { return parts_.empty(); }

 private:
  void reset();

  std::uint32_t id_ = 0;
  std::vector<std::string> parts_;  // empty: nothing in progress
  std::vector<bool> have_;
  std::int64_t got_ = 0;
  std::size_t size_ = 0;
};

// Every line end as CRLF: CRLF first becomes LF, then every LF becomes CRLF. A lone CR stays.
std::string toWindowsLines(std::string_view text);
// Every CRLF as LF. A lone CR stays.
std::string toUnixLines(std::string_view text);

// UTF-16 clipboard data as UTF-8: the text ends at the first 0 unit or at the end of the data, and an
// unpaired surrogate becomes U+FFFD.
std::string fromUtf16(const std::uint16_t* units, std::size_t count);
// UTF-8 text as UTF-16 units with a 0 terminator; ill-formed bytes become U+FFFD.
std::vector<std::uint16_t> toUtf16(std::string_view text);

// The machine's clipboard, shared by every session of the agent. Thread-safe.
class SystemClipboard {
 public:
  virtual ~SystemClipboard() = default;
  // Changes whenever the clipboard's contents change, whoever changes them.
  virtual std::uint64_t sequence() = 0;
  // The text on the clipboard, in UTF-8 with the line ends it holds; errNoText when it holds none.
  virtual Result<std::string> readText() = 0;
  // Replaces the clipboard's contents with this text, as it is.
  virtual Result<void> writeText(std::string_view text) = 0;
};

// The Windows clipboard; on Linux the stand-in file `clipboard` in the stand-ins' folder (base/standins.h):
// UTF-8 text, a change of the file is a change of the clipboard, a missing file holds no text.
std::shared_ptr<SystemClipboard> systemClipboard();

}  // namespace qva::clipboard

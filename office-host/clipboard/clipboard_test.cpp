/*
 * Tests the portable clipboard code without touching a real clipboard. The cutting tests share one
 * helper that checks what must hold for any text, then compare exact piece sizes or message bytes
 * where these matter. The assembler tests feed hand-made chunks in awkward orders, and real ones
 * from clipChunks at the size limit. The rest covers line ends and the UTF-16 conversions in both
 * directions.
 */
#include "clipboard/clipboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"

namespace qva::clipboard {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t k = 0; k < times; ++k) out += unit;
  return out;
}

// What every cut must keep: pieces whole in UTF-8 and within the chunk size, messages within the
// library's limit, and the text back whole when the pieces are joined in order.
void expectWholeChunks(std::uint32_t id, const std::string& text, const std::vector<ClipMsg>& chunks) {
  // Even an empty text must give one message. A failed ASSERT leaves only this helper, and the
  // calling test goes on.
  ASSERT_FALSE(chunks.empty());
  std::string joined;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const ClipMsg& c = chunks[k];
    EXPECT_EQ(c.T, "clip");
    EXPECT_EQ(c.ID, id);
    EXPECT_EQ(c.I, static_cast<std::int64_t>(k));
    EXPECT_EQ(c.N, static_cast<std::int64_t>(chunks.size()));
    EXPECT_LE(c.S.size(), chunkBytes) << "chunk " << k;
    EXPECT_TRUE(isValidUTF8(c.S)) << "chunk " << k << " splits a character";
    EXPECT_LE(encodeChunk(c).size(), maxMessageBytes) << "chunk " << k;
    // Two routes to the JSON have to agree: encoding the struct directly, and dumping the value
    // tree built from it.
    EXPECT_EQ(encodeChunk(c), json::dump(json::toValue(c)));
    joined += c.S;
  }
  EXPECT_EQ(joined, text);
}

std::vector<std::size_t> sizes(const std::vector<ClipMsg>& chunks) {
  std::vector<std::size_t> out;
  for (const ClipMsg& c : chunks) out.push_back(c.S.size());
  return out;
}

TEST(ClipChunks, CutsAtTheChunkSizeAndNeverInsideACharacter) {
  const std::string e = "\xC3\xA9";                 // é, two bytes
  const std::string emoji = "\xF0\x9F\x98\x80";     // four bytes
  // The sizes follow from the 16,384-byte limit: 40,000 is twice 16,384 plus 7,232. A character
  // across the cut moves whole into the next piece, so 16,382 letters, a four-byte emoji and ten
  // two-byte characters split into 16,382 and 4 + 20 = 24. Quotes double in JSON, but 32,768 bytes
  // still fit in a message, so the chunk size alone decides there.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"empty", "", {0}},
      {"one byte", "x", {1}},
      {"exactly one chunk", std::string(16384, 'a'), {16384}},
      {"one byte over", std::string(16385, 'a'), {16384, 1}},
      {"40,000 ASCII bytes", std::string(40000, 'a'), {16384, 16384, 7232}},
      {"two-byte character across the cut", std::string(16383, 'a') + e + "b", {16383, 3}},
      {"two-byte character ending at the cut", std::string(16382, 'a') + e + "b", {16384, 1}},
      {"four-byte character across the cut", std::string(16382, 'a') + emoji + repeat(e, 10), {16382, 24}},
      {"all two-byte", repeat(e, 10000), {16384, 3616}},
      {"quotes escape to two bytes and still fit", std::string(20000, '"'), {16384, 3616}},
      {"line feeds escape to two bytes and still fit", std::string(16384, '\n'), {16384}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = clipChunks(7, c.text);
    expectWholeChunks(7, c.text, chunks);
    EXPECT_EQ(sizes(chunks), c.sizes);
  }
}

// The largest id has ten digits, which makes the message around the piece wider. In the last row
// the first piece still reaches 16,384 bytes, as 16,000 letters and 384 control characters cost
// only 18,304 bytes; the 16,000 control characters left would cost 96,000 and have to be split
// again.
TEST(ClipChunks, ControlCharactersShortenChunksToKeepEachMessageWithinTheLimit) {
  // Six bytes each in JSON: 16,384 of them would make a message of over 98,000 bytes.
  struct Case {
    const char* name;
    std::uint32_t id;
    std::string text;
  } cases[] = {
      {"one chunk's worth of control characters", 1, std::string(16384, '\x01')},
      {"the largest id and text", 4294967295u, std::string(maxTextBytes, '\x1f')},
      {"control characters between multi-byte ones", 12, repeat("\x02\xE2\x82\xAC\x03", 30000)},
      {"control characters after plain text", 3, std::string(16000, 'a') + std::string(16384, '\x07')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = clipChunks(c.id, c.text);
    expectWholeChunks(c.id, c.text, chunks);
    EXPECT_GT(chunks.size(), 1u);
  }
  // As full as the limit allows.
  const auto chunks = clipChunks(1, std::string(16384, '\x01'));
  // Room is kept for i and n at five digits each, but here they take one, which leaves 8 bytes
  // unused. Another escape needs 6 bytes, so up to 5 more can stay free: 13 in all, within the 16
  // allowed.
  EXPECT_GT(encodeChunk(chunks[0]).size(), maxMessageBytes - 16);
}

TEST(ClipChunks, MessageForm) {
  const auto chunks = clipChunks(42, "a\"b\n\x01");
  ASSERT_EQ(chunks.size(), 1u);
  // The keys come in the order ClipMsg::fields visits them. The quote and the line feed take the
  // two-byte escapes, and byte 1 takes the six-byte form.
  EXPECT_EQ(encodeChunk(chunks[0]), R"({"t":"clip","id":42,"i":0,"n":1,"s":"a\"b\n\u0001"})");
}

ClipMsg chunk(std::uint32_t id, std::int64_t i, std::int64_t n, std::string s) {
  return {.ID = id, .I = i, .N = n, .S = std::move(s)};
}

// The duplicate row sends "X" for an index already filled by "A", and the first copy must stay. In
// the row where two ids alternate, every chunk discards the one before it, so neither text ever
// has both halves and nothing comes out.
TEST(ClipAssembler, JoinsChunksInAnyOrderAndIgnoresWhatIsOutOfRange) {
  struct Case {
    const char* name;
    std::vector<ClipMsg> chunks;
    std::vector<std::string> texts;  // completed, in order
  } cases[] = {
      {"one chunk", {chunk(1, 0, 1, "hello")}, {"hello"}},
      {"order 2, 0, duplicate 0, 1",
       {chunk(5, 2, 3, "C"), chunk(5, 0, 3, "A"), chunk(5, 0, 3, "X"), chunk(5, 1, 3, "B")},
       {"ABC"}},
      {"n of 34", {chunk(1, 0, 34, "x")}, {}},
      {"n of 0", {chunk(1, 0, 0, "x")}, {}},
      {"negative n", {chunk(1, 0, -1, "x")}, {}},
      {"i equal to n", {chunk(1, 1, 1, "x")}, {}},
      {"negative i", {chunk(1, -1, 2, "x"), chunk(1, 0, 2, "a"), chunk(1, 1, 2, "b")}, {"ab"}},
      {"33 chunks", [] {
         std::vector<ClipMsg> v;
         // Sent from the last index to the first, so the text completes on index 0. The letters
         // run A to Z and then A to G, 26 + 7 = 33.
         for (int i = 32; i >= 0; --i) v.push_back(chunk(9, i, 33, std::string(1, char('A' + i % 26))));
         return v;
       }(),
       {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG"}},
      {"another id drops the text in progress",
       {chunk(1, 0, 2, "old"), chunk(2, 0, 2, "new"), chunk(1, 1, 2, "OLD"), chunk(2, 1, 2, "NEW")},
       {}},
      {"another id that completes", {chunk(1, 0, 2, "old"), chunk(2, 0, 1, "new"), chunk(1, 1, 2, "OLD")}, {"new"}},
      {"another count restarts the same id", {chunk(1, 0, 2, "a"), chunk(1, 1, 3, "b"), chunk(1, 0, 3, "a"), chunk(1, 2, 3, "c")},
       {"abc"}},
      {"texts one after another", {chunk(1, 0, 1, "one"), chunk(1, 0, 1, "one"), chunk(2, 0, 1, "two")}, {"one", "one", "two"}},
      {"an empty text", {chunk(1, 0, 1, "")}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new assembler for each row, so that a text left unfinished by one row cannot affect the
    // next.
    ClipAssembler in;
    std::vector<std::string> texts;
    for (const ClipMsg& m : c.chunks)
      if (auto t = in.add(m)) texts.push_back(*t);
    EXPECT_EQ(texts, c.texts);
  }
}

// 524,289 bytes make 32 full chunks and one of a single byte. That is 33 chunks, still within
// maxChunks, so it is the size limit and not the count that refuses the text.
TEST(ClipAssembler, TakesTextsUpTo512KiBAndDropsLargerOnesWhole) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool completes;
  } cases[] = {
      {"524,288 bytes", maxTextBytes, true},
      {"524,289 bytes", maxTextBytes + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text(c.bytes, 'q');
    const auto chunks = clipChunks(3, text);
    ClipAssembler in;
    std::optional<std::string> got;
    for (const ClipMsg& m : chunks) {
      // A duplicate does not count towards the size.
      if (m.I == 1) {
        // Chunk 0 is already in when index 1 comes up, so this is a duplicate. If its 16,384 bytes
        // were counted again, the text of exactly 524,288 bytes would be dropped.
        EXPECT_FALSE(in.add(chunks[0]));
      }
      if (auto t = in.add(m)) got = t;
    }
    EXPECT_EQ(got.has_value(), c.completes);
    if (got) {
      EXPECT_EQ(*got, text);
    }
    // Dropped for good: its last chunk began an assembly that can never complete.
    EXPECT_FALSE(in.add(chunks.back()));
  }
}

TEST(ClipAssembler, ATextDroppedForSizeLeavesTheAssemblerEmpty) {
  ClipAssembler in;
  // Exactly at the limit, so the chunk is kept and the assembly stays open. The single byte that
  // follows takes it over and clears everything.
  EXPECT_FALSE(in.add(chunk(1, 0, 2, std::string(maxTextBytes, 'a'))));
  EXPECT_FALSE(in.emptyForTesting());
  EXPECT_FALSE(in.add(chunk(1, 1, 2, "b")));
  EXPECT_TRUE(in.emptyForTesting());
}

TEST(LineEnds, CRLFTravelsAsLFAndReachesWindowsAsCRLF) {
  struct Case {
    // Both columns are computed from text, not one from the other. For "a\r\r\nb" the Unix form
    // keeps the first CR and so contains a CRLF again; converting that form to Windows lines would
    // give one CR fewer than the windows column.
    std::string text, unix, windows;
  } cases[] = {
      {"", "", ""},
      {"a\nb", "a\nb", "a\r\nb"},
      {"a\r\nb\r\n", "a\nb\n", "a\r\nb\r\n"},
      {"a\rb", "a\rb", "a\rb"},
      {"a\r\r\nb", "a\r\nb", "a\r\r\nb"},
      {"\n\r\n\n", "\n\n\n", "\r\n\r\n\r\n"},
      {"end\r", "end\r", "end\r"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toUnixLines(c.text), c.unix) << c.text;
    EXPECT_EQ(toWindowsLines(c.text), c.windows) << c.text;
  }
}

// With two high surrogates in a row, the first is replaced by itself and the second still pairs
// with the low one: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The row without data passes a count
// of 0, so the pointer is never read.
TEST(Utf16, ClipboardDataEndsAtItsFirstZeroAndUnpairedSurrogatesBecomeReplacements) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::vector<std::uint16_t> units;
    std::string text;
  } cases[] = {
      {"no data", {}, ""},
      {"just the terminator", {0}, ""},
      {"ASCII and a terminator", {'h', 'i', 0}, "hi"},
      {"no terminator", {'h', 'i'}, "hi"},
      {"stops at the first zero", {'a', 'b', 0, 'c', 0}, "ab"},
      {"two and three bytes", {0xE9, 0x20AC, 0}, "\xC3\xA9\xE2\x82\xAC"},
      {"a surrogate pair", {0xD83D, 0xDE00, 0}, "\xF0\x9F\x98\x80"},
      {"a high surrogate alone", {0xD83D, 'A', 0}, fffd + "A"},
      {"a low surrogate alone", {'A', 0xDE00, 0}, "A" + fffd},
      {"a high surrogate at the end", {'A', 0xD800}, "A" + fffd},
      {"two high surrogates then a low one", {0xD800, 0xD83D, 0xDE00}, fffd + "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fromUtf16(c.units.data(), c.units.size()), c.text);
  }
}

TEST(Utf16, TextBecomesTerminatedUnitsAndReadsBackTheSame) {
  for (std::string text : {std::string(), std::string("plain"), std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 x\r\n")}) {
    const auto units = toUtf16(text);
    // Has to stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(units.back(), 0);
    // The count passed includes the terminator, and reading stops there, so no NUL ends up in the
    // text.
    EXPECT_EQ(fromUtf16(units.data(), units.size()), text);
  }
  EXPECT_EQ(toUtf16("\xF0\x9F\x98\x80"), (std::vector<std::uint16_t>{0xD83D, 0xDE00, 0}));
  // Checked apart from the loop because an ill-formed byte does not survive the round trip: it
  // would read back as U+FFFD.
  EXPECT_EQ(toUtf16("a\xFF"), (std::vector<std::uint16_t>{'a', 0xFFFD, 0}));
}

}  // namespace
}  // namespace qva::clipboard

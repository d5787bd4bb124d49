#include "screen/frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qva {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps a copy of every message, and where the framer's buffer was for each.
struct Recorder {
  std::vector<Bytes> messages;
  std::vector<const std::uint8_t*> buffers;
  void operator()(std::span<const std::uint8_t> m) {
    messages.emplace_back(m.begin(), m.end());
    buffers.push_back(m.data());
  }
};

Bytes payload(std::size_t n, std::uint8_t seed = 3) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 251);
  return out;
}

std::uint32_t u16At(const Bytes& b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }
std::uint32_t u32At(const Bytes& b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

TEST(ChunkCount, IsTheCeilingAndAtLeastOne) {
  struct Case {
    std::size_t length, count;
  } cases[] = {{0, 1}, {1, 1}, {16383, 1}, {16384, 1}, {16385, 2}, {32768, 2}, {32769, 3}, {60000, 4}};
  for (const auto& c : cases) EXPECT_EQ(chunkCount(c.length), c.count) << c.length;
}

struct ChunkCase {
  std::size_t length;
  std::vector<std::size_t> chunks;
};

const ChunkCase chunkCases[] = {
    {60000, {16384, 16384, 16384, 10848}},
    {16384, {16384}},
    {16385, {16384, 1}},
    {0, {0}},
    {1, {1}},
    {32768, {16384, 16384}},
};

TEST(FrameMessages, CutTheJpegIntoNumberedChunks) {
  for (const auto& c : chunkCases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    const Bytes jpeg = payload(c.length);
    ScreenFramer framer;
    Recorder sent;
    ASSERT_TRUE(framer.sendFrame(0x01020304, jpeg, sent));
    ASSERT_EQ(sent.messages.size(), c.chunks.size());
    Bytes joined;
    for (std::size_t i = 0; i < sent.messages.size(); ++i) {
      const Bytes& m = sent.messages[i];
      ASSERT_EQ(m.size(), frameHeaderBytes + c.chunks[i]);
      EXPECT_EQ(Bytes(m.begin(), m.begin() + 4), (Bytes{0x01, 0x02, 0x03, 0x04}));
      EXPECT_EQ(u16At(m, 4), i);
      EXPECT_EQ(u16At(m, 6), c.chunks.size());
      joined.insert(joined.end(), m.begin() + frameHeaderBytes, m.end());
    }
    EXPECT_EQ(joined, jpeg);
  }
}

TEST(FrameMessages, HeaderIsBigEndianToTheLastBit) {
  ScreenFramer framer;
  Recorder sent;
  ASSERT_TRUE(framer.sendFrame(0xFFFFFFFE, payload(5), sent));
  ASSERT_EQ(sent.messages.size(), 1u);
  EXPECT_EQ(Bytes(sent.messages[0].begin(), sent.messages[0].begin() + 8),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01}));
}

TEST(TileMessages, CutTheRecordIntoMarkedChunks) {
  // The record is 13 bytes longer than the JPEG: 16,371 bytes of JPEG still fit one message.
  const ChunkCase cases[] = {
      {16371, {16384}},
      {16372, {16384, 1}},
      {0, {13}},
      {60000 - 13, {16384, 16384, 16384, 10848}},
  };
  const Rect image{0, 0, 1920, 1080}, tile{128, 256, 128, 128};
  for (const auto& c : cases) {
    SCOPED_TRACE("jpeg length " + std::to_string(c.length));
    const Bytes jpeg = payload(c.length, 9);
    ScreenFramer framer;
    Recorder sent;
    ASSERT_TRUE(framer.sendTile(0x0A0B0C0D, image, tile, false, jpeg, sent));
    ASSERT_EQ(sent.messages.size(), c.chunks.size());
    Bytes joined;
    for (std::size_t i = 0; i < sent.messages.size(); ++i) {
      const Bytes& m = sent.messages[i];
      ASSERT_EQ(m.size(), tileHeaderBytes + c.chunks[i]);
      EXPECT_EQ(Bytes(m.begin(), m.begin() + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xF1}));
      EXPECT_EQ(u32At(m, 4), 0x0A0B0C0Du);
      EXPECT_EQ(u16At(m, 8), i);
      EXPECT_EQ(u16At(m, 10), c.chunks.size());
      joined.insert(joined.end(), m.begin() + tileHeaderBytes, m.end());
    }
    const auto header = tileRecordHeader(image, tile, false);
    Bytes record(header.begin(), header.end());
    record.insert(record.end(), jpeg.begin(), jpeg.end());
    EXPECT_EQ(joined, record);
  }
}

TEST(TileRecord, HeaderBytes) {
  struct Case {
    std::string name;
    Rect image, tile;
    bool full;
    Bytes header;
  } cases[] = {
      {"a tile", {0, 0, 1920, 1080}, {128, 256, 128, 128}, false,
       {0x00, 0x80, 0x01, 0x00, 0x00, 0x80, 0x00, 0x80, 0x07, 0x80, 0x04, 0x38, 0x00}},
      {"the whole display", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true,
       {0x00, 0x00, 0x00, 0x00, 0x07, 0x80, 0x04, 0x38, 0x07, 0x80, 0x04, 0x38, 0x01}},
      {"offsets from the image's corner", {1920, -200, 1280, 1024}, {2048, -72, 64, 56}, false,
       {0x00, 0x80, 0x00, 0x80, 0x00, 0x40, 0x00, 0x38, 0x05, 0x00, 0x04, 0x00, 0x00}},
      {"sizes as their low 16 bits", {0, 0, 70000, 65536}, {65537, 2, 65535, 1}, false,
       {0x00, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0x00, 0x01, 0x11, 0x70, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    const auto h = tileRecordHeader(c.image, c.tile, c.full);
    EXPECT_EQ(Bytes(h.begin(), h.end()), c.header) << c.name;
    // The same bytes lead the first tile message's chunk.
    ScreenFramer framer;
    Recorder sent;
    ASSERT_TRUE(framer.sendTile(1, c.image, c.tile, c.full, payload(3), sent));
    ASSERT_EQ(sent.messages.size(), 1u);
    EXPECT_EQ(Bytes(sent.messages[0].begin() + tileHeaderBytes, sent.messages[0].begin() + tileHeaderBytes + 13), c.header)
        << c.name;
  }
}

TEST(ScreenFramer, WritesEveryMessageIntoOneReusedBuffer) {
  ScreenFramer framer;
  Recorder sent;
  ASSERT_TRUE(framer.sendFrame(1, payload(60000), sent));
  ASSERT_TRUE(framer.sendTile(1, {0, 0, 100, 100}, {0, 0, 10, 10}, false, payload(40000), sent));
  ASSERT_TRUE(framer.sendFrame(2, payload(10), sent));
  ASSERT_EQ(sent.buffers.size(), 8u);
  for (const std::uint8_t* b : sent.buffers) EXPECT_EQ(b, sent.buffers[0]);
}

}  // namespace
}  // namespace qva

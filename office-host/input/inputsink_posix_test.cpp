// The development input sink's part in the stand-in pointer: absolute moves become the injected
// pointer's position, in the pixels the viewer's fractions were mapped from.

#include <gtest/gtest.h>

#include "input/inputrecorder_posix.h"
#include "input/mousemap.h"
#include "testing/fakedisplays.h"

namespace qva::input {
namespace {

// Every whole pixel of a display, sent as the fraction that names it, comes back as that pixel; the
// desktops include ones that start left of and above (0, 0) and ones wider than the display.
TEST(RecordingSinkPointer, EveryPixelOfTheDisplayComesBackFromItsAbsoluteCoordinates) {
  struct Case {
    std::vector<Rect> displays;
    int index;
  } cases[] = {
      {{{0, 0, 1920, 1080}}, 0},
      {{{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}}, 0},
      {{{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}}, 1},
      {{{-800, 0, 800, 600}, {0, 0, 1024, 768}}, 0},
      {{{0, 0, 2, 2}}, 0},
      {{{0, 0, 16000, 9000}, {16000, 0, 16000, 9000}}, 1},
  };
  for (const auto& c : cases) {
    testing::FakeDisplays displays(c.displays);
    const PointerSpace space = pointerSpace(c.index, displays);
    SCOPED_TRACE(::testing::Message() << "display " << c.index << " of " << c.displays.size() << " at "
                                      << space.display.x << "," << space.display.y);
    const int w = space.display.w, h = space.display.h;
    const int side = std::max(w, h);
    for (int p = 0; p < side; ++p) {
      const int px = std::min(p, w - 1), py = std::min(p, h - 1);
      const WinInput r = mouseEventIn(mouseMove, space, static_cast<double>(px) / (w - 1), static_cast<double>(py) / (h - 1));
      const auto at = injectedPosition(r, space);
      ASSERT_TRUE(at);
      ASSERT_EQ(*at, (PointerPosition{space.display.x + px, space.display.y + py})) << "pixel " << px << "," << py;
    }
  }
}

TEST(RecordingSinkPointer, OnlyAbsoluteMovesPlaceThePointer) {
  const PointerSpace space{{100, 50, 1001, 501}, {0, 0, 1101, 551}};
  struct Case {
    WinInput record;
    std::optional<PointerPosition> at;
  } cases[] = {
      {mouseRecord(65535, 65535, 0, mouseMove | mouseAbsolute | mouseVirtualDesk), PointerPosition{1100, 550}},
      {mouseRecord(0, 0, 0, mouseMove | mouseAbsolute | mouseVirtualDesk), PointerPosition{0, 0}},
      // Without VIRTUALDESK the coordinates span the display.
      {mouseRecord(65535, 0, 0, mouseMove | mouseAbsolute), PointerPosition{1100, 50}},
      // Coordinates outside 0..65535 are held at the edges.
      {mouseRecord(-5, 70000, 0, mouseMove | mouseAbsolute | mouseVirtualDesk), PointerPosition{0, 550}},
      {mouseRecord(10, 10, 0, mouseMove), std::nullopt},
      {mouseRecord(100, 100, 0, mouseLeftDown | mouseAbsolute | mouseVirtualDesk), std::nullopt},
      {mouseRecord(0, 0, 120, mouseWheel), std::nullopt},
      {keyRecord(0x41, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(injectedPosition(c.record, space), c.at) << describe(c.record);
  }
}

TEST(RecordingSinkPointer, TheRecordingSinkKeepsTheLastAbsoluteMoveOfItsBatches) {
  InjectedPointer pointer;
  auto displays = std::make_unique<testing::FakeDisplays>(std::vector<Rect>{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}});
  testing::FakeDisplays& layout = *displays;
  auto sink = newRecordingSink(std::move(displays), pointer);
  clearRecordedInputs();

  sink->send(std::vector{keyRecord(0x41, 0)});
  EXPECT_EQ(pointer.last(), std::nullopt);

  // The desktop is 3200 pixels wide: 65535 is its last pixel, not display 0's.
  const std::uint32_t absolute = mouseMove | mouseAbsolute | mouseVirtualDesk;
  sink->send(std::vector{mouseRecord(0, 0, 0, absolute), mouseRecord(65535, 32767, 0, absolute),
                         mouseRecord(65535, 65535, 0, mouseLeftDown | mouseAbsolute | mouseVirtualDesk)});
  EXPECT_EQ(pointer.last(), (PointerPosition{3199, 540}));

  // A relative move leaves it; the displays are read again for each batch.
  sink->send(std::vector{mouseRecord(5, 5, 0, mouseMove)});
  EXPECT_EQ(pointer.last(), (PointerPosition{3199, 540}));
  layout.list = {{0, 0, 1000, 500}};
  sink->send(std::vector{mouseRecord(65535, 65535, 0, absolute)});
  EXPECT_EQ(pointer.last(), (PointerPosition{999, 499}));

  EXPECT_EQ(recordedInputs().size(), 4u);
  clearRecordedInputs();
}

}  // namespace
}  // namespace qva::input

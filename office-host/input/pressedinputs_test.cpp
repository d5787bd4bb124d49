/*
 * Sends viewer events through injectInput into a PressedInputs wrapped around a recording sink,
 * then checks which releases come out. Records are compared as the strings describe() gives, so a
 * failure is readable. A single table covers held, released, repeated and unmapped input.
 */
#include "input/pressedinputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/injector.h"
#include "testing/fakedisplays.h"

namespace qva::input {
namespace {

// Keeps one entry per send call, so the test can count batches as well as read them.
class Recorder final : public InputSink {
 public:
  // The records are copied, since a span does not own what it points to.
  void send(std::span<const WinInput> records) override { batches.emplace_back(records.begin(), records.end()); }
  std::vector<std::vector<WinInput>> batches;
};

std::vector<std::string> described(const std::vector<WinInput>& batch) {
  std::vector<std::string> out;
  for (const WinInput& r : batch) out.push_back(describe(r));
  return out;
}

std::vector<std::string> described(std::initializer_list<WinInput> batch) { return described(std::vector<WinInput>(batch)); }

// Events as the viewer sends them, through the real injector, then the viewer vanishes.
TEST(PressedInputsTest, WhatIsStillDownIsReleasedOnceWhenTheViewerGoes) {
  const WinInput ctrlUp = keyRecord(0x11, keyUp), rightCtrlUp = keyRecord(0x11, keyUp | keyExtended),
                 shiftUp = keyRecord(0x10, keyUp), leftUp = mouseRecord(0, 0, 0, mouseLeftUp),
                 rightUp = mouseRecord(0, 0, 0, mouseRightUp);
  // Expected releases follow the order of the sets: keys before buttons, and left Ctrl before
  // right because false sorts before true. Both Shift codes lead to the same key without the
  // extended flag, so two presses leave one entry.
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::string> released;  // empty: nothing to release
  } cases[] = {
      {"nothing pressed", {R"({"t":"mm","x":0.5,"y":0.5})"}, {}},
      {"ctrl and a button held", {R"({"t":"kd","code":"ControlLeft"})", R"({"t":"md","x":0.5,"y":0.5,"b":0})"},
       described({ctrlUp, leftUp})},
      {"left and right ctrl are two keys", {R"({"t":"kd","code":"ControlLeft"})", R"({"t":"kd","code":"ControlRight"})"},
       described({ctrlUp, rightCtrlUp})},
      {"released ones stay released",
       {R"({"t":"kd","code":"ShiftLeft"})", R"({"t":"kd","code":"ControlLeft"})", R"({"t":"ku","code":"ControlLeft"})",
        R"({"t":"md","b":2})", R"({"t":"md","b":0})", R"({"t":"mu","b":0})"},
       described({shiftUp, rightUp})},
      {"a key pressed twice is released once", {R"({"t":"kd","code":"ShiftRight"})", R"({"t":"kd","code":"ShiftLeft"})"},
       described({shiftUp})},
      {"unmapped keys press nothing", {R"({"t":"kd","code":"Fn"})"}, {}},
  };
  qva::testing::FakeDisplays displays({{0, 0, 1920, 1080}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto system = std::make_shared<Recorder>();
    PressedInputs pressed(system);
    for (const std::string& e : c.events) injectInput(*parseInputEvent(e), 0, displays, pressed);
    // Counted before the release, so that only the batches added by releaseAll are judged, however
    // many the injector sent.
    const std::size_t injected = system->batches.size();
    pressed.releaseAll();
    // The sets are empty and the state is ended by now, so this call must add no batch.
    pressed.releaseAll();
    if (c.released.empty()) {
      EXPECT_EQ(system->batches.size(), injected);
    } else {
      ASSERT_EQ(system->batches.size(), injected + 1);
      EXPECT_EQ(described(system->batches.back()), c.released);
    }
    // The viewer is gone: a late event injects nothing and presses nothing.
    injectInput(*parseInputEvent(R"({"t":"kd","code":"KeyA"})"), 0, displays, pressed);
    // Had the late key been remembered, this call would send its release and the count below would
    // be off.
    pressed.releaseAll();
    EXPECT_EQ(system->batches.size(), injected + (c.released.empty() ? 0 : 1));
  }
}

}  // namespace
}  // namespace qva::input

#pragma once
// Keys and buttons a viewer pressed and has not released, so that they are let go when its session
// ends: a network that drops mid-drag must not leave Ctrl or a mouse button down on the office computer.
// A decorator around the session's InputSink: it reads the records that go by, and the injector stays
// stateless.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include "input/inputsink.h"

namespace qva::input {

class PressedInputs final : public InputSink {
 public:
  explicit PressedInputs(std::shared_ptr<InputSink> inner) : inner_(std::move(inner)) {}

  // Forwards the records and remembers what they press and release. After releaseAll(), nothing
  // more goes through: the viewer is gone.
  void send(std::span<const WinInput> records) override;

  // Releases everything still down (keys by virtual-key code with their extended flag, then
  // buttons), in one batch, and ends the forwarding. Safe from any thread, any number of times.
  void releaseAll();

 private:
  enum class State { forwarding, ended };

  void note(const WinInput& record);

  const std::shared_ptr<InputSink> inner_;
  std::mutex mu_;  // held while records go to the system, so a release never overtakes a press
  State state_ = State::forwarding;
  std::set<std::pair<std::uint16_t, bool>> keys_;  // virtual-key code, extended
  std::set<std::uint32_t> buttons_;                // the UP flag of each button held
};

}  // namespace qva::input

/*
 * Passes input records on while keeping two sets of what they leave pressed, then turns those sets
 * into releases when releaseAll runs. One mutex covers the state, the sets and the call to the
 * inner sink, so once releaseAll has had the lock no later send gets through.
 */
#include "input/pressedinputs.h"

#include <vector>

namespace qva::input {
namespace {

struct ButtonFlags {
  std::uint32_t down, up;
};
constexpr ButtonFlags buttonFlags[] = {
    {mouseLeftDown, mouseLeftUp}, {mouseRightDown, mouseRightUp}, {mouseMiddleDown, mouseMiddleUp}};

}  // namespace

void PressedInputs::send(std::span<const WinInput> records) {
  std::lock_guard lock(mu_);
  if (state_ == State::ended) return;
  inner_->send(records);
  for (const WinInput& r : records) note(r);
}

void PressedInputs::note(const WinInput& r) {
  if (r.inputType == inputKeyboard) {
    // The extended flag is part of the key: without it, releasing right Ctrl would also forget a
    // held left Ctrl.
    const std::pair<std::uint16_t, bool> key{r.ki.wVk, (r.ki.dwFlags & keyExtended) != 0};
    if (r.ki.dwFlags & keyUp)
      keys_.erase(key);
    else
      keys_.insert(key);
    return;
  }
  if (r.inputType != inputMouse) return;
  for (const ButtonFlags& b : buttonFlags) {
    // The up flag stands for the button, so releaseAll can send it as it is.
    if (r.mi.dwFlags & b.down) buttons_.insert(b.up);
    if (r.mi.dwFlags & b.up) buttons_.erase(b.up);
  }
}

void PressedInputs::releaseAll() {
  std::lock_guard lock(mu_);
  if (state_ == State::ended) return;
  state_ = State::ended;
  std::vector<WinInput> releases;
  for (const auto& [vk, extended] : keys_) releases.push_back(keyRecord(vk, keyUp | (extended ? keyExtended : 0)));
  // A button released where the pointer is: no position, no move.
  for (std::uint32_t up : buttons_) releases.push_back(mouseRecord(0, 0, 0, up));
  keys_.clear();
  buttons_.clear();
  if (!releases.empty()) inner_->send(releases);
}

}  // namespace qva::input

// The question box, one of the system's message boxes (desktop/messagebox.h): a withdrawal closes it,
// and so does the limit, also where the box's own time-out is ignored (Wine 8).
#include "desktop/messagebox.h"
#include "signaling/consent.h"

namespace qva {
namespace {

constexpr char consentCaption[] = "Quelmar Connect - Permission request";
// OK/Cancel (1), question icon (32), Cancel the default (256), system modal (4096), set foreground
// (65536), topmost (262144).
constexpr std::uint32_t consentStyle = 0x51121;

}  // namespace

ConsentAnswer askConsentOnScreen(const std::string& prompt, std::stop_token withdraw, std::chrono::milliseconds limit) {
  const BoxAnswer answer = systemMessageBoxes().show(
      {.caption = consentCaption, .text = prompt, .style = consentStyle, .timeout = limit, .withdraw = withdraw});
  switch (answer) {
    case BoxAnswer::withdrawn:
      return ConsentAnswer::withdrawn;
    case BoxAnswer::ok:
      return ConsentAnswer::allowed;
    case BoxAnswer::timedOut:
      return ConsentAnswer::timedOut;
    default:
      // Cancel, closed, or a box that could not be shown.
      return ConsentAnswer::denied;
  }
}

}  // namespace qva

#pragma once
// Ctrl+Alt+Delete, the service's side: on each supervision tick it takes the agent's request from the
// state folder, raises Ctrl+Alt+Delete with SendSAS (switching the SoftwareSASGeneration policy on first
// if it must) and writes the outcome for the agent. The registry and SendSAS sit behind two small
// interfaces, so the policy rules are tested with fakes; sas_windows.cpp has the real ones.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.h"

namespace qva {

// A request this old is left over from an agent that is gone (a live one gives up after five seconds):
// pressing Ctrl+Alt+Delete for it would press it for nobody.
inline constexpr std::chrono::seconds sasRequestMaxAge{10};

// HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System, value SoftwareSASGeneration (REG_DWORD):
// 0 none, 1 services, 2 Ease of Access applications, 3 both.
class SasPolicy {
 public:
  // The key opened for setting values.
  class Writer {
   public:
    virtual ~Writer() = default;
    virtual Result<void> set(std::uint32_t value) = 0;
  };
  virtual ~SasPolicy() = default;
  // The value, read through a read-only open; nullopt when the key or the value is missing.
  virtual Result<std::optional<std::uint32_t>> read() = 0;
  // Opens the key for setting values, creating it when missing.
  virtual Result<std::unique_ptr<Writer>> openForWrite() = 0;
};

// SendSAS of sas.dll.
class SasSender {
 public:
  virtual ~SasSender() = default;
  // Looks SendSAS up; the error says why it cannot be had.
  virtual Result<void> find() = 0;
  // Calls SendSAS(FALSE): the caller is a service. Only after find() succeeded.
  virtual void send() = 0;
};

// True when the value is 1 or 3; a missing value or a read error is false.
bool sasPolicyAllowsServices(SasPolicy& policy);

// Writes 3 when the value is 2 or 3, else 1 (missing or unreadable counts as 0). The value stays as
// written afterwards.
Result<void> enableSASPolicy(SasPolicy& policy);

// Finds SendSAS, makes sure the policy lets services raise it, and calls it.
Result<void> sendSAS(SasPolicy& policy, SasSender& sender);

enum class SasServiceStep {
  none,         // no request
  stale,        // removed unanswered: older than sasRequestMaxAge, from the future, or unreadable
  stuck,        // could not be removed, so not acted on (it would be pressed again every tick)
  answered,     // removed, sendSAS called, outcome written to the result (errors there ignored)
};

// One supervision tick's look at the state folder. now: the wall clock, as the request's time is UTC.
SasServiceStep serviceHandleSASRequest(const std::string& stateDir, SasPolicy& policy, SasSender& sender,
                                       std::chrono::system_clock::time_point now);

#ifdef _WIN32
// The machine's policy value and sas.dll from System32 only; SendSAS is looked up when first needed.
SasPolicy& systemSasPolicy();
SasSender& systemSasSender();
// The service's call: the state folder beside the executable, the system's policy and SendSAS.
SasServiceStep serviceHandleSASRequest();
#endif

}  // namespace qva

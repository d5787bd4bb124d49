#include <windows.h>

#include <mutex>

#include "base/system.h"
#include "base/systemdll_windows.h"
#include "desktop/sasservice.h"
#include "desktop/statefiles.h"

namespace qva {
namespace {

constexpr wchar_t policyKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
constexpr wchar_t policyValue[] = L"SoftwareSASGeneration";

// Owns the key handle it is given and closes it on destruction, whether or not set() succeeded.
class RegistryWriter final : public SasPolicy::Writer {
 public:
  explicit RegistryWriter(HKEY key) : key_(key) {}
  ~RegistryWriter() override { RegCloseKey(key_); }
  Result<void> set(std::uint32_t value) override {
    const DWORD data = value;
    LSTATUS status = RegSetValueExW(key_, policyValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
    if (status != ERROR_SUCCESS) return fail(systemError(static_cast<std::uint32_t>(status)));
    return {};
  }

 private:
  HKEY key_;
};

class RegistryPolicy final : public SasPolicy {
 public:
  Result<std::optional<std::uint32_t>> read() override {
    DWORD data = 0, size = sizeof data;
    LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, policyKey, policyValue, RRF_RT_REG_DWORD, nullptr, &data, &size);
    // A missing key or value is an empty optional, not an error; a value of another type than
    // DWORD is an error.
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return std::optional<std::uint32_t>();
    if (status != ERROR_SUCCESS) return fail(systemError(static_cast<std::uint32_t>(status)));
    return std::optional<std::uint32_t>(data);
  }

  Result<std::unique_ptr<Writer>> openForWrite() override {
    HKEY key = nullptr;
    // Creates the key if it is absent; the handle can set values but not read them.
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, policyKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return fail(systemError(static_cast<std::uint32_t>(status)));
    return std::unique_ptr<Writer>(std::make_unique<RegistryWriter>(key));
  }
};

using SendSasFn = VOID(WINAPI*)(BOOL asUser);

class SasDll final : public SasSender {
 public:
  Result<void> find() override {
    std::lock_guard lock(mu_);
    if (send_) return {};
    // From System32 only: a sas.dll planted in the executable's folder or on PATH is never loaded.
    auto fn = systemdll::find<SendSasFn>(L"sas.dll", "SendSAS");
    if (!fn) return fail(fn.error());
    send_ = *fn;  // the library stays loaded
    return {};
  }

  void send() override {
    SendSasFn fn;
    {
      // Copied under the lock, called outside it, so a slow SendSAS cannot hold up find().
      std::lock_guard lock(mu_);
      fn = send_;
    }
    // FALSE tells SendSAS that the caller is a service, not the user's own program.
    if (fn) fn(FALSE);
  }

 private:
  std::mutex mu_;
  SendSasFn send_ = nullptr;
};

}  // namespace

SasPolicy& systemSasPolicy() {
  static RegistryPolicy policy;
  return policy;
}

SasSender& systemSasSender() {
  static SasDll sender;
  return sender;
}

SasServiceStep serviceHandleSASRequest() {
  return serviceHandleSASRequest(stateDir(), systemSasPolicy(), systemSasSender(), std::chrono::system_clock::now());
}

}  // namespace qva

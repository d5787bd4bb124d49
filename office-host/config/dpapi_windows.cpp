#include <windows.h>

#include "base/base64.h"
#include "base/system.h"
#include "base/systemdll_windows.h"
#include "config/dpapi.h"

namespace qva {

Result<std::string> dpapiEncrypt(std::string_view plain) {
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(plain.size());
  in.pbData = plain.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()));
  DATA_BLOB out{};
  auto protect = systemdll::cryptProtectData();
  if (!protect) return fail(wrap(protect.error(), "CryptProtectData failed"));
  if (!(*protect)(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out))
    return fail(wrap(lastSystemError(), "CryptProtectData failed"));
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return base64Encode(bytes);
}

Result<std::string> dpapiDecrypt(std::string_view text) {
  auto bytes = base64Decode(text);
  if (!bytes) return fail(bytes.error());
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(bytes->size());
  in.pbData = bytes->empty() ? nullptr : reinterpret_cast<BYTE*>(bytes->data());
  DATA_BLOB out{};
  auto unprotect = systemdll::cryptUnprotectData();
  if (!unprotect) return fail(wrap(unprotect.error(), "CryptUnprotectData failed"));
  if (!(*unprotect)(&in, nullptr, nullptr, nullptr, nullptr, 0, &out))
    return fail(wrap(lastSystemError(), "CryptUnprotectData failed"));
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return plain;
}

}  // namespace qva

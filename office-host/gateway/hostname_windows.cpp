#include <windows.h>

#include <string>

#include "base/wide.h"
#include "gateway/hostname.h"

namespace qva {

std::string hostName() {
  // The physical node's own name: on a cluster node the plain DNS name would be the cluster's.
  constexpr auto kind = ComputerNamePhysicalDnsHostname;
  DWORD size = 0;
  GetComputerNameExW(kind, nullptr, &size);
  if (GetLastError() != ERROR_MORE_DATA || size == 0) return {};
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(kind, name.data(), &size)) return {};
  name.resize(size);
  return narrow(name);
}

}  // namespace qva

#pragma once
// What the gateway calls take from the network and the machine. The program uses the defaults;
// tests hand in fakes.

#include <functional>
#include <string>
#include <string_view>

#include "base/system.h"
#include "gateway/hostname.h"
#include "net/http.h"

namespace qva {

struct GatewaySeams {
  net::HttpClient* http = &net::shimHttpClient();
  std::function<std::string()> hostname = hostName;
  std::function<void(std::string_view)> print = writeStdout;  // lines for the person at the console
};

}  // namespace qva

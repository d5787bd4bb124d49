// Run by the proxy test in a process of its own, because Go reads the proxy settings from the
// environment the process starts with. Makes one POST and one WebSocket echo and writes what it
// got as JSON. Input through the environment (Unicode-safe on Windows too):
//   QVA_PROBE_REPORT  file to write    QVA_PROBE_HTTP_URL  POST target    QVA_PROBE_WS_URL  echo endpoint
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/system.h"
#include "net/http.h"
#include "net/websocket.h"

int main() {
  using namespace std::chrono_literals;
  auto report = qva::getEnv("QVA_PROBE_REPORT");
  auto httpUrl = qva::getEnv("QVA_PROBE_HTTP_URL");
  auto wsUrl = qva::getEnv("QVA_PROBE_WS_URL");
  if (!report || !httpUrl || !wsUrl) return 2;

  nlohmann::json out;
  auto response = qva::net::httpPost(*httpUrl, {{"Authorization", "Bearer probe-secret-value"}}, "probe body", 20s,
                                     1 << 20);
  if (response) {
    out["httpStatus"] = response->status;
    out["httpBody"] = response->body;
  } else {
    out["httpError"] = response.error().message();
  }

  auto ws = qva::net::WebSocket::dial(*wsUrl, {{"X-Probe", "yes"}}, 20s);
  if (ws) {
    auto hello = (*ws)->readText(1 << 20);
    auto sent = (*ws)->writeText("over the proxy");
    auto echo = (*ws)->readText(1 << 20);
    if (hello && sent && echo) {
      out["wsHello"] = *hello;
      out["wsEcho"] = *echo;
    } else {
      out["wsError"] = !hello ? hello.error().message() : !sent ? sent.error().message() : echo.error().message();
    }
  } else {
    out["wsError"] = ws.error().message();
  }
  return qva::fs::writeFile(*report, out.dump()) ? 0 : 1;
}

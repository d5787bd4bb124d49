#include "gateway/heartbeat.h"

#include <map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/logger.h"
#include "gateway/gatewayhttp.h"
#include "gateway/ticket.h"

namespace qva {

namespace {

// The bearer token must never travel in clear, whatever address the configuration holds.
bool isHTTPS(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

// The configuration's heartbeatUrl when it is set, else https://<gateway>/agent/heartbeat.
std::string heartbeatURL(const Config& config) {
  return config.HeartbeatURL.empty() ? httpBase(config.Gateway) + "/agent/heartbeat" : config.HeartbeatURL;
}

// The body, keys in byte order; tunnel is {"online":...} when tunnelOnline holds a flag, absent otherwise.
std::string heartbeatBody(const Config& config, const std::string& hostname, std::optional<bool> tunnelOnline,
                          bool desktopSession, bool exited) {
  std::map<std::string, json::Value> body{
      {"agentVersion", QVA_VERSION},
      {"desktopSession", desktopSession},
      {"exited", exited},
      {"hostname", hostname},
      {"practiceId", config.PracticeID},
  };
  if (tunnelOnline) {
    json::Value tunnel = json::Value::object();
    tunnel["online"] = *tunnelOnline;
    body.emplace("tunnel", std::move(tunnel));
  }
  return json::encode(body);
}

}  // namespace

Result<void> postHeartbeat(const Config& config, std::optional<bool> tunnelOnline, bool desktopSession, bool exited,
                           const GatewaySeams& seams) {
  const std::string body = heartbeatBody(config, seams.hostname(), tunnelOnline, desktopSession, exited);
  const std::string url = heartbeatURL(config);
  if (!isHTTPS(url)) return fail("heartbeat URL is not https; the token is only sent over TLS");
  // Only the status counts: a maximum of 0 leaves the answer's body unread.
  auto response = seams.http->post(url, gateway::jsonHeaders(config.Token), body, heartbeatTimeout, 0);
  if (!response) return fail(response.error());
  if (response->status >= 400) return fail(fmt::format("heartbeat HTTP {}", response->status));
  return {};
}

void heartbeatLoop(Config config, std::function<bool()> connected, std::stop_token stop, Clock& clock,
                   const GatewaySeams& seams) {
  std::optional<std::string> lastLogged;
  const auto beat = [&] {
    auto sent = postHeartbeat(config, connected(), true, false, seams);
    if (sent) {
      lastLogged.reset();
      return;
    }
    std::string text = sent.error().message();
    if (text != lastLogged) log::printf("heartbeat: {}", text);
    lastLogged = std::move(text);
  };

  // Ticks keep to the grid start + k * period, like a ticker with room for one pending tick.
  auto nextTick = clock.now() + heartbeatPeriod;
  bool owed = false;  // a tick fell due while the last heartbeat was being sent
  for (;;) {
    if (owed) {
      if (stop.stop_requested()) return;
      owed = false;
    } else {
      if (!clock.sleepUntil(nextTick, stop)) return;
      nextTick += heartbeatPeriod;
    }
    beat();
    const auto now = clock.now();
    if (nextTick <= now) {
      owed = true;  // one tick is kept, the rest are dropped; the grid goes on after now
      nextTick += ((now - nextTick) / heartbeatPeriod + 1) * heartbeatPeriod;
    }
  }
}

}  // namespace qva

#include "service/runservice.h"

#include <memory>

#include "base/cappedlog.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/logger.h"
#include "config/config.h"
#include "desktop/statefiles.h"
#include "gateway/heartbeat.h"
#include "service/controlloop.h"
#include "service/serviceplatform.h"
#include "service/supervisor.h"

namespace qva {
namespace {

// The process's HTTP client with every request's time-out cut to the service's bound.
class BoundedHttpClient final : public net::HttpClient {
 public:
  BoundedHttpClient(net::HttpClient& inner, std::chrono::milliseconds bound) : inner_(inner), bound_(bound) {}
  Result<net::HttpResponse> post(const std::string& url, const net::Headers& headers, std::string_view body,
                                 std::chrono::milliseconds timeout, std::size_t maxBytes) override {
    // The smaller limit wins: with a bound of 4 s, a request asking for 30 s gets 4 s and one
    // asking for 1 s keeps 1 s.
    return inner_.post(url, headers, body, std::min(timeout, bound_), maxBytes);
  }

 private:
  // Borrowed, so the inner client must outlive this wrapper.
  net::HttpClient& inner_;
  const std::chrono::milliseconds bound_;
};

}  // namespace

int runService(const std::string& cfgPath) {
  prepareServiceProcess();
  openCappedLog(fs::exeDir(), "service.log");

  auto config = loadConfig(cfgPath);
  if (!config) {
    log::printf("service: config ({}): {}", cfgPath, config.error().message());
    return 1;
  }

  BoundedHttpClient http(net::shimHttpClient(), serviceHeartbeatTimeout);
  GatewaySeams seams;
  seams.http = &http;
  const std::string state = stateDir();
  Supervisor supervisor({systemConsoleSessions(), systemAgentLauncher(), steadyClock(), state, cfgPath});

  auto ran = runUnderServiceManager([&](ControlQueue& queue, const std::function<void(const ServiceStatus&)>& report) {
    ServiceParts parts{
        .supervisor = supervisor,
        .clock = steadyClock(),
        .stateDir = state,
        .practiceId = config->PracticeID,
        .gateway = config->Gateway,
        .report = report,
        .heartbeat = [&](std::optional<bool> tunnel, bool desktopSession, bool exited) {
          return postHeartbeat(*config, tunnel, desktopSession, exited, seams);
        },
        .serveSasRequest = serveSystemSasRequest,
        .newStartEvent = newSystemStartEvent,
    };
    return executeService(parts, queue);
  });
  if (!ran) {
    log::printf("service: {}", ran.error().message());
    return 1;
  }
  return 0;
}

}  // namespace qva

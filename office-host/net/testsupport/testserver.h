#pragma once
// The local test server (office-host/net/testserver, a Linux program) seen from a test: it listens
// on 127.0.0.1 only, with certificates from the throwaway CA that the net_test_ca fixture makes,
// and reports what it observes as JSON lines over a control connection to this process. Closing
// that connection (this object going away, or the test process ending) ends the server.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "net/testsupport/process.h"

namespace qva::net::testing {

class TestServer {
 public:
  // Listeners: "tls" (the good one), "untrusted" (a CA nobody trusts), "wronghost" (a certificate
  // for another name), "expired", "silent" (accepts TCP and never answers), "proxy" (HTTP CONNECT
  // to this server's own listeners, whatever host name it is asked for), "plain" (plain HTTP that
  // reports each request as a "plain-request" event).
  static Result<std::unique_ptr<TestServer>> start();
  ~TestServer();

  int port(std::string_view listener) const;

  // scheme://localhost:PORT/path for one listener. localhost rather than 127.0.0.1: Wine's
  // certificate check does not match IP addresses.
  std::string url(std::string_view scheme, std::string_view listener, std::string_view path) const;

  // The first event not yet taken for which `match` holds, waiting at most `timeout` for it.
  std::optional<nlohmann::json> takeEvent(const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds timeout);

 private:
  TestServer(std::intptr_t control, ChildProcess process) : control_(control), process_(std::move(process)) {}
  bool readLine(std::chrono::steady_clock::time_point deadline);

  std::intptr_t control_;
  ChildProcess process_;
  std::string buffer_;
  std::vector<nlohmann::json> events_;
  nlohmann::json ports_;
};

// The CA folder the fixture fills (a Linux path).
std::string testCaDir();

}  // namespace qva::net::testing

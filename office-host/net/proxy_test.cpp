// Go reads proxy settings from the environment a process starts with, so the request goes out from
// a probe process started with HTTPS_PROXY set. The target's name exists only for the test proxy,
// which takes it to the test server on 127.0.0.1: a request that did not use the proxy would fail.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "net/testsupport/process.h"
#include "net/testsupport/testserver.h"
#include "testing/tempdir.h"

namespace qva::net {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TestServer;

TEST(NetProxy, RequestsAndWebSocketsGoThroughTheProxyFromTheEnvironment) {
  auto server = TestServer::start();
  ASSERT_TRUE(server) << server.error().message();
  qva::testing::TempDir dir;
  const std::string target = "gateway.quelmar.test:" + std::to_string((*server)->port("tls"));
  const std::string report = dir.file("report.json");

  auto probe = ChildProcess::start(testing::hostPath(QVA_NET_PROBE), {},
                                   {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string((*server)->port("proxy"))},
                                    {"QVA_PROBE_REPORT", report},
                                    {"QVA_PROBE_HTTP_URL", "https://" + target + "/echo?status=202"},
                                    {"QVA_PROBE_WS_URL", "wss://" + target + "/ws/echo"}});
  ASSERT_TRUE(probe) << probe.error().message();
  ASSERT_EQ(probe->wait(60s), 0);

  auto text = fs::readFile(report);
  ASSERT_TRUE(text) << text.error().message();
  auto got = nlohmann::json::parse(*text, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << *text;
  ASSERT_EQ(got.value("httpStatus", 0), 202) << *text;
  auto echoed = nlohmann::json::parse(got.value("httpBody", ""), nullptr, false);
  ASSERT_FALSE(echoed.is_discarded()) << *text;
  EXPECT_EQ(echoed["host"], target);
  EXPECT_EQ(echoed["headers"]["Authorization"], nlohmann::json::array({"Bearer probe-secret-value"}));
  auto hello = nlohmann::json::parse(got.value("wsHello", ""), nullptr, false);
  ASSERT_FALSE(hello.is_discarded()) << *text;
  EXPECT_EQ(hello["host"], target);
  EXPECT_EQ(hello["headers"]["X-Probe"], nlohmann::json::array({"yes"}));
  EXPECT_EQ(got.value("wsEcho", ""), "over the proxy") << *text;

  // One tunnel for the request, one for the WebSocket, both asked for by name.
  for (const char* what : {"request", "websocket"}) {
    auto connect = (*server)->takeEvent(
        [](const nlohmann::json& e) { return e.value("event", "") == "proxy-connect"; }, 10s);
    ASSERT_TRUE(connect) << "no tunnel for the " << what;
    EXPECT_EQ((*connect)["method"], "CONNECT");
    EXPECT_EQ((*connect)["target"], target);
  }
}

}  // namespace
}  // namespace qva::net

#pragma once
// Test doubles for the gateway calls: an HttpClient that records each request and gives scripted
// answers, a WebSocket dialer that records its dial, and a capture of the process-wide logger.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/writer.h"
#include "gateway/seams.h"
#include "net/http.h"
#include "net/websocket.h"

namespace qva::testing {

// A gateway token long enough that any copy of it in a text is unmistakable.
inline constexpr char kToken[] = "tok-7Qx2-SECRET-9fB41c";

class FakeHttp final : public net::HttpClient {
 public:
  struct Call {
    std::string url;
    net::Headers headers;
    std::string body;
    std::chrono::milliseconds timeout;
    std::size_t maxBytes;
  };

  std::vector<Call> calls;
  // Given in order, one per request; once used up, every request gets 200 with an empty body.
  std::deque<Result<net::HttpResponse>> answers;
  // Runs inside every request, before it is answered (to move a clock or request a stop).
  std::function<void()> during;

  void answer(int status, std::string body) { answers.push_back(net::HttpResponse{status, std::move(body)}); }
  void answerError(Error err) { answers.push_back(std::unexpected(std::move(err))); }

  Result<net::HttpResponse> post(const std::string& url, const net::Headers& headers, std::string_view body,
                                 std::chrono::milliseconds timeout, std::size_t maxBytes) override {
    calls.push_back({url, headers, std::string(body), timeout, maxBytes});
    if (during) during();
    if (answers.empty()) return net::HttpResponse{200, ""};
    auto next = std::move(answers.front());
    answers.pop_front();
    return next;
  }
};

class FakeDialer final : public net::WebSocketDialer {
 public:
  std::string url;
  net::Headers headers{{"unset", "unset"}};
  std::chrono::milliseconds timeout{0};
  std::optional<Error> refuse;

  Result<std::unique_ptr<net::WebSocketConnection>> dial(const std::string& u, const net::Headers& h,
                                                         std::chrono::milliseconds t) override {
    url = u;
    headers = h;
    timeout = t;
    if (refuse) return std::unexpected(*refuse);
    return std::make_unique<Connection>();
  }

 private:
  struct Connection final : net::WebSocketConnection {
    Result<std::string> readText(std::size_t) override { return std::unexpected(Error("closed")); }
    Result<void> writeText(std::string_view) override { return {}; }
    void close() override {}
  };
};

// Sends every log line to `lines` while it exists, then back to standard error.
class LogCapture {
 public:
  LogCapture() {
    log::setPrefix(std::string(log::programPrefix));
    log::setDestinations({sink_});
  }
  ~LogCapture() { log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far, without time stamp, prefix and line feed.
  std::vector<std::string> messages() const {
    std::lock_guard lock(sink_->mu);
    std::vector<std::string> out;
    for (const auto& line : sink_->lines) {
      auto at = line.find(log::programPrefix);
      std::string message = at == std::string::npos ? line : line.substr(at + log::programPrefix.size());
      if (message.ends_with('\n')) message.pop_back();
      out.push_back(std::move(message));
    }
    return out;
  }

 private:
  struct Sink final : Writer {
    Result<std::size_t> write(std::string_view bytes) override {
      std::lock_guard lock(mu);
      lines.emplace_back(bytes);
      return bytes.size();
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

// Seams that send through `http`, report `hostname` and collect printed text in `printed`.
inline GatewaySeams fakeSeams(FakeHttp& http, std::string hostname = "office-pc", std::string* printed = nullptr) {
  GatewaySeams seams;
  seams.http = &http;
  seams.hostname = [hostname] { return hostname; };
  seams.print = [printed](std::string_view text) {
    if (printed) printed->append(text);
  };
  return seams;
}

}  // namespace qva::testing

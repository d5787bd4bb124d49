#pragma once
// WebSocket client connections for text messages.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "net/headers.h"
#include "net/neterrors.h"

namespace qva::net {

// How long the TCP connection, proxy tunnel, TLS and upgrade may take together by default.
inline constexpr std::chrono::milliseconds kWebSocketHandshakeTimeout{std::chrono::seconds(45)};

// One open connection. Any member may be called from any thread at any time: reads are served one
// at a time, writes one at a time (never interleaved), and close() ends a blocked read or write.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // Blocks for the next text message; binary messages are skipped, and there is no read deadline.
  // Pings are answered meanwhile.
  // A message over maxBytes (>= 1) is refused with is(errTooLarge()) and ends the connection.
  // After close(): is(errClosed()). Any failed read is final.
  virtual Result<std::string> readText(std::size_t maxBytes) = 0;

  // A write the other side does not take within 15 seconds (it stopped reading) fails with
  // is(errTimeout()) and drops the connection, so that a blocked read fails too.
  virtual Result<void> writeText(std::string_view text) = 0;

  // Drops the network connection at once, without a close frame. Safe to call more than once.
  virtual void close() = 0;
};

// What code that opens connections depends on, so that tests can hand it a fake.
class WebSocketDialer {
 public:
  virtual ~WebSocketDialer() = default;
  virtual Result<std::unique_ptr<WebSocketConnection>> dial(const std::string& url, const Headers& headers,
                                                            std::chrono::milliseconds handshakeTimeout) = 0;
};

// A connection through the Go shim (gorilla WebSocket): the proxy from the environment, TLS
// verified against the system's roots.
class WebSocket final : public WebSocketConnection {
 public:
  // Opens ws:// or wss:// `url`, sending `headers` with the upgrade request. A handshake that
  // takes longer than handshakeTimeout answers is(errTimeout()). Error texts never carry header
  // values.
  static Result<std::unique_ptr<WebSocket>> dial(const std::string& url, const Headers& headers,
                                                 std::chrono::milliseconds handshakeTimeout = kWebSocketHandshakeTimeout);

  ~WebSocket() override;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  Result<std::string> readText(std::size_t maxBytes) override;
  Result<void> writeText(std::string_view text) override;
  void close() override;

 private:
  explicit WebSocket(std::int64_t handle) : handle_(handle) {}
  const std::int64_t handle_;
};

// Tests only: the time a write may take before its connection is dropped, for every connection from
// now on (the program keeps 15 seconds); zero restores that.
void setWebSocketWriteTimeoutForTesting(std::chrono::milliseconds timeout);

// The WebSocketDialer whose dial() is WebSocket::dial.
WebSocketDialer& shimWebSocketDialer();

}  // namespace qva::net

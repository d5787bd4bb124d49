/*
 * Wraps the C calls of the Go shim in Result types: any code but QVA_OK becomes a failure built by
 * detail::shimError. dial() trades a URL and headers for a handle, and the WebSocket that owns the
 * handle passes it to each later call until its destructor closes it. No lock is taken here, so
 * overlapping calls from several threads rely on the shim to order them.
 */
#include "net/websocket.h"

#include "net/shimcall.h"

namespace qva::net {

Result<std::unique_ptr<WebSocket>> WebSocket::dial(const std::string& url, const Headers& headers,
                                                   std::chrono::milliseconds handshakeTimeout) {
  // Headers that cannot be joined fail here, before the network is touched.
  auto joined = joinHeaders(headers);
  if (!joined) return fail(joined.error());
  qvaHandle handle = 0;
  char* error = nullptr;
  int code = qvaWsDial(url.c_str(), joined->c_str(), handshakeTimeout.count(), &handle, &error);
  // The headers go along only here: they were sent with this request, and the error text must not
  // carry their values.
  if (code != QVA_OK) return fail(detail::shimError(code, error, headers));
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<WebSocket>(new WebSocket(handle));
}

// Runs after an explicit close() too, so closing a handle twice has to be harmless.
WebSocket::~WebSocket() { close(); }

Result<std::string> WebSocket::readText(std::size_t maxBytes) {
  qvaBytes message{};
  char* error = nullptr;
  int code = qvaWsReadText(handle_, maxBytes, &message, &error);
  if (code != QVA_OK) return fail(detail::shimError(code, error));
  return detail::takeBytes(message);
}

Result<void> WebSocket::writeText(std::string_view text) {
  char* error = nullptr;
  int code = qvaWsWriteText(handle_, text.data(), text.size(), &error);
  if (code != QVA_OK) return fail(detail::shimError(code, error));
  return {};
}

void WebSocket::close() { qvaWsClose(handle_); }

void setWebSocketWriteTimeoutForTesting(std::chrono::milliseconds timeout) {
  qvaWsSetWriteTimeoutForTesting(timeout.count());
}

namespace {

class ShimWebSocketDialer final : public WebSocketDialer {
 public:
  Result<std::unique_ptr<WebSocketConnection>> dial(const std::string& url, const Headers& headers,
                                                    std::chrono::milliseconds handshakeTimeout) override {
    auto ws = WebSocket::dial(url, headers, handshakeTimeout);
    if (!ws) return fail(ws.error());
    return std::unique_ptr<WebSocketConnection>(std::move(*ws));
  }
};

}  // namespace

WebSocketDialer& shimWebSocketDialer() {
  // Built once on first use, even with several threads calling; it has no state, so sharing it
  // needs no lock.
  static ShimWebSocketDialer dialer;
  return dialer;
}

}  // namespace qva::net

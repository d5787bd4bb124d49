/*
 * Makes an HTTP POST through the C function qvaHttpPost and turns its outcome into a Result.
 * Headers are joined first, so invalid ones end the call before the shim is reached.
 * ShimHttpClient offers the same function behind the HttpClient interface.
 */
#include "net/http.h"

#include "net/shimcall.h"

namespace qva::net {

Result<HttpResponse> httpPost(const std::string& url, const Headers& headers, std::string_view body,
                              std::chrono::milliseconds timeout, std::size_t maxBytes) {
  auto joined = joinHeaders(headers);
  if (!joined) return fail(wrap(joined.error(), "Post \"" + url + "\""));
  qvaHttpResponse response{};
  char* error = nullptr;
  // The body goes with its length and may hold NUL bytes; the URL and the headers are C strings
  // and end at the first one.
  int code = qvaHttpPost(url.c_str(), joined->c_str(), body.data(), body.size(), timeout.count(), maxBytes,
                         &response, &error);
  if (code != QVA_OK) return fail(detail::shimError(code, error, headers));
  return HttpResponse{response.status, detail::takeBytes(response.body)};
}

namespace {

class ShimHttpClient final : public HttpClient {
 public:
  Result<HttpResponse> post(const std::string& url, const Headers& headers, std::string_view body,
                            std::chrono::milliseconds timeout, std::size_t maxBytes) override {
    return httpPost(url, headers, body, timeout, maxBytes);
  }
};

}  // namespace

HttpClient& shimHttpClient() {
  // C++ runs this initialisation once, on the first call, even when threads race to it.
  static ShimHttpClient client;
  return client;
}

}  // namespace qva::net

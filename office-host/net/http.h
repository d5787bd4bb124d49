#pragma once
// HTTPS requests: the proxy from the environment, TLS verified against the system's roots, one
// time-out for the whole exchange and a bound on the body read.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "net/headers.h"
#include "net/neterrors.h"

namespace qva::net {

struct HttpResponse {
  int status = 0;
  std::string body;
};

// What code that makes requests depends on, so that tests can hand it a fake.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> post(const std::string& url, const Headers& headers, std::string_view body,
                                    std::chrono::milliseconds timeout, std::size_t maxBytes) = 0;
};

// POSTs `body`, blocking the calling thread for at most `timeout` (which must be positive). Any
// HTTP status is a response. Failures are errors worded as Go words them ("Post \"URL\": cause");
// a time-out answers is(errTimeout()), a body over maxBytes answers is(errTooLarge()) and is never
// read whole. Error texts never carry header values.
Result<HttpResponse> httpPost(const std::string& url, const Headers& headers, std::string_view body,
                              std::chrono::milliseconds timeout, std::size_t maxBytes);

// The HttpClient whose post() is httpPost. One instance serves the whole process; connections
// are pooled behind it.
HttpClient& shimHttpClient();

}  // namespace qva::net

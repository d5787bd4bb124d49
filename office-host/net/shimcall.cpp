/*
 * Turns the shim's C results into C++ values: an error code picks one of three shared sentinels to
 * match, and heap text or bytes are copied into strings before being freed.
 */
#include "net/shimcall.h"

#include "net/neterrors.h"

namespace qva::net {

const Error& errTimeout() {
  static const Error err("i/o timeout");
  return err;
}

const Error& errTooLarge() {
  static const Error err("message too large");
  return err;
}

const Error& errClosed() {
  static const Error err("use of closed network connection");
  return err;
}

namespace detail {

Error shimError(int code, char* text, const Headers& headers) {
  std::string message = text ? text : "net shim call failed";
  qvaFree(text);
  Error err(redactHeaderValues(std::move(message), headers));
  switch (code) {
    case QVA_TIMEOUT:
      return err.matching(errTimeout());
    case QVA_TOO_LARGE:
      return err.matching(errTooLarge());
    case QVA_CLOSED:
      return err.matching(errClosed());
    default:
      return err;
  }
}

std::string takeBytes(qvaBytes& bytes) {
  std::string out;
  if (bytes.data) out.assign(bytes.data, bytes.len);
  qvaFree(bytes.data);
  // Cleared so that taking the same bytes twice gives an empty string, not a second free.
  bytes = {};
  return out;
}

}  // namespace detail
}  // namespace qva::net

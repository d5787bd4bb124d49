#pragma once
// config.json: what this computer needs to reach its gateway, and the ask-permission setting.
// The gateway token is stored protected (tokenEnc); after loading, Token holds the token in use.
// The token is a secret: never log, print or show it.

#include <cstdint>
#include <functional>
#include <string>

#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"

namespace qva {

struct Config {
  std::string Gateway;       // host[:port], no scheme
  std::int64_t ServerPort = 0;
  std::string PracticeID;
  std::string Token;         // plain token; written empty by our own writers
  std::string TokenEnc;      // machine-protected token, Base64
  std::string HeartbeatURL;  // empty: https://<gateway>/agent/heartbeat
  bool AskPermission = false;

  template <class V>
  void fields(V& v) {
    v("gateway", Gateway);
    v("serverPort", ServerPort);
    v("practiceId", PracticeID);
    v("token", Token);
    v("tokenEnc", TokenEnc);
    v("heartbeatUrl", HeartbeatURL);
    v("askPermission", AskPermission, json::omitEmpty);
  }
};

// Reads and validates the file, decrypting tokenEnc when token is empty. A missing file gives the read error
// unchanged, so callers can tell it apart with is(errNotExist()).
Result<Config> loadConfig(const std::string& path);

// What enrollment and provisioning learn from the gateway.
struct Enrollment {
  std::string gateway;
  std::string practiceId;
  std::string tokenEnc;
  std::string heartbeatUrl;
};

// Every writer below replaces the file whole (a temporary file beside it, flushed, renamed over it),
// so a crash or a power loss never loses the only copy of the token, and gives it an ACL that lets
// only SYSTEM and Administrators (and the writing account, when it is neither) open it; 0600 on Linux.
// The fault seam stops the write at a step, for tests.
using ConfigWriteFault = std::function<Result<void>(fs::ReplaceStep)>;

// Writes the whole record as enrollment does: keys in record order, two-blank indent, no trailing line feed,
// an empty plain token, askPermission left out.
Result<void> writeEnrolledConfig(const std::string& path, const Enrollment& enrollment,
                                 const ConfigWriteFault& fault = {});

// Writes an existing file again through the writer above with its bytes unchanged, so that it gets the
// protected ACL: a file that an older build wrote may still carry what its folder handed down.
Result<void> reprotectConfig(const std::string& path);

// Turns askPermission on or off in an existing file, keeping every other key and value; keys come out sorted.
Result<void> setAskPermission(const std::string& path, bool on, const ConfigWriteFault& fault = {});

}  // namespace qva

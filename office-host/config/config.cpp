#include "config/config.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "config/dpapi.h"

namespace qva {

Result<Config> loadConfig(const std::string& path) {
  auto text = fs::readFile(path);
  if (!text) return fail(text.error());
  auto cfg = json::decode<Config>(*text);
  if (!cfg) return fail(cfg.error());
  if (cfg->Token.empty() && !cfg->TokenEnc.empty()) {
    auto token = dpapiDecrypt(cfg->TokenEnc);
    if (!token) return fail(wrap(token.error(), "decrypt token"));
    cfg->Token = std::move(*token);
  }
  if (cfg->Gateway.empty() || cfg->PracticeID.empty() || cfg->Token.empty())
    return fail("config missing gateway/practiceId/token");
  return cfg;
}

// Every write of the file: whole or not at all, and readable by SYSTEM and Administrators only, since
// the token's protection is machine-wide and anybody who can read the file could use it.
static Result<void> writeConfigFile(const std::string& path, std::string_view text, const ConfigWriteFault& fault) {
  return fs::replaceFile(path, text, {.access = fs::FileAccess::adminsOnly, .faultForTesting = fault});
}

Result<void> writeEnrolledConfig(const std::string& path, const Enrollment& enrollment, const ConfigWriteFault& fault) {
  Config record;
  record.Gateway = enrollment.gateway;
  record.PracticeID = enrollment.practiceId;
  record.TokenEnc = enrollment.tokenEnc;
  record.HeartbeatURL = enrollment.heartbeatUrl;
  return writeConfigFile(path, json::encodeIndented(record, 2), fault);  // an earlier enrollment survives a failed write
}

Result<void> reprotectConfig(const std::string& path) {
  auto text = fs::readFile(path);
  if (!text) return fail(text.error());
  return writeConfigFile(path, *text, {});
}

Result<void> setAskPermission(const std::string& path, bool on, const ConfigWriteFault& fault) {
  auto text = fs::readFile(path);
  if (!text) return fail(text.error());
  auto parsed = json::parse(*text);
  if (!parsed) return fail(wrap(parsed.error(), "read " + path));
  if (!parsed->is_object()) return fail(wrap(Error("json: the file is not a JSON object"), "read " + path));
  // A generic object keeps unknown keys and values; the sorted map gives byte-ordered keys at every level.
  nlohmann::json object = *parsed;
  if (on) object["askPermission"] = true;
  else object.erase("askPermission");
  return writeConfigFile(path, object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), fault);
}

}  // namespace qva

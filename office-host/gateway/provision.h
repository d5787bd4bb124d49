#pragma once
// Technician Mode's gateway calls: sign-in, the practice's label, and registering this computer.
// None carries the gateway token; the install ticket in the body authorises them. The gateway
// host is used as given: a bare host, optionally with ":port", no scheme.

#include <map>
#include <string>

#include "base/errors.h"
#include "base/json.h"
#include "gateway/gatewayhttp.h"
#include "gateway/seams.h"

namespace qva {

// The record of provisioning.json; only Gateway is used by the calls here.
struct ProvisioningPackage {
  std::string Gateway;
  std::string Mode;
  std::string Label;
  template <class V>
  void fields(V& v) {
    v("gateway", Gateway);
    v("mode", Mode);
    v("label", Label);
  }
};

// A request body: string keys and values, written with the keys in byte order.
using JSONBody = std::map<std::string, std::string>;

// POSTs body to url (30-second limit) and returns the body of a 200 answer. Any other status fails
// with the answer's non-empty "error" string when it is a JSON object that has one, else with
// "HTTP <status>: <body with surrounding white space removed>". Transport errors come back unchanged.
Result<std::string> postJSONText(const std::string& url, const JSONBody& body, const GatewaySeams& seams = {});

// As postJSONText; a 200 answer is decoded into *out when out is given.
template <class T>
Result<void> postJSON(const std::string& url, const JSONBody& body, T* out, const GatewaySeams& seams = {}) {
  auto text = postJSONText(url, body, seams);
  if (!text) return fail(text.error());
  if (!out) return {};
  auto decoded = gateway::decodeAnswer<T>(*text);
  if (!decoded) return fail(decoded.error());
  *out = std::move(*decoded);
  return {};
}

struct TechLogin {
  std::string ticket;  // empty while a second factor is required
  std::string who;
  bool mfaRequired = false;
};

// POST /agent/tech-login with the password, plus identifier and code when they are not empty.
Result<TechLogin> techLogin(const std::string& gateway, const std::string& identifier, const std::string& password,
                            const std::string& code, const GatewaySeams& seams = {});

// POST /agent/practice-name; the label is the name, with "(city, state)" or whichever of them is there.
Result<std::string> practiceName(const std::string& gateway, const std::string& ticket, const std::string& officeNo,
                                 const GatewaySeams& seams = {});

// POST /agent/provision to the package's gateway; then, like doEnroll, writes a fresh config.json
// and prints "Added %q to %s." or "Re-enrolled %q in %s.".
Result<void> doProvision(const ProvisioningPackage& package, const std::string& ticket, const std::string& officeNo,
                         const std::string& computerName, const std::string& computerType, const std::string& cfgPath,
                         const GatewaySeams& seams = {});

}  // namespace qva

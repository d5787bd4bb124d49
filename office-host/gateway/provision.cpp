#include "gateway/provision.h"

#include <fmt/format.h>

#include "base/format.h"
#include "gateway/enroll.h"
#include "gateway/ticket.h"

namespace qva {

namespace {

struct GatewayError {
  std::string Error;
  template <class V>
  void fields(V& v) {
    v("error", Error);
  }
};

struct TechLoginAnswer {
  std::string InstallTicket;
  std::string Who;
  bool MfaRequired = false;
  template <class V>
  void fields(V& v) {
    v("installTicket", InstallTicket);
    v("who", Who);
    v("mfaRequired", MfaRequired);
  }
};

struct PracticeNameAnswer {
  std::string Name;
  std::string City;
  std::string State;
  template <class V>
  void fields(V& v) {
    v("name", Name);
    v("city", City);
    v("state", State);
  }
};

struct ProvisionAnswer {
  std::string PracticeID;
  std::string PracticeName;
  std::string ComputerName;
  bool Reused = false;
  std::string AddedBy;
  std::string Token;
  std::string Gateway;
  std::string HeartbeatURL;
  template <class V>
  void fields(V& v) {
    v("practiceId", PracticeID);
    v("practiceName", PracticeName);
    v("computerName", ComputerName);
    v("reused", Reused);
    v("addedBy", AddedBy);
    v("token", Token);
    v("gateway", Gateway);
    v("heartbeatUrl", HeartbeatURL);
  }
};

std::string_view trimCommasAndBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(", ");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(", ") - first + 1);
}

}  // namespace

Result<std::string> postJSONText(const std::string& url, const JSONBody& body, const GatewaySeams& seams) {
  auto response =
      seams.http->post(url, gateway::jsonHeaders(), json::encode(body), enrollTimeout, gateway::maxAnswerBytes);
  if (!response) return fail(response.error());
  if (response->status == 200) return std::move(response->body);
  // The gateway's own words reach the technician as they are.
  if (auto said = json::decode<GatewayError>(response->body); said && !said->Error.empty()) return fail(said->Error);
  return fail(fmt::format("HTTP {}: {}", response->status,
                          gateway::redactedAnswer(response->body).value_or(gateway::trimSpace(response->body))));
}

Result<TechLogin> techLogin(const std::string& gateway, const std::string& identifier, const std::string& password,
                            const std::string& code, const GatewaySeams& seams) {
  JSONBody body{{"password", password}};
  if (!identifier.empty()) body["identifier"] = identifier;
  if (!code.empty()) body["code"] = code;
  TechLoginAnswer answer;
  if (auto r = postJSON(httpBase(gateway) + "/agent/tech-login", body, &answer, seams); !r) return fail(r.error());
  if (answer.MfaRequired) return TechLogin{.ticket = "", .who = answer.Who, .mfaRequired = true};
  return TechLogin{.ticket = answer.InstallTicket, .who = answer.Who, .mfaRequired = false};
}

Result<std::string> practiceName(const std::string& gateway, const std::string& ticket, const std::string& officeNo,
                                 const GatewaySeams& seams) {
  PracticeNameAnswer answer;
  if (auto r = postJSON(httpBase(gateway) + "/agent/practice-name", {{"officeNo", officeNo}, {"ticket", ticket}},
                        &answer, seams);
      !r)
    return fail(r.error());
  const std::string location = gateway::trimSpace(trimCommasAndBlanks(answer.City + ", " + answer.State));
  if (location.empty()) return answer.Name;
  return answer.Name + " (" + location + ")";
}

Result<void> doProvision(const ProvisioningPackage& package, const std::string& ticket, const std::string& officeNo,
                         const std::string& computerName, const std::string& computerType, const std::string& cfgPath,
                         const GatewaySeams& seams) {
  const JSONBody body{
      {"agentVersion", QVA_VERSION}, {"computerName", computerName}, {"computerType", computerType},
      {"hostname", seams.hostname()}, {"officeNo", officeNo},        {"ticket", ticket},
  };
  ProvisionAnswer answer;
  if (auto r = postJSON(httpBase(package.Gateway) + "/agent/provision", body, &answer, seams); !r)
    return fail(r.error());
  auto written = gateway::saveEnrollment(cfgPath, package.Gateway,
                                         {answer.Gateway, answer.PracticeID, answer.Token, answer.HeartbeatURL});
  if (!written) return written;
  seams.print(answer.Reused
                  ? fmt::format("Re-enrolled {} in {}.\n", quote(answer.ComputerName), answer.PracticeName)
                  : fmt::format("Added {} to {}.\n", quote(answer.ComputerName), answer.PracticeName));
  return {};
}

}  // namespace qva

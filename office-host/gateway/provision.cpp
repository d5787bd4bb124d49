/*
 * Signs a technician in, looks up a practice's label and registers this computer, all along one
 * path: fill a map of strings, let postJSON send it through postJSONText and decode the 200 answer
 * into a record, and return at the first error. The ticket from techLogin is an input to the other
 * two calls, so sign-in comes first. doProvision alone leaves something behind, and only after a
 * good answer.
 */
#include "gateway/provision.h"

#include <fmt/format.h>

#include "base/format.h"
#include "gateway/enroll.h"
#include "gateway/ticket.h"

namespace qva {

namespace {

// Strips both ends only, so a comma inside stays. The early return matters because substr would
// throw if given npos as its start.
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
  // Just 200 will do: a 201 or 204 is reported as a refusal.
  if (response->status == 200) return std::move(response->body);
  return fail(gateway::refusalText(response->status, response->body));
}

Result<TechLogin> techLogin(const std::string& gateway, const std::string& identifier, const std::string& password,
                            const std::string& code, const GatewaySeams& seams) {
  JSONBody body{{"password", password}};
  if (!identifier.empty()) body["identifier"] = identifier;
  if (!code.empty()) body["code"] = code;
  TechLoginAnswer answer;
  if (auto r = postJSON(httpBase(gateway) + "/agent/tech-login", body, &answer, seams); !r) return fail(r.error());
  // A ticket that comes along with the demand for a second factor is dropped.
  if (answer.mfaRequired) return TechLogin{.ticket = "", .who = answer.who, .mfaRequired = true};
  return TechLogin{.ticket = answer.installTicket, .who = answer.who, .mfaRequired = false};
}

Result<std::string> practiceName(const std::string& gateway, const std::string& ticket, const std::string& officeNo,
                                 const GatewaySeams& seams) {
  PracticeNameAnswer answer;
  if (auto r = postJSON(httpBase(gateway) + "/agent/practice-name", {{"officeNo", officeNo}, {"ticket", ticket}},
                        &answer, seams);
      !r)
    return fail(r.error());
  // A missing city or state leaves a stray ", " at one end, which goes first; trimSpace then
  // removes tabs or line breaks the first step does not know.
  const std::string location = gateway::trimSpace(trimCommasAndBlanks(answer.city + ", " + answer.state));
  if (location.empty()) return answer.name;
  return answer.name + " (" + location + ")";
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
  // Saved before the message is printed, so a failed save does not announce success.
  auto written = gateway::saveEnrollment(cfgPath, package.Gateway, answer.enrolled);
  if (!written) return written;
  seams.print(answer.reused
                  ? fmt::format("Re-enrolled {} in {}.\n", quote(answer.computerName), answer.practiceName)
                  : fmt::format("Added {} to {}.\n", quote(answer.computerName), answer.practiceName));
  return {};
}

}  // namespace qva

/*
 * Leads the user through setup: the menu, the enrollment-code prompt, and Technician Mode's
 * sign-in and registration. techInteractive first gets a ticket from signInLoop and hands it to
 * the practice lookup and the registration that follow. In the retry loops an empty or refused
 * answer uses up a try, while a failed read ends the loop at once with its own error; only the
 * menu turns a failed read into a choice. The gateway is reached through TechGateway, and
 * realTechGateway supplies the implementation that forwards to the functions in qva.
 */
#include "setup/dialogue.h"

#include <fmt/format.h>

#include "base/format.h"
#include "gateway/answers.h"
#include "gateway/hostname.h"

namespace qva::setup {

namespace {
// Tries at each prompt before setup gives up.
constexpr int codeTries = 5;
constexpr int signInTries = 3;
constexpr int practiceTries = 5;
// Enrollment codes are XXXX-XXXX or longer; anything shorter is a typing slip.
constexpr std::size_t minCodeBytes = 8;

// The letter passed in must be a lower-case ASCII one; its capital is worked out from it, as 's'
// (115) - 97 + 65 = 83, 'S'. Only the first byte of the answer counts, so "s" and "SERVER" both
// match, and an empty answer does not.
bool startsWithEither(std::string_view s, char lower) {
  return !s.empty() && (s[0] == lower || s[0] == lower - 'a' + 'A');
}
}  // namespace

SetupChoice setupChoice(std::string_view answer) {
  const std::string a = asciiLower(gateway::trimSpace(answer));
  // Whole answers are compared, not beginnings: "techn" matches nothing and falls through to the
  // standard installation.
  if (a == "2" || a == "t" || a == "tech" || a == "technician") return SetupChoice::technician;
  if (a == "3" || a == "a" || a == "ask" || a == "permission") return SetupChoice::askPermission;
  return SetupChoice::standard;
}

SetupChoice chooseSetupPath(const ConsoleIO& io, std::string_view gateway) {
  io.out(fmt::format(
      "== Quelmar Connect - office host setup ==\n"
      "   version: {}\n"
      "   gateway: {}\n"
      "\n"
      "  1. Standard Installation\n"
      "     Type an enrollment code from the admin console.\n"
      "\n"
      "  2. Technician Mode (sign in)\n"
      "     Sign in and register this computer to a practice.\n"
      "\n"
      "  3. Ask Permission Installation\n"
      "     Type an enrollment code. Each time Quelmar Tech connects,\n"
      "     somebody at this computer has to click OK first.\n"
      "\n",
      QVA_VERSION, gateway));
  auto answer = askLine(io, "Choose 1, 2 or 3 [1]: ");
  // The failure is not lost for a caller that goes on to promptCode, whose own read then reports
  // it.
  if (!answer) return SetupChoice::standard;
  io.out("\n");
  return setupChoice(*answer);
}

Result<std::string> promptCode(const ConsoleIO& io) {
  for (int i = 0; i < codeTries; ++i) {
    auto answer = askLine(io, "Enter the enrollment code (XXXX-XXXX): ");
    if (!answer) return fail(answer.error());
    std::string code = asciiUpper(*answer);
    // The length is taken after askLine has trimmed the answer, and the form is not checked: eight
    // bytes without a dash pass.
    if (code.size() >= minCodeBytes) return code;
    io.out("  That doesn't look like a code (expected XXXX-XXXX). Try again.\n");
  }
  return fail("no valid enrollment code entered");
}

// An attempt is one password with, if asked for, one code. A wrong code goes back to the password
// prompt and costs the whole attempt.
Result<std::string> signInLoop(const ConsoleIO& io, TechGateway& gw, const std::string& gateway) {
  for (int i = 0; i < signInTries; ++i) {
    auto password = askSecret(io, "  Password : ");
    if (!password) return fail(password.error());
    // Nothing is sent for an empty password, but the try is spent, so the loop still ends.
    if (password->empty()) continue;
    auto login = gw.techLogin(gateway, *password, "");
    if (!login) {
      io.out(fmt::format("  {}\n", login.error().message()));
      continue;
    }
    if (login->mfaRequired) {
      io.out(fmt::format("  -> {}\n", login->who));
      auto code = askLine(io, "  Code (2FA) : ");
      if (!code) return fail(code.error());
      // The sign-in is repeated in full, with the password kept from above, because techLogin
      // takes both factors in one call.
      login = gw.techLogin(gateway, *password, *code);
      if (!login) {
        io.out(fmt::format("  {}\n", login.error().message()));
        continue;
      }
    }
    io.out(fmt::format("  -> signed in as {}\n\n", login->who));
    return login->ticket;
  }
  return fail(fmt::format("sign-in failed {} times", signInTries));
}

Result<void> techInteractive(const ConsoleIO& io, TechGateway& gw, const std::string& gateway,
                             const std::string& cfgPath) {
  io.out(fmt::format("Technician Mode - {}\n\n", gateway));
  auto ticket = signInLoop(io, gw, gateway);
  if (!ticket) return fail(ticket.error());

  // Only an empty or unknown practice number goes round again. Once practiceName succeeds, every
  // path below returns, so the name, the type and the confirmation are asked once.
  for (int i = 0; i < practiceTries; ++i) {
    auto officeNo = askLine(io, "  Practice #       : ");
    if (!officeNo) return fail(officeNo.error());
    if (officeNo->empty()) continue;
    auto label = gw.practiceName(gateway, *ticket, *officeNo);
    if (!label) {
      io.out(fmt::format("  {}\n", label.error().message()));
      continue;
    }
    io.out(fmt::format("  -> {}\n", *label));

    const std::string host = gw.hostName();
    auto name = askLine(io, fmt::format("  Add computer name [{}]: ", host));
    if (!name) return fail(name.error());
    if (name->empty()) *name = host;
    auto type = askLine(io, "  Type - (S)erver or (W)orkstation [W]: ");
    if (!type) return fail(type.error());
    // "x" and a plain Enter both give a workstation, the default shown in the prompt.
    const std::string computerType = startsWithEither(*type, 's') ? "server" : "workstation";

    io.out(fmt::format("\n  Register {} as a {} in {}\n", quote(*name), computerType, *label));
    auto confirm = askLine(io, "  Register? (Y/n): ");
    if (!confirm) return fail(confirm.error());
    // Only an answer beginning with n or N declines; Enter, or any other text, goes on to
    // register.
    if (startsWithEither(*confirm, 'n')) return fail(errCancelled());

    io.out(fmt::format("\n  Registering {} in {} ...\n", quote(*name), *label));
    const ProvisioningPackage package{.Gateway = gateway, .Mode = "tech", .Label = ""};
    // The prefix tells a failed registration from sign-in and input errors, which are returned
    // without one.
    if (auto r = gw.doProvision(package, *ticket, *officeNo, *name, computerType, cfgPath); !r)
      return fail(wrap(r.error(), "registration failed"));
    return {};
  }
  return fail(fmt::format("no valid practice number after {} tries", practiceTries));
}

namespace {

// The qva:: in the calls is needed: without it, the member's own name would be found first, and
// hostName, for one, would call itself without end.
class RealTechGateway final : public TechGateway {
 public:
  Result<TechLogin> techLogin(const std::string& gateway, const std::string& password,
                              const std::string& code) override {
    return qva::techLogin(gateway, "", password, code);
  }
  Result<std::string> practiceName(const std::string& gateway, const std::string& ticket,
                                   const std::string& officeNo) override {
    return qva::practiceName(gateway, ticket, officeNo);
  }
  Result<void> doProvision(const ProvisioningPackage& package, const std::string& ticket, const std::string& officeNo,
                           const std::string& computerName, const std::string& computerType,
                           const std::string& cfgPath) override {
    return qva::doProvision(package, ticket, officeNo, computerName, computerType, cfgPath);
  }
  std::string hostName() override { return qva::hostName(); }
};

}  // namespace

TechGateway& realTechGateway() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static RealTechGateway gw;
  return gw;
}

}  // namespace qva::setup

/*
 * Runs the setup dialogue with a scripted console and a fake gateway, then checks the result, the
 * calls the gateway received and the text written. The Script's text answers the line prompts and
 * console.keys the password prompt, so a test that signs in has to set the keys as well. Typed
 * lines are not echoed into the captured output, which is why a prompt and the message after it
 * can stand on one line in the expected text.
 */
#include "setup/dialogue.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "setup/testconsole.h"

namespace qva::setup {
namespace {

using testing::Script;

// A gateway that answers from what the test puts in and records what it is asked. Answers are set
// before the dialogue runs, and the recorded calls are read afterwards.
class FakeTechGateway final : public TechGateway {
 public:
  struct Login {
    std::string gateway, password, code;
  };
  struct Provision {
    ProvisioningPackage package;
    std::string ticket, officeNo, name, type, cfgPath;
  };
  // Taken from the front, one for each techLogin call, so a sign-in with a second factor needs two
  // entries.
  std::deque<Result<TechLogin>> loginAnswers;
  std::map<std::string, Result<std::string>> practices;  // unknown numbers: "Unknown practice number."
  // Left alone, it counts as success; a test sets it only to make the registration fail.
  Result<void> provisionAnswer;
  std::vector<Login> logins;
  // Ticket and practice number joined as "tkt/999", so that one comparison checks both.
  std::vector<std::string> lookups;
  std::vector<Provision> provisions;

  Result<TechLogin> techLogin(const std::string& gateway, const std::string& password, const std::string& code) override {
    logins.push_back({gateway, password, code});
    // Calling front() on an empty deque is undefined, so a call more than the test planned gets an
    // error instead.
    if (loginAnswers.empty()) return fail("no more answers");
    auto a = std::move(loginAnswers.front());
    loginAnswers.pop_front();
    return a;
  }
  Result<std::string> practiceName(const std::string&, const std::string& ticket, const std::string& officeNo) override {
    // Recorded before the lookup, so unknown numbers show up in the list too.
    lookups.push_back(ticket + "/" + officeNo);
    auto it = practices.find(officeNo);
    if (it == practices.end()) return fail("Unknown practice number.");
    return it->second;
  }
  Result<void> doProvision(const ProvisioningPackage& package, const std::string& ticket, const std::string& officeNo,
                           const std::string& name, const std::string& type, const std::string& cfgPath) override {
    // Recorded whatever the answer is: an entry means that registration was attempted, not that it
    // succeeded.
    provisions.push_back({package, ticket, officeNo, name, type, cfgPath});
    return provisionAnswer;
  }
  // A fixed name keeps the expected prompts the same on whatever machine the tests run.
  std::string hostName() override { return "FRONT-DESK"; }
};

TechLogin signedIn(std::string ticket, std::string who) { return TechLogin{std::move(ticket), std::move(who), false}; }
// The ticket stays empty because the sign-in is not complete until a code has been sent.
TechLogin needsCode(std::string who) { return TechLogin{"", std::move(who), true}; }

TEST(SetupChoice, Answers) {
  // Near misses stand beside the accepted words: "one", "techn" and "ask permission" must all fall
  // back to the standard installation, while " TECH\t\r\n" is accepted once trimmed and
  // lower-cased.
  struct Case {
    std::string answer;
    SetupChoice want;
  } cases[] = {
      {"1", SetupChoice::standard},          {"", SetupChoice::standard},       {"x", SetupChoice::standard},
      {"4", SetupChoice::standard},          {"one", SetupChoice::standard},    {"2", SetupChoice::technician},
      {"t", SetupChoice::technician},        {"T", SetupChoice::technician},    {"tech", SetupChoice::technician},
      {"Technician", SetupChoice::technician}, {" TECH\t\r\n", SetupChoice::technician},
      {"techn", SetupChoice::standard},      {"3", SetupChoice::askPermission}, {"a", SetupChoice::askPermission},
      {"A", SetupChoice::askPermission},     {"ask", SetupChoice::askPermission},
      {"Permission", SetupChoice::askPermission}, {"ask permission", SetupChoice::standard},
  };
  for (const auto& c : cases) {
    // The quotation marks make an empty answer, or blanks around one, visible in a failure
    // message.
    SCOPED_TRACE("answer \"" + c.answer + "\"");
    EXPECT_EQ(setupChoice(c.answer), c.want);
  }
}

// The version is put in from the same macro that the dialogue uses, so a new version does not
// break the comparison. The text stops right after the question; the line break that follows an
// answer is not part of it.
const std::string menu = std::string(
                             "== Quelmar Connect - office host setup ==\n"
                             "   version: ") +
                         QVA_VERSION +
                         "\n"
                         "   gateway: gw.example:8443\n"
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
                         "\n"
                         "Choose 1, 2 or 3 [1]: ";

TEST(ChooseSetupPath, ShowsTheMenuAndTakesTheAnswer) {
  Script s("T\nrest\n");
  EXPECT_EQ(chooseSetupPath(s.io(), "gw.example:8443"), SetupChoice::technician);
  // The extra line break is the one chooseSetupPath writes once it has an answer.
  EXPECT_EQ(s.out, menu + "\n");
  // The menu takes one line only; what was typed ahead is left for the next prompt.
  EXPECT_EQ(askLine(s.io(), "").value(), "rest");
}

TEST(ChooseSetupPath, NoInputIsTheStandardInstallationAndTheCodePromptThenFails) {
  Script s("");
  EXPECT_EQ(chooseSetupPath(s.io(), "gw.example:8443"), SetupChoice::standard);
  // No line break follows here, because the failed read returns before it is written.
  EXPECT_EQ(s.out, menu);
  auto code = promptCode(s.io());
  ASSERT_FALSE(code);
  EXPECT_TRUE(code.error().is(errNoConsole()));
}

TEST(PromptCode, Answers) {
  const std::string prompt = "Enter the enrollment code (XXXX-XXXX): ";
  const std::string again = "  That doesn't look like a code (expected XXXX-XXXX). Try again.\n";
  // In the case with blanks around, "   abc1234   " is thirteen bytes as typed but seven after
  // trimming, so it is refused. In the closed-input case, "abc" draws a complaint and the second
  // prompt finds no input, which makes two prompts and one complaint.
  struct Case {
    std::string name;
    std::string typed;
    std::string want;  // empty: an error
    std::string error;
    int prompts;
    int complaints;
  } cases[] = {
      {"eight bytes in lower case, upper-cased", "abcd-efg\n", "ABCD-EFG", "", 1, 0},
      {"the prefix is kept and the form not checked", "  kvra-ab12-cd34 \n", "KVRA-AB12-CD34", "", 1, 0},
      {"eight blanks inside count", "a      b\n", "A      B", "", 1, 0},
      {"five bytes ask again", "abcde\nwxyz-1234\n", "WXYZ-1234", "", 2, 1},
      {"blanks around do not count", "   abc1234   \nabcd1234\n", "ABCD1234", "", 2, 1},
      {"five short answers end it", "a\nb\nc\nd\ne\nabcd-efgh\n", "", "no valid enrollment code entered", 5, 5},
      {"closed input ends it at once", "abc\n", "", "setup needs a console to type in (no input available)", 2, 1},
      {"a last line without a line end still counts", "abcd-efgh", "ABCD-EFGH", "", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s(c.typed);
    auto r = promptCode(s.io());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    std::string want;
    // Complaints follow the first prompts: with 2 prompts and 1 complaint the text is prompt,
    // complaint, prompt.
    for (int i = 0; i < c.prompts; ++i) want += prompt + (i < c.complaints ? again : "");
    EXPECT_EQ(s.out, want);
  }
}

TEST(SignInLoop, WithoutASecondFactor) {
  Script s("");
  s.console.keys = u"hunter2\r";
  FakeTechGateway gw;
  // One answer is enough; a second request would run into the empty queue and fail.
  gw.loginAnswers.push_back(signedIn("tkt-1", "Ana (Quelmar Tech)"));
  EXPECT_EQ(signInLoop(s.io(), gw, "gw.example").value(), "tkt-1");
  EXPECT_EQ(s.out, "  Password : *******\n  -> signed in as Ana (Quelmar Tech)\n\n");
  ASSERT_EQ(gw.logins.size(), 1u);
  EXPECT_EQ(gw.logins[0].gateway, "gw.example");
  EXPECT_EQ(gw.logins[0].password, "hunter2");
  // The first request always goes out without a code, since only the gateway's answer tells
  // whether one is needed.
  EXPECT_EQ(gw.logins[0].code, "");
}

TEST(SignInLoop, TheSecondFactorIsAskedAsALineWithTheSamePassword) {
  Script s(" 123456 \n");  // the code comes through the echoing line prompt, not the masked one
  s.console.keys = u"pw\r";
  FakeTechGateway gw;
  // The first answer asks for a code, and the second one, to the repeated request, brings the
  // ticket.
  gw.loginAnswers.push_back(needsCode("Ana"));
  gw.loginAnswers.push_back(signedIn("tkt-2", "Ana Lee"));
  EXPECT_EQ(signInLoop(s.io(), gw, "gw.example").value(), "tkt-2");
  // The typed code and its Enter are not in the output, so the sign-in message follows the code
  // prompt directly.
  EXPECT_EQ(s.out, "  Password : **\n  -> Ana\n  Code (2FA) :   -> signed in as Ana Lee\n\n");
  ASSERT_EQ(gw.logins.size(), 2u);
  EXPECT_EQ(gw.logins[1].password, "pw");
  // The blanks typed around the code were trimmed by the line prompt.
  EXPECT_EQ(gw.logins[1].code, "123456");
}

TEST(SignInLoop, FailuresUseUpAttempts) {
  // Here calls counts requests to the gateway, not attempts. The wrong second factor makes four
  // requests in two attempts: password, password with 000000, then password, password with 111111.
  // Empty passwords make none, yet three of them end the loop.
  struct Case {
    std::string name;
    std::u16string keys;
    std::string typed;
    std::vector<Result<TechLogin>> answers;
    std::string want;  // empty: an error
    std::string error;
    std::string out;
    std::size_t calls;
  } cases[] = {
      {"three empty passwords, no request", u"\r\r\r", "", {}, "", "sign-in failed 3 times",
       "  Password : \n  Password : \n  Password : \n", 0},
      {"a refusal is shown and the next try works", u"bad\rgood\r", "",
       {fail("Wrong password."), signedIn("t", "Ana")}, "t", "",
       "  Password : ***\n  Wrong password.\n  Password : ****\n  -> signed in as Ana\n\n", 2},
      {"a wrong second factor uses up the attempt", u"pw\rpw\r", "000000\n111111\n",
       {needsCode("Ana"), fail("Wrong code."), needsCode("Ana"), signedIn("t", "Ana")}, "t", "",
       "  Password : **\n  -> Ana\n  Code (2FA) :   Wrong code.\n"
       "  Password : **\n  -> Ana\n  Code (2FA) :   -> signed in as Ana\n\n",
       4},
      {"a second request for a code is not special: an empty ticket", u"pw\r", "1\n",
       {needsCode("Ana"), needsCode("Ana")}, "", "", "  Password : **\n  -> Ana\n  Code (2FA) :   -> signed in as Ana\n\n", 2},
      {"Esc ends it at once", u"p\x1b", "", {}, "", "cancelled", "  Password : *\n", 0},
      {"no input for the code ends it at once", u"pw\r", "", {needsCode("Ana")}, "",
       "setup needs a console to type in (no input available)", "  Password : **\n  -> Ana\n  Code (2FA) : ", 1},
      {"three refusals", u"a\rb\rc\r", "", {fail("No."), fail("No."), fail("No.")}, "", "sign-in failed 3 times",
       "  Password : *\n  No.\n  Password : *\n  No.\n  Password : *\n  No.\n", 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s(c.typed);
    s.console.keys = c.keys;
    FakeTechGateway gw;
    for (auto& a : c.answers) gw.loginAnswers.push_back(a);
    auto r = signInLoop(s.io(), gw, "gw.example");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(s.out, c.out);
    EXPECT_EQ(gw.logins.size(), c.calls);
    // The number of password prompts differs from case to case, so the two counts are compared
    // with each other: however an attempt ends, Esc included, each change to masked mode has to be
    // undone.
    EXPECT_EQ(s.console.entered, s.console.restored);
  }
}

TEST(SignInLoop, ThePasswordIsNeverShown) {
  Script s("");
  // The same password is refused three times, so the search below covers the masked prompts and
  // the refusals of a whole failed sign-in.
  s.console.keys = u"Sekr1t-Pass\rSekr1t-Pass\rSekr1t-Pass\r";
  FakeTechGateway gw;
  for (int i = 0; i < 3; ++i) gw.loginAnswers.push_back(fail("Wrong password."));
  EXPECT_FALSE(signInLoop(s.io(), gw, "gw.example"));
  // Looking for the beginning alone also catches a password that is shown only in part.
  EXPECT_EQ(s.out.find("Sekr1t"), std::string::npos);
}

TEST(TechInteractive, RegistersAfterAnUnknownNumberAndAnEmptyOne) {
  // In order, the lines are an empty practice number, the unknown 999, the known 4711, Enter for
  // the suggested computer name, s for a server, and Enter to confirm.
  Script s("\n999\n4711\n\ns\n\n");
  s.console.keys = u"pw\r";
  FakeTechGateway gw;
  gw.loginAnswers.push_back(signedIn("tkt", "Ana"));
  gw.practices.emplace("4711", Result<std::string>("Smile Dental (Austin, TX)"));
  ASSERT_TRUE(techInteractive(s.io(), gw, "gw.example:8443", "/cfg/config.json"));
  // The first practice prompt is followed directly by the second, because an empty answer is
  // passed over without a message.
  EXPECT_EQ(s.out,
            "Technician Mode - gw.example:8443\n\n"
            "  Password : **\n"
            "  -> signed in as Ana\n\n"
            "  Practice #       : "
            "  Practice #       : "
            "  Unknown practice number.\n"
            "  Practice #       : "
            "  -> Smile Dental (Austin, TX)\n"
            "  Add computer name [FRONT-DESK]: "
            "  Type - (S)erver or (W)orkstation [W]: "
            "\n  Register \"FRONT-DESK\" as a server in Smile Dental (Austin, TX)\n"
            "  Register? (Y/n): "
            "\n  Registering \"FRONT-DESK\" in Smile Dental (Austin, TX) ...\n");
  // The empty answer never reached the gateway, and both real lookups carried the ticket from the
  // sign-in.
  EXPECT_EQ(gw.lookups, (std::vector<std::string>{"tkt/999", "tkt/4711"}));
  ASSERT_EQ(gw.provisions.size(), 1u);
  const auto& p = gw.provisions[0];
  EXPECT_EQ(p.package.Gateway, "gw.example:8443");
  EXPECT_EQ(p.package.Mode, "tech");
  EXPECT_EQ(p.ticket, "tkt");
  EXPECT_EQ(p.officeNo, "4711");
  // Enter at the name prompt registers the host name that was offered in brackets.
  EXPECT_EQ(p.name, "FRONT-DESK");
  EXPECT_EQ(p.type, "server");
  EXPECT_EQ(p.cfgPath, "/cfg/config.json");
}

TEST(TechInteractive, AnswersToNameTypeAndConfirmation) {
  // The typed lines answer the name, the type and the confirmation in that order. "SERVER" counts
  // by its first letter, and "whatever" confirms because only an n declines. In the last case the
  // single line end accepts the name, and the read for the type then finds nothing.
  struct Case {
    std::string name;
    std::string typed;  // after the practice number
    std::string error;  // empty: registered
    std::string computer, type;
  } cases[] = {
      {"a name of its own, workstation by default", "Reception \"2\"\n\n\n", "", "Reception \"2\"", "workstation"},
      {"S in upper case is a server", "\nSERVER\nyes\n", "", "FRONT-DESK", "server"},
      {"anything but s is a workstation", "\nw\nY\n", "", "FRONT-DESK", "workstation"},
      {"x is a workstation", "\nx\nwhatever\n", "", "FRONT-DESK", "workstation"},
      {"n cancels", "\n\nn\n", "cancelled", "", ""},
      {"No cancels", "\n\nNo\n", "cancelled", "", ""},
      {"input gone at the type", "\n", "setup needs a console to type in (no input available)", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The known practice number is put in front, so that each case starts at the computer name.
    Script s("12\n" + c.typed);
    s.console.keys = u"pw\r";
    FakeTechGateway gw;
    gw.loginAnswers.push_back(signedIn("tkt", "Ana"));
    gw.practices.emplace("12", Result<std::string>("Practice 12"));
    auto r = techInteractive(s.io(), gw, "gw.example", "c.json");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(gw.provisions.size(), 1u);
      EXPECT_EQ(gw.provisions[0].name, c.computer);
      EXPECT_EQ(gw.provisions[0].type, c.type);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // Cancelling or losing the input must stop the dialogue before anything is registered.
      EXPECT_TRUE(gw.provisions.empty());
    }
  }
}

TEST(TechInteractive, FivePracticeTriesThenItGivesUp) {
  // The first five lines use up the five tries, the empty one among them. The valid 12 comes
  // sixth, so it would succeed only if the loop went round once too often.
  Script s("1\n\n3\n4\n5\n12\n");
  s.console.keys = u"pw\r";
  FakeTechGateway gw;
  gw.loginAnswers.push_back(signedIn("tkt", "Ana"));
  gw.practices.emplace("12", Result<std::string>("Practice 12"));
  auto r = techInteractive(s.io(), gw, "gw.example", "c.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no valid practice number after 5 tries");
  EXPECT_EQ(gw.lookups.size(), 4u);  // the empty answer asked nothing
  // The 12 is still there to read, which shows that no sixth answer was taken.
  EXPECT_EQ(askLine(s.io(), "").value(), "12");
}

TEST(TechInteractive, ARegistrationFailureIsWrappedAndSignInErrorsComeUnchanged) {
  // After the practice number, three empty lines accept the name, the workstation type and the
  // registration, so the dialogue gets as far as doProvision.
  Script s("12\n\n\n\n");
  s.console.keys = u"pw\r";
  FakeTechGateway gw;
  gw.loginAnswers.push_back(signedIn("tkt", "Ana"));
  gw.practices.emplace("12", Result<std::string>("Practice 12"));
  // The gateway's own words must survive behind the prefix that the dialogue adds.
  gw.provisionAnswer = fail("This computer is already registered elsewhere.");
  auto r = techInteractive(s.io(), gw, "gw.example", "c.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "registration failed: This computer is already registered elsewhere.");

  Script cancelled("");
  cancelled.console.keys = u"\x1b";
  // The gateway is used again although its one login answer is gone: Esc ends the password prompt
  // before any request is made.
  auto c = techInteractive(cancelled.io(), gw, "gw.example", "c.json");
  ASSERT_FALSE(c);
  // The error is still recognised as errCancelled, so a caller can tell a cancelled sign-in from a
  // failed one.
  EXPECT_TRUE(c.error().is(errCancelled()));
  // The heading comes before the password prompt, and the last line break is written by the secret
  // prompt as it ends.
  EXPECT_EQ(cancelled.out, "Technician Mode - gw.example\n\n  Password : \n");
}

}  // namespace
}  // namespace qva::setup

/*
 * Exercises loading and writing of config.json against real files in a temporary folder, so
 * parsing, token decryption and file replacement run together rather than against mocks. The
 * loading tests put literal JSON on disk and check either the fields or the error that comes back.
 * The writing tests compare the exact bytes left behind, since key order, indentation and the
 * missing final line feed are part of what is promised. A shared table of writers is run through
 * injected failures and through permission checks, so a writer added there gets both.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/fs.h"
#include "config/dpapi.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

// GoogleTest builds a new fixture for every test, so each one starts with its own folder and no
// config.json.
class ConfigTest : public ::testing::Test {
 protected:
  // Outside Windows the variable is pointed into the temporary folder before any token is
  // protected, which keeps the test's machine key apart from a developer's own.
  void SetUp() override {
#ifndef _WIN32
    ::setenv("QUELMAR_DEV_DIR", dir.file("stand-ins").c_str(), 1);
#endif
  }
  testing::TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  std::string path = dir.file("config.json");

  // Puts the text on disk and loads it through the real reader. The write is checked with EXPECT
  // because the ASSERT macros return without a value and cannot be used in a function that returns
  // a Result.
  Result<Config> load(std::string_view text) {
    EXPECT_TRUE(fs::writeFile(path, text));
    return loadConfig(path);
  }
};

TEST_F(ConfigTest, LoadsTheRecordWithThePlainTokenFirst) {
  // Decoding this tokenEnc would fail the load, so success shows that a non-empty plain token
  // skips decryption. The unknown "extra" key must be tolerated as well.
  auto cfg = load(R"({"gateway":"gw.example:8443","serverPort":0,"practiceId":"p-1","token":"tok",)"
                  R"("tokenEnc":"%%% not base64 %%%","heartbeatUrl":"https://hb.example/x","extra":{"k":[1,2]}})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Gateway, "gw.example:8443");
  EXPECT_EQ(cfg->PracticeID, "p-1");
  EXPECT_EQ(cfg->Token, "tok");  // tokenEnc is not even looked at
  EXPECT_EQ(cfg->HeartbeatURL, "https://hb.example/x");
  EXPECT_FALSE(cfg->AskPermission);
}

TEST_F(ConfigTest, KeysMatchWithoutRegardToCaseAndAskPermissionReads) {
  auto cfg = load(R"({"Gateway":"g","PRACTICEID":"p","Token":"t","askpermission":true})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Gateway, "g");
  EXPECT_EQ(cfg->PracticeID, "p");
  EXPECT_TRUE(cfg->AskPermission);
  auto off = load(R"({"gateway":"g","practiceId":"p","token":"t","askPermission":false})");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->AskPermission);
}

TEST_F(ConfigTest, DecryptsTheProtectedToken) {
  auto enc = dpapiEncrypt("secret-token");
  ASSERT_TRUE(enc) << enc.error().message();
  // The token is empty here because loadConfig decrypts tokenEnc only in that case.
  auto cfg = load(R"({"gateway":"g","practiceId":"p","token":"","tokenEnc":")" + *enc + R"("})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Token, "secret-token");
}

TEST_F(ConfigTest, BadFilesFailWithTheNamedError) {
  struct Case {
    std::string name, text, error;  // error: the message, or its beginning when it ends in '*'
  } cases[] = {
      {"no token at all", R"({"gateway":"g","practiceId":"p","token":"","tokenEnc":""})", "config missing gateway/practiceId/token"},
      {"no gateway", R"({"practiceId":"p","token":"t"})", "config missing gateway/practiceId/token"},
      {"empty object", "{}", "config missing gateway/practiceId/token"},
      {"tokenEnc not Base64", R"({"gateway":"g","practiceId":"p","tokenEnc":"ab!d"})", "decrypt token: illegal base64 data at input byte 2"},
      {"tokenEnc protected elsewhere", R"({"gateway":"g","practiceId":"p","tokenEnc":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMw=="})",
       "decrypt token: CryptUnprotectData failed: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = load(c.text);
    ASSERT_FALSE(cfg);
    // The star is cut off and the rest compared as a beginning, which leaves the wording of the
    // underlying cause free to differ between platforms.
    if (c.error.ends_with('*')) EXPECT_TRUE(cfg.error().message().starts_with(c.error.substr(0, c.error.size() - 1))) << cfg.error().message();
    else EXPECT_EQ(cfg.error().message(), c.error);
  }
}

TEST_F(ConfigTest, UnreadableTextIsAParserErrorAndNeverACrash) {
  // The last entry passes its length of 16 explicitly; without it the string would end at the
  // embedded NUL and lose the closing brace.
  const std::string cases[] = {
      "",
      "{",
      R"({"gateway":"g","practiceId":"p","token":"t")",   // truncated
      R"({"gateway":"g","practiceId":"p","token":"t"} x)",
      R"({"gateway":1,"practiceId":"p","token":"t"})",    // wrong type
      R"({"gateway":"g","practiceId":"p","token":"t","serverPort":"443"})",
      R"({"gateway":"g","practiceId":"p","token":"t","serverPort":1.5})",
      R"({"gateway":"g","practiceId":"p","token":"t","askPermission":"yes"})",
      "{\"gateway\":\"g\xff\",\"practiceId\":\"p\",\"token\":\"t\"}",  // not UTF-8
      R"(["gateway","g"])",
      std::string("{\"gateway\":\"g\"\0}", 16),
  };
  for (const auto& text : cases) {
    auto cfg = load(text);
    ASSERT_FALSE(cfg) << text;
    EXPECT_FALSE(cfg.error().message().empty());
    // The missing-field message would mean that the text had been accepted and only the later
    // check of required fields stopped it. The failure has to come from decoding.
    EXPECT_NE(cfg.error().message(), "config missing gateway/practiceId/token") << text;
  }
}

TEST_F(ConfigTest, AMissingFileIsToldApart) {
  auto cfg = loadConfig(dir.file("absent.json"));
  ASSERT_FALSE(cfg);
  // Holds only while loadConfig hands the read error on as it got it.
  EXPECT_TRUE(cfg.error().is(errNotExist()));
}

TEST_F(ConfigTest, EnrollmentWritesTheRecordInKeyOrderWithoutTrailingLineFeed) {
  // Key order follows Config::fields, not the order of Enrollment. The false askPermission is
  // omitted, while the zero port and the empty strings are still written.
  ASSERT_TRUE(writeEnrolledConfig(path, Enrollment{"gw.example", "p-7", "AQID", ""}));
  EXPECT_EQ(fs::readFile(path).value_or(""),
            "{\n"
            "  \"gateway\": \"gw.example\",\n"
            "  \"serverPort\": 0,\n"
            "  \"practiceId\": \"p-7\",\n"
            "  \"token\": \"\",\n"
            "  \"tokenEnc\": \"AQID\",\n"
            "  \"heartbeatUrl\": \"\"\n"
            "}");
}

TEST_F(ConfigTest, SetAskPermissionKeepsEveryOtherKeyAndSortsThem) {
  ASSERT_TRUE(fs::writeFile(path, R"({"zeta":{"b":1,"a":[true,null]},"gateway":"g","serverPort":0,"Big":12345678901234,)"
                                  R"("ratio":0.25,"practiceId":"p","token":"","tokenEnc":"AQID","heartbeatUrl":""})"));
  // Sorting is by byte value, so "Big" comes before "askPermission" because capitals precede small
  // letters. Nested objects are sorted too, but the array keeps its order. The large integer and
  // the fraction show that numbers pass through unchanged.
  ASSERT_TRUE(setAskPermission(path, true));
  EXPECT_EQ(fs::readFile(path).value_or(""),
            "{\n"
            "  \"Big\": 12345678901234,\n"
            "  \"askPermission\": true,\n"
            "  \"gateway\": \"g\",\n"
            "  \"heartbeatUrl\": \"\",\n"
            "  \"practiceId\": \"p\",\n"
            "  \"ratio\": 0.25,\n"
            "  \"serverPort\": 0,\n"
            "  \"token\": \"\",\n"
            "  \"tokenEnc\": \"AQID\",\n"
            "  \"zeta\": {\n"
            "    \"a\": [\n"
            "      true,\n"
            "      null\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  }\n"
            "}");
  // Turning the setting off removes the key instead of storing false.
  ASSERT_TRUE(setAskPermission(path, false));
  std::string off = fs::readFile(path).value_or("");
  EXPECT_EQ(off.find("askPermission"), std::string::npos);
  EXPECT_TRUE(off.starts_with("{\n  \"Big\": 12345678901234,\n  \"gateway\": \"g\",\n"));
}

TEST_F(ConfigTest, SetAskPermissionAfterEnrollmentGivesTheDocumentedOrder) {
  ASSERT_TRUE(writeEnrolledConfig(path, Enrollment{"g", "p", "AQID", "https://h"}));
  ASSERT_TRUE(setAskPermission(path, true));
  auto cfg = fs::readFile(path).value_or("");
  std::vector<std::string> keys = {"askPermission", "gateway", "heartbeatUrl", "practiceId", "serverPort", "token", "tokenEnc"};
  size_t at = 0;
  for (const auto& k : keys) {
    // Each search starts where the previous key was found, so a key that comes too early is missed
    // and fails the test. The quotes in the pattern keep "token" from matching "tokenEnc".
    size_t found = cfg.find("\"" + k + "\"", at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
  EXPECT_FALSE(cfg.ends_with("\n"));
}

TEST_F(ConfigTest, SetAskPermissionLeavesABadFileAsItWas) {
  // The first three are valid JSON but not objects. The null case matters most: nlohmann turns a
  // null into an object when a key is assigned, so without the object check the file would be
  // silently replaced by a new one.
  struct Case {
    std::string text;
  } cases[] = {{"[1,2]"}, {"null"}, {"\"text\""}, {"{\"a\":"}, {"not json"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::writeFile(path, c.text));
    auto r = setAskPermission(path, true);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with("read " + path + ": ")) << r.error().message();
    EXPECT_EQ(fs::readFile(path).value_or(""), c.text);
  }
  auto missing = setAskPermission(dir.file("absent.json"), true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errNotExist()));
  // Changing the setting must not create a file that would hold nothing but askPermission.
  EXPECT_FALSE(fs::exists(dir.file("absent.json")));
}

// Each writer of the file, as a function of the path and a fault seam.
struct ConfigWriter {
  const char* name;
  std::function<Result<void>(const std::string&, const ConfigWriteFault&)> write;
};

// reprotectConfig is not in the table: it takes no fault seam, and it keeps the bytes, which would
// fail the check that an unhindered writer changes the file.
const ConfigWriter configWriters[] = {
    {"enrollment", [](const std::string& p, const ConfigWriteFault& f) { return writeEnrolledConfig(p, Enrollment{"gw.new", "p-9", "BAUG", ""}, f); }},
    {"ask permission on", [](const std::string& p, const ConfigWriteFault& f) { return setAskPermission(p, true, f); }},
    {"ask permission off", [](const std::string& p, const ConfigWriteFault& f) { return setAskPermission(p, false, f); }},
};

TEST_F(ConfigTest, AWriteKilledAtAnyStepLeavesTheEarlierFileWhole) {
  const std::string earlier = R"({"gateway":"gw.old","practiceId":"p-1","token":"","tokenEnc":"AQID","askPermission":true})";
  for (const auto& writer : configWriters) {
    for (fs::ReplaceStep at : {fs::ReplaceStep::created, fs::ReplaceStep::halfWritten, fs::ReplaceStep::written, fs::ReplaceStep::flushed}) {
      SCOPED_TRACE(fmt::format("{} at step {}", writer.name, static_cast<int>(at)));
      ASSERT_TRUE(fs::writeFile(path, earlier));
      // Fails at the chosen step only, and lets the steps before it go through.
      auto r = writer.write(path, [at](fs::ReplaceStep step) -> Result<void> {
        if (step == at) return fail("power lost");
        return {};
      });
      ASSERT_FALSE(r);
      EXPECT_EQ(fs::readFile(path).value_or(""), earlier);
      std::vector<std::string> beside;  // config.json and anything named after it
      // The path goes through u8string so that it is read as UTF-8 and not in the platform's
      // narrow encoding.
      for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(std::u8string(dir.path().begin(), dir.path().end())))) {
        auto name = entry.path().filename().u8string();
        if (std::string(name.begin(), name.end()).starts_with("config.json")) beside.emplace_back(name.begin(), name.end());
      }
      EXPECT_EQ(beside, std::vector<std::string>{"config.json"}) << "no temporary file left";
    }
    // Unhindered, the same writer changes the file.
    ASSERT_TRUE(writer.write(path, {}));
    // The fallback is the earlier text, so an unreadable file counts as unchanged and fails. Even
    // "ask permission on", already set in that text, changes the bytes, because the compact JSON
    // comes out indented and sorted.
    EXPECT_NE(fs::readFile(path).value_or(earlier), earlier) << writer.name;
  }
}

TEST_F(ConfigTest, TwoWritersAtOnceLeaveOneOfTheirFilesWhole) {
  const Enrollment first{"gw.first", "p-1", "AQID", "https://first/hb"};
  const Enrollment second{"gw.second", "p-2", "BAUG", ""};
  std::string firstText, secondText;
  // Each writer first runs alone to record its complete output, which the racing rounds are
  // compared with.
  ASSERT_TRUE(writeEnrolledConfig(path, first));
  firstText = fs::readFile(path).value_or("");
  ASSERT_TRUE(writeEnrolledConfig(path, second));
  secondText = fs::readFile(path).value_or("");
  for (int round = 0; round < 20; ++round) {
    // Both threads spin on this flag, so their writes start as close together as possible. How
    // they interleave is still chance, hence the repeated rounds.
    std::atomic<bool> go{false};
    std::jthread a([&] {
      while (!go) std::this_thread::yield();
      EXPECT_TRUE(writeEnrolledConfig(path, first));
    });
    std::jthread b([&] {
      while (!go) std::this_thread::yield();
      EXPECT_TRUE(writeEnrolledConfig(path, second));
    });
    go = true;
    // Both writers must be done before the file is read, or the result could still change.
    a.join();
    b.join();
    const std::string got = fs::readFile(path).value_or("");
    ASSERT_TRUE(got == firstText || got == secondText) << got;
  }
}

TEST_F(ConfigTest, ReprotectWritesTheSameBytesAgainAndNeedsAFile) {
  // The double blank, the unknown key and the final line feed would not survive parsing and
  // writing out again, so equal bytes prove a plain copy.
  const std::string text = "{\"gateway\":\"g\",  \"practiceId\":\"p\",\"unknown\":[1,2],\"token\":\"\"}\n";
  ASSERT_TRUE(fs::writeFile(path, text));
#ifndef _WIN32
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);  // what an older build's file may have
#endif
  ASSERT_TRUE(reprotectConfig(path));
  EXPECT_EQ(fs::readFile(path).value_or(""), text);
#ifndef _WIN32
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits, so 0600 must
  // match exactly.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
  auto missing = reprotectConfig(dir.file("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errNotExist())) << missing.error().message();
  EXPECT_FALSE(fs::exists(dir.file("none.json")));
}

#ifndef _WIN32
TEST_F(ConfigTest, EveryWriterLeavesTheFileOwnerOnly) {
  for (const auto& writer : configWriters) {
    SCOPED_TRACE(writer.name);
    ASSERT_TRUE(fs::writeFile(path, R"({"gateway":"g","practiceId":"p","token":""})"));
    // Opened up on purpose, so that the owner-only mode seen afterwards can only come from the
    // writer and not from the umask.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(writer.write(path, {}));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}
#endif

}  // namespace
}  // namespace qva

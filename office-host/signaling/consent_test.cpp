/*
 * Pins down the wording of the consent question and the rules of the short-lived grant that spares
 * a returning viewer a second question; no question is put on screen. The time rules are checked
 * against a fixed now, so the real clock plays no part. The file cases go through readGrant and
 * writeGrant in a temporary folder, comparing both the values read back and the text on disk. One
 * case changes the process-wide TZ and has to put it back for the tests that run after it.
 */
#include "signaling/consent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>

#include "base/fs.h"
#include "base/timefmt.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// A bad literal is reported without ending the test, because gtest's ASSERT macros need a function
// returning void; the epoch then stands in for the time.
system_clock::time_point at(const char* rfc3339) {
  auto t = parseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : system_clock::time_point{};
}

TEST(ConsentText, PromptAndName) {
  EXPECT_EQ(consentPrompt(""),
            "A Quelmar Tech is asking to connect to this computer.\n\n"
            "Click OK to let them see and use it, or Cancel to refuse.\n\n"
            "If nobody answers within 60 seconds, the request is refused.");
  EXPECT_EQ(consentPrompt("Ann Lee"),
            "Quelmar Tech Ann Lee is asking to connect to this computer.\n\n"
            "Click OK to let them see and use it, or Cancel to refuse.\n\n"
            "If nobody answers within 60 seconds, the request is refused.");
  // Lower case, unlike the prompt's "A Quelmar Tech", because the log puts the name in
  // mid-sentence.
  EXPECT_EQ(nameOr(""), "a Quelmar Tech");
  EXPECT_EQ(nameOr("Ann Lee"), "Ann Lee");
}

TEST(ConsentGrantCovers, ViewerAndTime) {
  const auto now = at("2026-12-15T10:00:00Z");
  // The end is exclusive: at 10:00:00 a grant until 10:00:01 covers, one until 10:00:00 does not.
  // An empty viewer is refused even when the grant's viewer is empty too, or viewers without an
  // identity would all match each other.
  const struct {
    const char* name;
    ConsentGrant grant;
    const char* viewer;
    bool covers;
  } cases[] = {
      {"same viewer, ends later", {"v1", now + 1s}, "v1", true},
      {"same viewer, ends now", {"v1", now}, "v1", false},
      {"same viewer, ended", {"v1", now - 1ns}, "v1", false},
      {"another viewer", {"v1", now + 60s}, "v2", false},
      {"empty viewer never covered", {"", now + 60s}, "", false},
      {"empty grant", {}, "v1", false},
      {"far future: still now, bounded", {"v1", now + 24h}, "v1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.grant.covers(c.viewer, now), c.covers);
  }
}

TEST(ConsentGrantCovers, AnEndBeyondTheGraceIsTrustedOnlyThatFar) {
  const auto now = at("2026-12-15T10:00:00Z");
  const ConsentGrant distant{"v1", now + 24h};
  EXPECT_TRUE(distant.beyondGrace(now));
  // A day ahead is cut to 120 s: 10:02:00 instead of 10:00:00 the next day.
  EXPECT_EQ(distant.trustedUntil(now), now + consentGrace);
  const ConsentGrant exact{"v1", now + consentGrace};
  // Exactly at the bound is not beyond it, so a grant just written with the full grace is not
  // rewritten when read at the same instant.
  EXPECT_FALSE(exact.beyondGrace(now));
  EXPECT_EQ(exact.trustedUntil(now), now + consentGrace);
  const ConsentGrant soon{"v1", now + 30s};
  EXPECT_FALSE(soon.beyondGrace(now));
  // A nearer end comes back unchanged; the bound shortens a grant but does not extend it.
  EXPECT_EQ(soon.trustedUntil(now), now + 30s);
}

TEST(ConsentGrantFile, ReadsWhatItCanAndNothingElse) {
  testing::TempDir dir;
  const std::string path = dir.file("consent-grant");
  // The half second makes a reader that drops fractions fail.
  const auto until = at("2026-12-15T10:02:00.5Z");
  // The two keys are read independently: a bad until keeps the viewer and a bad viewer keeps the
  // until. Text that does not parse, or parses to something other than an object, loses both. An
  // expected until of {} is the epoch, meaning none was read.
  const struct {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string viewer;
    system_clock::time_point until;
  } cases[] = {
      {"missing", std::nullopt, "", {}},
      {"empty", "", "", {}},
      {"not JSON", "viewer=v1 until=tomorrow", "", {}},
      {"cut short", R"({"viewer":"v1","until":"2026-12-15T10:02:00.5Z")", "", {}},
      {"an array", R"(["v1","2026-12-15T10:02:00.5Z"])", "", {}},
      {"whole", R"({"viewer":"v1","until":"2026-12-15T10:02:00.5Z"})", "v1", until},
      {"another zone", R"({"viewer":"v1","until":"2026-12-15T12:02:00.5+02:00"})", "v1", until},
      {"keys in any case, unknown ones ignored", R"({"Viewer":"v1","UNTIL":"2026-12-15T10:02:00.5Z","x":1})", "v1",
       until},
      {"until not a time", R"({"viewer":"v1","until":"soon"})", "v1", {}},
      {"until a number", R"({"viewer":"v1","until":1765792920})", "v1", {}},
      {"viewer not a string", R"({"viewer":7,"until":"2026-12-15T10:02:00.5Z"})", "", until},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::removeFile(path);
    // Without content the path stays empty after the removal above, which is the missing-file
    // case.
    if (c.content) {
      ASSERT_TRUE(fs::writeFile(path, *c.content));
    }
    const ConsentGrant grant = readGrant(path);
    EXPECT_EQ(grant.viewer, c.viewer);
    EXPECT_EQ(grant.until, c.until);
  }
}

TEST(ConsentGrantFile, WritesOneCompactObjectWholeAndReadsItBack) {
  testing::TempDir dir;
  const std::string path = fs::join(dir.file("state"), "consent-grant");  // the folder is made
  const auto until = at("2026-12-15T10:02:00.123456789Z");
  // The quote in the identity shows that it is escaped in the file and restored on reading.
  ASSERT_TRUE(writeGrant(path, "v\"1", until));
  auto text = fs::readFile(path);
  ASSERT_TRUE(text);
  // The offset is left open because it depends on the machine's zone; the nine fraction digits
  // must match exactly.
  static const std::regex shape(
      R"re(\{"viewer":"v\\"1","until":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123456789(Z|[+-]\d\d:\d\d)"\})re");
  EXPECT_TRUE(std::regex_match(*text, shape)) << *text;
  const ConsentGrant back = readGrant(path);
  EXPECT_EQ(back.viewer, "v\"1");
  EXPECT_EQ(back.until, until);

  // Every write replaces the whole file, whoever it named.
  ASSERT_TRUE(writeGrant(path, "v2", until + 30s));
  EXPECT_EQ(readGrant(path).viewer, "v2");
  EXPECT_EQ(readGrant(path).until, until + 30s);

  // No path or no viewer: nothing happens.
  EXPECT_TRUE(writeGrant(path, "", until));
  // Both skipped writes report success, so a caller cannot tell them from a real one; the read
  // below shows that v2's grant is still there.
  EXPECT_TRUE(writeGrant("", "v3", until));
  EXPECT_EQ(readGrant(path).viewer, "v2");
}

#ifndef _WIN32
// The local zone's offset, and "Z" for a zone at UTC; TZ is put back afterwards.
TEST(ConsentGrantFile, WritesLocalTimeWithTheZoneOffset) {
  std::optional<std::string> saved;
  if (const char* old = std::getenv("TZ")) saved = old;
  testing::TempDir dir;
  const std::string path = dir.file("consent-grant");
  // POSIX zone strings count hours west of UTC, so the signs are reversed: CET-1 is one hour east
  // and gives 11:02+01:00, while 2:30 is west and gives 07:32-02:30. The date is in December, so
  // the summer time rule does not apply.
  const struct {
    const char* zone;
    const char* want;
  } cases[] = {
      {"UTC0", R"({"viewer":"v1","until":"2026-12-15T10:02:00.5Z"})"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", R"({"viewer":"v1","until":"2026-12-15T11:02:00.5+01:00"})"},
      {"<-0230>2:30", R"({"viewer":"v1","until":"2026-12-15T07:32:00.5-02:30"})"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    ASSERT_TRUE(writeGrant(path, "v1", at("2026-12-15T10:02:00.5Z")));
    // Compared as exact text, which also shows that trailing zeros of the fraction are dropped:
    // .5, not .500000000.
    EXPECT_EQ(fs::readFile(path).value_or("?"), c.want) << c.zone;
  }
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  ASSERT_TRUE(writeGrant(path, "v1", at("2026-12-15T10:02:00Z")));
  EXPECT_EQ(fs::readFile(path).value_or("?"), R"({"viewer":"v1","until":"2026-12-15T10:02:00Z"})") << "no dot without nanoseconds";
  if (saved)
    ::setenv("TZ", saved->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}
#endif

}  // namespace
}  // namespace qva

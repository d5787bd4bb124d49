#include "base/timefmt.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <time.h>
#endif

namespace qva {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point at(std::int64_t secs, std::int64_t nanos = 0) {
  const auto since = std::chrono::duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos));
  return system_clock::time_point(since);
}

std::string show(const CivilTime& c) {
  return formatRFC3339Nano(c) + " (offset " + std::to_string(c.offsetSeconds) + ")";
}

TEST(TimeToUTC, KnownInstants) {
  const struct {
    system_clock::time_point in;
    CivilTime want;
  } cases[] = {
      {at(0), {1970, 1, 1, 0, 0, 0, 0, 0}},
      {at(-1, 999'999'999), {1969, 12, 31, 23, 59, 59, 999'999'999, 0}},
      {at(0, -1), {1969, 12, 31, 23, 59, 59, 999'999'999, 0}},
      {at(951'782'400), {2000, 2, 29, 0, 0, 0, 0, 0}},
      {at(951'868'799), {2000, 2, 29, 23, 59, 59, 0, 0}},
      {at(1'000'000'000), {2001, 9, 9, 1, 46, 40, 0, 0}},
      {at(1'792'689'541, 500'000'000), {2026, 10, 22, 17, 19, 1, 500'000'000, 0}},
      {at(4'107'542'400), {2100, 3, 1, 0, 0, 0, 0, 0}},  // 2100 is not a leap year
      {system_clock::time_point::min(), {1677, 9, 21, 0, 12, 43, 145'224'192, 0}},
      {system_clock::time_point::max(), {2262, 4, 11, 23, 47, 16, 854'775'807, 0}},
  };
  for (const auto& c : cases) {
    const CivilTime got = toUTC(c.in);
    EXPECT_EQ(got, c.want) << show(got) << " want " << show(c.want);
  }
}

TEST(TimeFormat, RFC3339AndLogForms) {
  const struct {
    CivilTime in;
    const char* seconds;
    const char* nano;
    const char* log;
  } cases[] = {
      {{2026, 10, 22, 17, 19, 1, 0, 7200}, "2026-10-22T17:19:01+02:00", "2026-10-22T17:19:01+02:00",
       "2026/10/22 17:19:01"},
      {{2026, 10, 22, 17, 19, 1, 500'000'000, 0}, "2026-10-22T17:19:01Z", "2026-10-22T17:19:01.5Z",
       "2026/10/22 17:19:01"},
      {{2026, 1, 2, 3, 4, 5, 123'456'789, -(5 * 3600 + 30 * 60)}, "2026-01-02T03:04:05-05:30",
       "2026-01-02T03:04:05.123456789-05:30", "2026/01/02 03:04:05"},
      {{2026, 1, 2, 3, 4, 5, 1, 14 * 3600}, "2026-01-02T03:04:05+14:00", "2026-01-02T03:04:05.000000001+14:00",
       "2026/01/02 03:04:05"},
      {{2026, 1, 2, 3, 4, 5, 10'000, -1800}, "2026-01-02T03:04:05-00:30", "2026-01-02T03:04:05.00001-00:30",
       "2026/01/02 03:04:05"},
      // Seconds of an offset have no place in the text; minutes are kept toward zero.
      {{1890, 1, 1, 0, 0, 0, 0, 3208}, "1890-01-01T00:00:00+00:53", "1890-01-01T00:00:00+00:53",
       "1890/01/01 00:00:00"},
      {{987, 3, 4, 5, 6, 7, 0, 0}, "0987-03-04T05:06:07Z", "0987-03-04T05:06:07Z", "0987/03/04 05:06:07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.in), c.seconds);
    EXPECT_EQ(formatRFC3339Nano(c.in), c.nano);
    EXPECT_EQ(formatLogTimestamp(c.in), c.log);
  }
}

TEST(TimeParse, AcceptsBothForms) {
  const struct {
    const char* in;
    system_clock::time_point want;
  } cases[] = {
      {"2026-10-22T17:19:01+02:00", at(1'792'682'341)},
      {"2026-10-22T17:19:01Z", at(1'792'689'541)},
      {"2026-10-22t17:19:01z", at(1'792'689'541)},
      {"2026-10-22T17:19:01.5Z", at(1'792'689'541, 500'000'000)},
      {"2026-10-22T17:19:01.000000001Z", at(1'792'689'541, 1)},
      {"2026-10-22T17:19:01.123456789+00:00", at(1'792'689'541, 123'456'789)},
      {"2026-10-22T17:19:01.120-00:00", at(1'792'689'541, 120'000'000)},
      {"2024-02-29T12:00:00-05:30", at(1'709'227'800)},
      {"2000-02-29T00:00:00Z", at(951'782'400)},
      {"1969-12-31T23:59:59.999999999Z", at(-1, 999'999'999)},
      {"1970-01-01T00:00:00+23:59", at(-(23 * 3600 + 59 * 60))},
      {"1677-09-22T00:00:00Z", at(-9'223'286'400)},
      {"2262-04-10T00:00:00Z", at(9'223'200'000)},
  };
  for (const auto& c : cases) {
    const auto got = parseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(TimeParse, RejectsMalformedAndOutOfRange) {
  const struct {
    const char* in;
    const char* why;  // the end of the error message
  } cases[] = {
      {"", "not RFC 3339 text"},
      {"2026-10-22", "not RFC 3339 text"},
      {"2026-10-22T17:19:01", "not RFC 3339 text"},
      {"2026-10-22 17:19:01Z", "not RFC 3339 text"},
      {"2026/10/22T17:19:01Z", "not RFC 3339 text"},
      {"2026-1-22T17:19:01Z", "not RFC 3339 text"},
      {"+026-10-22T17:19:01Z", "not RFC 3339 text"},
      {"2026-10-22T17:19:0xZ", "not RFC 3339 text"},
      {"2026-10-22T17:19:01.Z", "not RFC 3339 text"},
      {"2026-10-22T17:19:01.1234567890Z", "not RFC 3339 text"},
      {"2026-10-22T17:19:01,5Z", "not RFC 3339 text"},
      {"2026-10-22T17:19:01+0200", "not RFC 3339 text"},
      {"2026-10-22T17:19:01+02", "not RFC 3339 text"},
      {"2026-10-22T17:19:01+02:00:00", "not RFC 3339 text"},
      {"2026-10-22T17:19:01+-2:00", "not RFC 3339 text"},
      {"2026-10-22T17:19:01ZZ", "not RFC 3339 text"},
      {"2026-10-22T17:19:01Z ", "not RFC 3339 text"},
      {" 2026-10-22T17:19:01Z", "not RFC 3339 text"},
      {"2026-10-22T17:19:01UTC", "not RFC 3339 text"},
      {"2026-00-22T17:19:01Z", "out of range"},
      {"2026-13-01T00:00:00Z", "out of range"},
      {"2026-01-00T00:00:00Z", "out of range"},
      {"2026-01-32T00:00:00Z", "out of range"},
      {"2026-02-29T00:00:00Z", "out of range"},
      {"2100-02-29T00:00:00Z", "out of range"},
      {"2026-02-30T00:00:00Z", "out of range"},
      {"2026-04-31T00:00:00Z", "out of range"},
      {"2026-10-22T24:00:00Z", "out of range"},
      {"2026-10-22T23:60:00Z", "out of range"},
      {"2026-10-22T23:59:60Z", "out of range"},
      {"2026-10-22T17:19:01+24:00", "out of range"},
      {"2026-10-22T17:19:01+02:60", "out of range"},
      {"0000-01-01T00:00:00Z", "out of range"},
      {"1677-09-20T00:00:00Z", "out of range"},
      {"2262-04-12T00:00:00Z", "out of range"},
      {"2262-04-11T23:00:00-01:00", "out of range"},
      {"9999-12-31T23:59:59Z", "out of range"},
  };
  for (const auto& c : cases) {
    const auto got = parseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_TRUE(got.error().message().ends_with(c.why)) << c.in << ": " << got.error().message();
  }
}

// Instants spread over a few decades, at odd seconds and fractions, to cross DST changes.
std::vector<system_clock::time_point> sampleInstants() {
  std::vector<system_clock::time_point> out;
  for (std::int64_t s = 946'684'800; s < 1'900'000'000; s += 3'456'789) out.push_back(at(s, (s % 1000) * 1'000'003));
  return out;
}

TEST(TimeRoundTrip, FormatThenParseGivesTheInstant) {
  for (const auto t : sampleInstants()) {
    for (const CivilTime& c : {toUTC(t), toLocal(t)}) {
      const auto back = parseRFC3339(formatRFC3339Nano(c));
      ASSERT_TRUE(back.has_value()) << show(c);
      EXPECT_EQ(*back, t) << show(c);
      const auto whole = parseRFC3339(formatRFC3339(c));
      ASSERT_TRUE(whole.has_value()) << show(c);
      EXPECT_EQ(*whole, std::chrono::floor<seconds>(t)) << show(c);
    }
  }
}

TEST(TimeToLocal, DiffersFromUTCByItsOffsetOnly) {
  for (const auto t : sampleInstants()) {
    const CivilTime local = toLocal(t);
    EXPECT_LT(std::abs(local.offsetSeconds), 24 * 3600) << show(local);
    EXPECT_EQ(local.offsetSeconds % 60, 0) << show(local);
    // Local civil time shifted back by the offset is the UTC civil time.
    const auto shifted = parseRFC3339(formatRFC3339Nano(CivilTime{local.year, local.month, local.day, local.hour,
                                                                  local.minute, local.second, local.nanos, 0}));
    ASSERT_TRUE(shifted.has_value());
    EXPECT_EQ(toUTC(*shifted - seconds(local.offsetSeconds)), toUTC(t)) << show(local);
  }
}

#ifndef _WIN32
// Sets TZ for one test and puts the old value back afterwards.
class TimeToLocalInZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  static void use(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TimeToLocalInZone, FollowsTheZoneRules) {
  const struct {
    const char* zone;
    const char* utc;
    const char* want;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-01-15T12:00:00Z", "2026-01-15T13:00:00+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-07-01T12:00:00.25Z", "2026-07-01T14:00:00.25+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-03-29T00:59:59Z", "2026-03-29T01:59:59+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-03-29T01:00:00Z", "2026-03-29T03:00:00+02:00"},
      {"EST5EDT,M3.2.0,M11.1.0", "2026-12-31T23:30:00Z", "2026-12-31T18:30:00-05:00"},
      {"<+0530>-5:30", "2026-12-31T20:00:00Z", "2027-01-01T01:30:00+05:30"},
      {"UTC0", "2026-10-22T17:19:01Z", "2026-10-22T17:19:01Z"},
      {"<-00>0", "2026-10-22T17:19:01Z", "2026-10-22T17:19:01Z"},
  };
  for (const auto& c : cases) {
    use(c.zone);
    const auto t = parseRFC3339(c.utc);
    ASSERT_TRUE(t.has_value()) << c.utc;
    EXPECT_EQ(formatRFC3339Nano(toLocal(*t)), c.want) << c.zone << " " << c.utc;
  }
}
#endif

}  // namespace
}  // namespace qva

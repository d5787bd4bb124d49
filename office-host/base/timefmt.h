#pragma once
// Civil (calendar and clock) times and their texts: RFC 3339 for files and messages,
// "YYYY/MM/DD hh:mm:ss" for log lines. Formatting works on CivilTime, so it does not depend
// on the machine's time zone; only toLocal() does.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace qva {

struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanos = 0;  // 0..999'999'999
  int offsetSeconds = 0;   // east of UTC: local time minus UTC

  bool operator==(const CivilTime&) const = default;
};

// The instant as a civil time in UTC (offset 0).
CivilTime toUTC(std::chrono::system_clock::time_point t);

// The instant in the machine's time zone, with that zone's UTC offset at that instant.
// Falls back to UTC if the zone cannot be read.
CivilTime toLocal(std::chrono::system_clock::time_point t);

// "2026-10-22T17:19:01+02:00"; a zero offset prints as "Z", whether the zone is UTC or a local
// zone that happens to be at UTC. An offset's seconds part, if any, is not shown.
std::string formatRFC3339(const CivilTime& t);

// As formatRFC3339 with the nanoseconds after a dot, trailing zeros dropped and no dot when
// zero: "2026-10-22T17:19:01.5Z".
std::string formatRFC3339Nano(const CivilTime& t);

// "YYYY/MM/DD hh:mm:ss", the time stamp of log lines.
std::string formatLogTimestamp(const CivilTime& t);

// Reads "YYYY-MM-DDThh:mm:ss[.f]Z" or "...±hh:mm" with 1 to 9 fraction digits; 't' and 'z' may
// be lower case. Fails on anything malformed, on out-of-range fields (month 13, Feb 30, hour 24,
// second 60) and on instants outside what time_point holds (about 1678 to 2261).
Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

}  // namespace qva

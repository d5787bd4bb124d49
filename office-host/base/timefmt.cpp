#include "base/timefmt.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace qva {

namespace {

using std::chrono::system_clock;

constexpr std::int64_t secondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

void civilFromDays(std::int64_t z, CivilTime& out) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  out.year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
  out.month = static_cast<int>(m);
  out.day = static_cast<int>(d);
}

bool isLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

// Whole seconds since the epoch (rounded down) and the nanoseconds past them.
std::pair<std::int64_t, std::int64_t> split(system_clock::time_point t) {
  // Truncating first keeps seconds * 10^9 within range at the clock's lower limit.
  const auto since = t.time_since_epoch();
  std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - std::chrono::seconds(secs)).count();
  if (nanos < 0) {
    --secs;
    nanos += 1'000'000'000;
  }
  return {secs, nanos};
}

CivilTime civilFromUnix(std::int64_t secs, std::int64_t nanos, int offsetSeconds) {
  const std::int64_t local = secs + offsetSeconds;
  std::int64_t days = local / secondsPerDay;
  std::int64_t rem = local % secondsPerDay;
  if (rem < 0) {
    rem += secondsPerDay;
    --days;
  }
  CivilTime c;
  civilFromDays(days, c);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = nanos;
  c.offsetSeconds = offsetSeconds;
  return c;
}

std::int64_t unixFromCivil(const CivilTime& c) {
  return daysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) * secondsPerDay +
         c.hour * 3600 + c.minute * 60 + c.second - c.offsetSeconds;
}

// The local zone's offset from UTC at the instant, in seconds east.
std::optional<int> localOffset(std::int64_t secs) {
#ifdef _WIN32
  // The Win32 zone, not the C runtime's: the runtime reads TZ in a format of its own, and Wine
  // passes the Linux TZ through. FILETIME counts 100 ns from 1601-01-01.
  constexpr std::int64_t epochDelta = 11'644'473'600;
  if (secs < -epochDelta) return std::nullopt;
  const auto ticks = static_cast<std::uint64_t>(secs + epochDelta) * 10'000'000ULL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&ft, &utc)) return std::nullopt;
  // The zone's rules for that year, so past instants get the offset they had then.
  // (Wine 8 has no SystemTimeToTzSpecificLocalTimeEx, which would do this in one call.)
  DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
  TIME_ZONE_INFORMATION zone{};
  const bool haveYear = GetDynamicTimeZoneInformation(&dynamic) != TIME_ZONE_ID_INVALID &&
                        GetTimeZoneInformationForYear(utc.wYear, &dynamic, &zone);
  if (!SystemTimeToTzSpecificLocalTime(haveYear ? &zone : nullptr, &utc, &local)) return std::nullopt;
  const auto seconds = [](const SYSTEMTIME& s) {
    return daysFromCivil(s.wYear, s.wMonth, s.wDay) * secondsPerDay + s.wHour * 3600 + s.wMinute * 60 + s.wSecond;
  };
  return static_cast<int>(seconds(local) - seconds(utc));
#else
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return std::nullopt;
  return static_cast<int>(tm.tm_gmtoff);
#endif
}

std::string formatWith(const CivilTime& t, bool nanos) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.year, t.month, t.day, t.hour,
                                t.minute, t.second);
  if (nanos && t.nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    // Whole minutes toward zero, as the text has no place for seconds.
    int minutes = t.offsetSeconds / 60;
    out += minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    out += fmt::format("{:02d}:{:02d}", minutes / 60, minutes % 60);
  }
  return out;
}

// The decimal number in text, if it is all digits.
std::optional<int> number(std::string_view text) {
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

CivilTime toUTC(system_clock::time_point t) {
  const auto [secs, nanos] = split(t);
  return civilFromUnix(secs, nanos, 0);
}

CivilTime toLocal(system_clock::time_point t) {
  const auto [secs, nanos] = split(t);
  return civilFromUnix(secs, nanos, localOffset(secs).value_or(0));
}

std::string formatRFC3339(const CivilTime& t) { return formatWith(t, false); }

std::string formatRFC3339Nano(const CivilTime& t) { return formatWith(t, true); }

std::string formatLogTimestamp(const CivilTime& t) {
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

Result<system_clock::time_point> parseRFC3339(std::string_view text) {
  const auto malformed = [&] { return fail("parsing time " + quote(text) + ": not RFC 3339 text"); };
  const auto outOfRange = [&] { return fail("parsing time " + quote(text) + ": out of range"); };

  // "2006-01-02T15:04:05"
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':')
    return malformed();
  const auto year = number(text.substr(0, 4)), month = number(text.substr(5, 2)), day = number(text.substr(8, 2));
  const auto hour = number(text.substr(11, 2)), minute = number(text.substr(14, 2));
  const auto second = number(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return malformed();
  // No leap seconds: the clock behind time_point does not count them.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysIn(*month, *year) || *hour > 23 || *minute > 59 ||
      *second > 59)
    return outOfRange();
  CivilTime c{*year, *month, *day, *hour, *minute, *second, 0, 0};
  std::string_view rest = text.substr(19);

  if (!rest.empty() && rest[0] == '.') {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    const std::size_t digits = n - 1;
    if (digits < 1 || digits > 9) return malformed();
    for (std::size_t i = 1; i <= 9; ++i) c.nanos = c.nanos * 10 + (i <= digits ? rest[i] - '0' : 0);
    rest.remove_prefix(n);
  }

  if (rest != "Z" && rest != "z") {
    // "+07:00"
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return malformed();
    const auto oh = number(rest.substr(1, 2)), om = number(rest.substr(4, 2));
    if (!oh || !om) return malformed();
    if (*oh > 23 || *om > 59) return outOfRange();
    c.offsetSeconds = (rest[0] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
  }

  // Whole seconds that stay clear of the clock's limits, so adding the fraction cannot overflow.
  using Dur = system_clock::duration;
  constexpr std::int64_t maxSecs = std::chrono::floor<std::chrono::seconds>(Dur::max()).count() - 1;
  constexpr std::int64_t minSecs = std::chrono::ceil<std::chrono::seconds>(Dur::min()).count() + 1;
  const std::int64_t secs = unixFromCivil(c);
  if (secs < minSecs || secs > maxSecs) return outOfRange();
  return system_clock::time_point(std::chrono::duration_cast<Dur>(std::chrono::seconds(secs)) +
                                  std::chrono::duration_cast<Dur>(std::chrono::nanoseconds(c.nanos)));
}

}  // namespace qva

/*
 * Turns calendar parts, Unix milliseconds and ISO 8601 text into the day-count TDateTime and back.
 * Encoding and decoding rest on two integer routines that count days from 1970, shifted by 25569
 * to reach the 1899 base. TryEncodeDateTime holds the validity rules: the text parser and the Unix
 * conversion fill a TDateTimeParts and leave the range checks to it. State is kept only in the
 * thread-local cache of the last local second.
 */
#include "Classes/DateTime.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "Classes/Exceptions.h"

namespace quintor {

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so the leap day falls at its end and one formula gives the
  // month starts. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Undoes DaysFromCivil: day 0 becomes 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, which is
// January 1; the last line then moves the March-based year 1969 on to 1970.
void CivilFromDays(int64_t z, int& oYear, int& oMonth, int& oDay) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  oDay = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  oMonth = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  oYear = static_cast<int>(y + (oMonth <= 2));
}

constexpr int64_t DaysFrom1899To1970 = 25569;
constexpr double MillisecondsPerDay = 86400000.0;

bool IsLeapYear(int iYear) { return (iYear % 4 == 0 && iYear % 100 != 0) || iYear % 400 == 0; }

int DaysInMonth(int iYear, int iMonth) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return iMonth == 2 && IsLeapYear(iYear) ? 29 : kDays[iMonth - 1];
}

}  // namespace

bool TryEncodeDateTime(const TDateTimeParts& iParts, TDateTime& oResult) {
  const auto& p = iParts;
  // The month is checked before DaysInMonth runs, because that indexes its table with iMonth - 1.
  if (p.Year < 1 || p.Year > 9999 || p.Month < 1 || p.Month > 12 || p.Day < 1 || p.Day > DaysInMonth(p.Year, p.Month) ||
      p.Hour < 0 || p.Hour > 23 || p.Minute < 0 || p.Minute > 59 || p.Second < 0 || p.Second > 59 ||
      p.Millisecond < 0 || p.Millisecond > 999)
    return false;
  double days = static_cast<double>(
      DaysFromCivil(p.Year, static_cast<unsigned>(p.Month), static_cast<unsigned>(p.Day)) + DaysFrom1899To1970);
  double time = ((p.Hour * 60.0 + p.Minute) * 60.0 + p.Second) * 1000.0 + p.Millisecond;
  time /= MillisecondsPerDay;
  // Before 1899-12-30 the fraction counts away from zero, as TDateTime does.
  oResult = days >= 0 ? days + time : days - time;
  return true;
}

TDateTimeParts DecodeDateTime(TDateTime iDateTime) {
  TDateTimeParts parts;
  // NaN and infinity have no day number; they give the default parts, 1899-12-30 00:00.
  if (!std::isfinite(iDateTime)) return parts;
  double whole = std::trunc(iDateTime);
  // The fraction is the time of day whatever the sign, as TryEncodeDateTime stores it: -1.25 is
  // day -1 at 06:00.
  double fraction = std::fabs(iDateTime - whole);
  int64_t ms = std::llround(fraction * MillisecondsPerDay);
  int64_t day = static_cast<int64_t>(whole);
  // Rounding can reach a full day: 1.9999999999 gives 86400000 ms, and the carry makes it day 2 at
  // 00:00 instead of hour 24.
  if (ms >= static_cast<int64_t>(MillisecondsPerDay)) {
    ms -= static_cast<int64_t>(MillisecondsPerDay);
    day += iDateTime >= 0 ? 1 : -1;
  }
  CivilFromDays(day - DaysFrom1899To1970, parts.Year, parts.Month, parts.Day);
  parts.Millisecond = static_cast<int>(ms % 1000);
  parts.Second = static_cast<int>(ms / 1000 % 60);
  parts.Minute = static_cast<int>(ms / 60000 % 60);
  parts.Hour = static_cast<int>(ms / 3600000);
  return parts;
}

TDateTime UnixMillisecondsToLocalDateTime(int64_t iMilliseconds) {
  std::time_t seconds = static_cast<std::time_t>(iMilliseconds / 1000);
  // The local time of a second is looked up once per thread: every published state and log
  // line asks, and localtime_r (which does not reread the zone either) is the dearer part.
  thread_local std::time_t lastSeconds = 0;
  thread_local std::tm lastLocal{};
  // Second 0 is a real time, so the initial lastSeconds cannot by itself mark the cache as empty.
  thread_local bool lastValid = false;
  if (!lastValid || seconds != lastSeconds) {
    localtime_r(&seconds, &lastLocal);
    lastSeconds = seconds;
    lastValid = true;
  }
  const std::tm& local = lastLocal;
  // tm_sec can be 60 in a leap second, which TryEncodeDateTime would refuse, so it is held at 59.
  TDateTimeParts parts{local.tm_year + 1900,
                       local.tm_mon + 1,
                       local.tm_mday,
                       local.tm_hour,
                       local.tm_min,
                       std::min(local.tm_sec, 59),
                       static_cast<int>(iMilliseconds % 1000)};
  TDateTime result = 0;
  TryEncodeDateTime(parts, result);
  return result;
}

TDateTime Now() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return UnixMillisecondsToLocalDateTime(ms);
}

namespace {

// Writes iValue with exactly iWidth digits; false when it does not fit (or is negative).
bool PutDigits(char* oOut, int iValue, int iWidth) {
  if (iValue < 0) return false;
  // Digits go in from the right; a rest above 0 means overflow: 12345 at width 4 leaves 1 and
  // returns false.
  for (int i = iWidth - 1; i >= 0; --i, iValue /= 10) oOut[i] = static_cast<char>('0' + iValue % 10);
  return iValue == 0;
}

}  // namespace

std::string DateTimeToISO8601(bool iEmptyIfZero, bool iWithMilliseconds, TDateTime iDateTime) {
  if (iEmptyIfZero && iDateTime == 0) return {};
  TDateTimeParts p = DecodeDateTime(iDateTime);
  // Every log line and every published state carries one: the digits are written directly.
  char fast[] = "0000-00-00T00:00:00.000";
  if (PutDigits(fast, p.Year, 4) && PutDigits(fast + 5, p.Month, 2) && PutDigits(fast + 8, p.Day, 2) &&
      PutDigits(fast + 11, p.Hour, 2) && PutDigits(fast + 14, p.Minute, 2) && PutDigits(fast + 17, p.Second, 2) &&
      PutDigits(fast + 20, p.Millisecond, 3))
    return std::string(fast, iWithMilliseconds ? 23 : 19);
  // Reached when a number does not fit, such as year 10000; fast may be partly overwritten by
  // then, so the text is built anew from p.
  std::string text = Format("%.04d-%.02d-%.02dT%.02d:%.02d:%.02d", p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second);
  if (iWithMilliseconds) text += Format(".%.03d", p.Millisecond);
  return text;
}

TDateTime ISO8601ToDateTime(const std::string& iText, TDateTime iDefault) {
  // ^(\d\d\d\d)-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.(\d\d\d))?$
  static const char* kShort = "dddd-dd-ddTdd:dd:dd";
  static const char* kLong = "dddd-dd-ddTdd:dd:dd.ddd";
  const std::string& t = iText;
  const char* pattern = t.size() == 19 ? kShort : t.size() == 23 ? kLong : nullptr;
  if (!pattern) return iDefault;
  for (size_t i = 0; i < t.size(); ++i) {
    // Each position is checked here, so number can read its digits untested.
    if (pattern[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != pattern[i]) return iDefault;
  }
  auto number = [&](size_t iPos, size_t iCount) {
    int v = 0;
    for (size_t i = 0; i < iCount; ++i) v = v * 10 + (t[iPos + i] - '0');
    return v;
  };
  TDateTimeParts parts{number(0, 4),
                       number(5, 2),
                       number(8, 2),
                       number(11, 2),
                       number(14, 2),
                       number(17, 2),
                       t.size() == 23 ? number(20, 3) : 0};
  TDateTime result = 0;
  // Text of the right shape can still name no date: 2023-02-30 passes the pattern and gives
  // iDefault.
  return TryEncodeDateTime(parts, result) ? result : iDefault;
}

}  // namespace quintor

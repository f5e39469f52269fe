#pragma once

#include <cstdint>
#include <string>

namespace quintor {

// Local date and time as days since 1899-12-30 (the fraction is the time of day).
using TDateTime = double;

struct TDateTimeParts {
  int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

// False (and oResult untouched) when the parts form no valid date-time (year 1..9999).
bool TryEncodeDateTime(const TDateTimeParts& iParts, TDateTime& oResult);
TDateTimeParts DecodeDateTime(TDateTime iDateTime);
// The current local time.
TDateTime Now();
// Milliseconds since the Unix epoch to local TDateTime.
TDateTime UnixMillisecondsToLocalDateTime(int64_t iMilliseconds);

// "yyyy-mm-ddThh:nn:ss" (+ ".zzz"); empty when iEmptyIfZero and the date-time is exactly 0.
std::string DateTimeToISO8601(bool iEmptyIfZero, bool iWithMilliseconds, TDateTime iDateTime);
// iDefault when the text is not "yyyy-mm-ddThh:nn:ss[.zzz]" or names no valid date-time.
TDateTime ISO8601ToDateTime(const std::string& iText, TDateTime iDefault);

}  // namespace quintor

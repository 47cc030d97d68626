// Date numbers: days since 1899-12-30, the fraction the time of day. Before that day the integral part counts
// backwards while the fraction still adds the time of day (-1.25 is 1899-12-29 06:00).
#include <cmath>

#include "dct_automation.h"

namespace {

constexpr int64_t kMsPerDay = 86400000;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting the year from March makes the leap day its last day: January and February are taken
  // as months 10 and 11 of the year before, so 1970-01-01 is worked out as day 306 of 1969 and
  // comes out as 0.
  y -= m <= 2;
  // Eras are 400-year blocks of 146097 days; taking 399 off a negative year makes the division
  // floor instead of truncate.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reverses DaysFromCivil with the same March-based year; the month and year are moved back to a
// January-based year at the end.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// The day number of the zero date on the 1970 scale; subtracting it turns DaysFromCivil results
// into date numbers.
const int64_t kEpoch = DaysFromCivil(1899, 12, 30);

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

extern "C" {

HRESULT AutDateFromParts(int year, int month, int day, int hour, int minute, int second, int msec, DATE* date) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!date || year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return E_INVALIDARG;
  // February gets a 29th day only in leap years, so 1900-02-29 is refused and 2000-02-29 is
  // accepted.
  const int month_days = kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0);
  if (day > month_days || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      msec < 0 || msec > 999)
    return E_INVALIDARG;
  const double days = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kEpoch);
  // Before the zero date the time of day is subtracted, so day -1 at 06:00 (time 0.25) is stored
  // as -1.25.
  const double time = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / kMsPerDay;
  *date = days >= 0 ? days + time : days - time;
  return S_OK;
}

HRESULT AutDateToParts(DATE date, int* year, int* month, int* day, int* hour, int* minute, int* second, int* msec) {
  // Only finite dates inside the same range that AsDate accepts are split into parts.
  if (!std::isfinite(date) || std::trunc(date) < -693593.0 || date >= 2958466.0) return E_INVALIDARG;
  int64_t days = static_cast<int64_t>(std::trunc(date));
  // The time of day is the fraction's absolute value in milliseconds, rounded to the nearest one.
  int64_t ms = std::llround(std::fabs(date - static_cast<double>(days)) * kMsPerDay);
  // Rounding can reach a whole day, as for 0.9999999999; that becomes 00:00 of the next day,
  // moving away from zero for negative dates.
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    days += date >= 0 ? 1 : -1;
  }
  int y, m, d;
  CivilFromDays(days + kEpoch, y, m, d);
  if (year) *year = y;
  if (month) *month = m;
  if (day) *day = d;
  if (hour) *hour = static_cast<int>(ms / 3600000);
  if (minute) *minute = static_cast<int>(ms / 60000 % 60);
  if (second) *second = static_cast<int>(ms / 1000 % 60);
  if (msec) *msec = static_cast<int>(ms % 1000);
  return S_OK;
}

}  // extern "C"

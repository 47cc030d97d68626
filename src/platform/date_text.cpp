/*
 * Converts between the driver's double date values and text. DateToText splits a value with
 * AutDateToParts and prints day.month.year, a time, or both. TextToDate accepts either a time
 * alone or a date with day, month and year in one of two orders, followed by an optional time. It
 * leaves the range checks of dates to AutDateFromParts. The two helpers parse digits and h:m[:s]
 * while advancing a shared index.
 */
#include <cmath>
#include <cstdio>

#include "platform/text.h"
#include "platform/variant.h"

namespace dct {
namespace {

// Reads an unsigned decimal of 1 to max_digits digits at text[i]; advances i.
bool ReadNumber(std::string_view text, std::size_t& i, int max_digits, int& value) {
  // Stops at the first non-digit or after max_digits digits, so "12345" with max 4 yields 1234 and
  // leaves i on the "5". On false, value is 0 and i is unchanged.
  int n = 0;
  value = 0;
  while (i < text.size() && n < max_digits && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    ++i, ++n;
  }
  return n > 0;
}

// Hours and minutes are required; seconds are optional and stay 0 when absent. Each part takes at
// most two digits, and the caller checks their ranges.
bool ReadTime(std::string_view text, std::size_t& i, int& h, int& mi, int& s) {
  s = 0;
  if (!ReadNumber(text, i, 2, h) || i >= text.size() || text[i] != ':') return false;
  ++i;
  if (!ReadNumber(text, i, 2, mi)) return false;
  if (i < text.size() && text[i] == ':') {
    ++i;
    if (!ReadNumber(text, i, 2, s)) return false;
  }
  return true;
}

}  // namespace

std::string DateToText(double date) {
  int y, mo, d, h, mi, s, ms;
  // When the value cannot be split, the plain number is returned instead.
  if (FAILED(AutDateToParts(date, &y, &mo, &d, &h, &mi, &s, &ms))) return FormatGeneral(date);
  char buf[40];
  // A whole part of 0 counts as a date only when the time is zero too, so 0 prints as a date while
  // a pure fraction prints as a time only. Milliseconds are not printed, but they still make a
  // time.
  const bool has_date = std::trunc(date) != 0 || (h == 0 && mi == 0 && s == 0 && ms == 0);
  const bool has_time = h != 0 || mi != 0 || s != 0 || ms != 0;
  if (has_date && has_time)
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", d, mo, y, h, mi, s);
  else if (has_date)
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", d, mo, y);
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, mi, s);
  return buf;
}

bool TextToDate(std::string_view text, double& date) noexcept {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::size_t i = 0;
  int a, b, c, h = 0, mi = 0, s = 0;
  int y, mo, d;
  if (!ReadNumber(text, i, 4, a)) return false;
  // A colon after the first number means the whole text is a time, so it is parsed again from the
  // start. For example, "12:30:15" gives (12*60+30)*60+15 = 45015 seconds, and 45015/86400 ≈ 0.521
  // of a day.
  if (i < text.size() && text[i] == ':') {  // a time alone
    i = 0;
    if (!ReadTime(text, i, h, mi, s) || i != text.size()) return false;
    if (h > 23 || mi > 59 || s > 59) return false;
    date = ((h * 60.0 + mi) * 60.0 + s) / 86400.0;
    return true;
  }
  if (i >= text.size()) return false;
  const char sep = text[i];
  if (sep != '.' && sep != '-') return false;
  ++i;
  // The second separator must equal the first, so a mixed form like "1.2-3" fails.
  if (!ReadNumber(text, i, 2, b) || i >= text.size() || text[i] != sep) return false;
  ++i;
  if (!ReadNumber(text, i, 4, c)) return false;
  // Dots give day.month.year; dashes give year-month-day.
  if (sep == '.')
    d = a, mo = b, y = c;
  else
    y = a, mo = b, d = c;
  if (i < text.size()) {
    // Any run of spaces and 'T' may separate the date from a time, and that time must end the
    // text.
    if (text[i] != ' ' && text[i] != 'T') return false;
    while (i < text.size() && (text[i] == ' ' || text[i] == 'T')) ++i;
    if (!ReadTime(text, i, h, mi, s) || i != text.size()) return false;
  }
  // Day, month and year are not range-checked above; the result depends on AutDateFromParts
  // succeeding.
  return SUCCEEDED(AutDateFromParts(y, mo, d, h, mi, s, 0, &date));
}

}  // namespace dct

// The runtime's C interface as a host written in C sees it.
#include "dct_automation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// A 4-byte prefix just before the returned pointer holds the length in bytes, so 3 characters give
// 6. A terminating zero follows the last character.
TEST(Bstr, LengthPrefixedAndNullTerminated) {
  BSTR s = AutSysAllocString(u"abc");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(AutSysStringLen(s), 3u);
  EXPECT_EQ(s[3], 0);
  uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
  EXPECT_EQ(prefix, 6u);  // bytes
  AutSysFreeString(s);

  // The length comes from the count, so the embedded zero does not shorten the string.
  BSTR embedded = AutSysAllocStringLen(u"a\0b", 3);
  EXPECT_EQ(AutSysStringLen(embedded), 3u);
  AutSysFreeString(embedded);

  // Input is UTF-8 with a length in bytes. Each of the two Cyrillic letters takes 2 bytes, so 4
  // bytes yield 2 UTF-16 units.
  BSTR utf8 = AutSysAllocStringUtf8("Да", 4);
  EXPECT_EQ(std::u16string(utf8, AutSysStringLen(utf8)), u"Да");
  AutSysFreeString(utf8);

  // A null string has length 0, freeing it does nothing, and allocating from null gives null.
  EXPECT_EQ(AutSysStringLen(nullptr), 0u);
  AutSysFreeString(nullptr);
  EXPECT_EQ(AutSysAllocString(nullptr), nullptr);
}

TEST(Guid, TextFormRoundTripsAndIsUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    GUID g;
    AutCreateGuid(&g);
    // 38 characters plus the terminator.
    char text[39];
    AutGuidToString(&g, text);
    ASSERT_EQ(std::strlen(text), 38u);
    EXPECT_EQ(text[0], '{');
    EXPECT_EQ(text[37], '}');
    for (int k : {9, 14, 19, 24}) EXPECT_EQ(text[k], '-');
    // Output uses uppercase hex only.
    for (const char* p = text; *p; ++p) EXPECT_FALSE(*p >= 'a' && *p <= 'f');
    GUID back;
    ASSERT_EQ(AutGuidFromString(text, &back), S_OK);
    EXPECT_TRUE(AutGuidEqual(&g, &back));
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
  GUID g;
  // Parsing accepts lowercase hex.
  EXPECT_EQ(AutGuidFromString("{00020400-0000-0000-c000-000000000046}", &g), S_OK);
  EXPECT_TRUE(AutGuidEqual(&g, &IID_IDispatch));
  // The inputs are rejected in turn for being empty, one digit short, containing a non-hex digit,
  // lacking braces, and using a wrong separator.
  for (const char* bad : {"", "{00020400-0000-0000-C000-00000000004}", "{00020400-0000-0000-C000-00000000004G}",
                          "00020400-0000-0000-C000-000000000046XX", "{00020400+0000-0000-C000-000000000046}"})
    EXPECT_EQ(AutGuidFromString(bad, &g), E_INVALIDARG) << bad;
}

TEST(SafeArray, ElementsByIndexVector) {
  // Each bound is {element count, lower bound}, and bounds[0] is dimension 1. So dimension 1 spans
  // 1..2 and dimension 2 spans 0..2.
  const SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, 0}};
  SAFEARRAY* psa = AutSafeArrayCreate(VT_VARIANT, 2, bounds);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(AutSafeArrayGetDim(psa), 2u);
  int32_t lb = 0, ub = 0;
  EXPECT_EQ(AutSafeArrayGetLBound(psa, 1, &lb), S_OK);
  EXPECT_EQ(AutSafeArrayGetUBound(psa, 1, &ub), S_OK);
  EXPECT_EQ(lb, 1);
  EXPECT_EQ(ub, 2);
  // The array has only 2 dimensions.
  EXPECT_EQ(AutSafeArrayGetUBound(psa, 3, &ub), DISP_E_BADINDEX);

  VARIANT v;
  AutVariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = AutSysAllocString(u"x");
  const int32_t at[2] = {2, 2};
  EXPECT_EQ(AutSafeArrayPutElement(psa, at, &v), S_OK);
  // Clearing v frees its string, yet the element still reads back as "x", so the put stored its
  // own copy.
  AutVariantClear(&v);
  VARIANT out;
  EXPECT_EQ(AutSafeArrayGetElement(psa, at, &out), S_OK);
  EXPECT_EQ(out.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(out.bstrVal), u"x");
  AutVariantClear(&out);
  // 3 is past dimension 1's upper bound of 2.
  const int32_t outside[2] = {3, 0};
  EXPECT_EQ(AutSafeArrayGetElement(psa, outside, &out), DISP_E_BADINDEX);
  // 0 is below dimension 1's lower bound of 1.
  const int32_t below[2] = {0, 0};
  void* p;
  EXPECT_EQ(AutSafeArrayPtrOfIndex(psa, below, &p), DISP_E_BADINDEX);

  SAFEARRAY* copy = nullptr;
  // The copy still holds the string after the source array is destroyed.
  EXPECT_EQ(AutSafeArrayCopy(psa, &copy), S_OK);
  EXPECT_EQ(AutSafeArrayDestroy(psa), S_OK);
  EXPECT_EQ(AutSafeArrayGetElement(copy, at, &out), S_OK);
  EXPECT_EQ(std::u16string(out.bstrVal), u"x");
  AutVariantClear(&out);
  EXPECT_EQ(AutSafeArrayDestroy(copy), S_OK);
}

TEST(SafeArray, RefusesInvalidShapes) {
  const SAFEARRAYBOUND one{1, 0};
  // VT_I4 is refused.
  EXPECT_EQ(AutSafeArrayCreate(VT_I4, 1, &one), nullptr);
  EXPECT_EQ(AutSafeArrayCreate(VT_VARIANT, 0, &one), nullptr);
  // With a lower bound of 2147483647 and 2 elements, the upper bound would be 2147483648, which
  // overflows int32_t.
  const SAFEARRAYBOUND wraps{2, 2147483647};
  EXPECT_EQ(AutSafeArrayCreate(VT_VARIANT, 1, &wraps), nullptr);
}

// Dates count days from 1899-12-30, with the time of day as a fraction. Before day 0 the fraction
// takes the sign of the day, so day -1 at 06:00 is -1.25 rather than -0.75.
TEST(Dates, PartsRoundTrip) {
  DATE d;
  ASSERT_EQ(AutDateFromParts(2015, 3, 13, 0, 0, 0, 0, &d), S_OK);
  EXPECT_EQ(d, 42076.0);
  ASSERT_EQ(AutDateFromParts(1899, 12, 29, 6, 0, 0, 0, &d), S_OK);
  EXPECT_EQ(d, -1.25);
  int y, m, day, h, mi, s, ms;
  ASSERT_EQ(AutDateToParts(-1.25, &y, &m, &day, &h, &mi, &s, &ms), S_OK);
  EXPECT_EQ(y * 10000 + m * 100 + day, 18991229);
  EXPECT_EQ(h, 6);
  // This value is less than a millisecond before midnight.
  ASSERT_EQ(AutDateToParts(42076.999999999, &y, &m, &day, &h, &mi, &s, &ms), S_OK);
  EXPECT_EQ(day, 14);  // rounding to the millisecond carries into the next day
  EXPECT_EQ(h, 0);
  // 2015 is not a leap year, while 2016 is.
  EXPECT_EQ(AutDateFromParts(2015, 2, 29, 0, 0, 0, 0, &d), E_INVALIDARG);
  EXPECT_EQ(AutDateFromParts(2016, 2, 29, 0, 0, 0, 0, &d), S_OK);
  // 1e9 days lies outside the range of convertible dates.
  EXPECT_EQ(AutDateToParts(1e9, &y, &m, &day, &h, &mi, &s, &ms), E_INVALIDARG);
  // The first day of year 1 holds its whole time of day; the day before it does not exist.
  ASSERT_EQ(AutDateFromParts(1, 1, 1, 18, 0, 0, 0, &d), S_OK);
  // The day number is -693593, and 18:00 adds the 0.75 with that day's sign.
  EXPECT_EQ(d, -693593.75);
  ASSERT_EQ(AutDateToParts(d, &y, &m, &day, &h, &mi, &s, &ms), S_OK);
  EXPECT_EQ(y * 10000 + m * 100 + day, 10101);
  EXPECT_EQ(h, 18);
  EXPECT_EQ(AutDateToParts(-693594.0, &y, &m, &day, &h, &mi, &s, &ms), E_INVALIDARG);
}

}  // namespace

// The log form of values.
#include "core/log_text.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace dct {
namespace {

// Each scalar kind has its own form: Empty and Null as words, numbers in plain decimal, currency
// as a scaled integer shown with four decimals (12345 gives 1.2345), dates as day.month.year and
// time, strings in single quotes with CR LF turned into the two characters backslash and n while a
// lone LF and inner quotes stay, booleans as True or False, a UI1 as the character of its byte,
// and I8 and error codes as empty text.
TEST(LogText, Scalars) {
  struct Case {
    const char* what;
    Variant value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", Variant(), "EMPTY"},
      {"null", Variant::Null(), "NULL"},
      {"I2", Variant::I2(-7), "-7"},
      {"I4", Variant(123456), "123456"},
      {"double", Variant(2.5), "2.5"},
      {"single", Variant::R4(0.25f), "0.25"},
      {"currency", Variant::Currency(12345), "1.2345"},
      {"date", Variant::Date(42000.5), "27.12.2014 12:00:00"},
      {"string with CR LF", Variant("a\r\nb"), "'a\\nb'"},
      {"lone LF and quote", Variant("it's\nx"), "'it's\nx'"},
      {"Cyrillic", Variant("Да"), "'Да'"},
      {"true", Variant(true), "True"},
      {"false", Variant(false), "False"},
      {"byte", Variant::UI1(65), "A"},
      {"byte above ASCII", Variant::UI1(0xE9), "é"},
      {"I8 is not shown", Variant::I8(5), ""},
      {"error code is not shown", Variant::ErrorCode(3), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VariantToLogText(c.value), c.text) << c.what;
}

// The whole array is wrapped in "[(" and ")]" once; the innermost parentheses run over the first
// index, so Put(0,0) and Put(1,0) land together as ('a'; 'b'), higher levels add parentheses with
// no separator, and a nested array gets its own brackets. Bounds {2,1}, {1,5}, {2,0} give a 2×1×2
// cube of Empty.
TEST(LogText, Arrays) {
  EXPECT_EQ(VariantToLogText(Variant::ArrayOf({Variant(1), Variant("a")})), "[(1; 'a')]");
  Variant grid = Variant::Array2(2, 2);
  grid.Put(0, 0, Variant("a"));
  grid.Put(1, 0, Variant("b"));
  grid.Put(0, 1, Variant("c"));
  grid.Put(1, 1, Variant("d"));
  EXPECT_EQ(VariantToLogText(grid), "[(('a'; 'b')('c'; 'd'))]");
  Variant nested = Variant::ArrayOf({Variant::ArrayOf({Variant(1)}), Variant()});
  EXPECT_EQ(VariantToLogText(nested), "[([(1)]; EMPTY)]");
  EXPECT_EQ(VariantToLogText(Variant::Array(0)), "[()]");
  SAFEARRAYBOUND bounds[] = {{2, 1}, {1, 5}, {2, 0}};
  Variant cube = Variant::ArrayBounds(bounds);
  EXPECT_EQ(VariantToLogText(cube), "[(((EMPTY; EMPTY))((EMPTY; EMPTY)))]");
}

// A by-reference Variant shows as the plain text of its target, without quotes and with CR LF
// kept, while a by-reference I4 shows as its number.
TEST(LogText, References) {
  Variant text("a\r\nb");
  VARIANT to_variant;
  AutVariantInit(&to_variant);
  to_variant.vt = VT_BYREF | VT_VARIANT;
  to_variant.pvarVal = text.RawPtr();
  EXPECT_EQ(VariantToLogText(to_variant), "a\r\nb");  // plain text of the value referred to

  int32_t number = 17;
  VARIANT to_i4;
  AutVariantInit(&to_i4);
  to_i4.vt = VT_BYREF | VT_I4;
  to_i4.plVal = &number;
  EXPECT_EQ(VariantToLogText(to_i4), "17");
}

// A dispatch object shows as "$" and its pointer in eight upper-case hex digits.
TEST(LogText, ObjectsShowTheirAddress) {
  VARIANT v;
  AutVariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = reinterpret_cast<IDispatch*>(uintptr_t{0xABCDEF});
  EXPECT_EQ(VariantToLogText(v), "$00ABCDEF");
}

}  // namespace
}  // namespace dct

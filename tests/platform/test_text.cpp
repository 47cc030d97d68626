/*
 * Tests the text helpers: number formatting and parsing, UTF-8 and UTF-16 conversion and checking,
 * truncation to a number of characters, and case-insensitive comparison. The cases pin exact
 * outputs, so any change to a helper's rounding, exponent, replacement or folding rules shows up
 * here.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dct {
namespace {

// A value whose decimal exponent lies from -4 to 14 prints in fixed notation, any other with an E
// exponent; 15 significant digits make 0.1 + 0.2 print as 0.3 and round 1234567890123456 to
// 1.23456789012346.
TEST(FormatGeneral, FifteenDigitsFixedFromMinus4To14) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {0.000012345, "1.2345E-5"},
      {123456789012345, "123456789012345"},
      {1e15, "1E15"},
      {1234567890123456, "1.23456789012346E15"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3, "0.333333333333333"},
      {1e100, "1E100"},
      {-1.5e-300, "-1.5E-300"},
      {std::numeric_limits<double>::infinity(), "INF"},
  };
  // Streaming c.value into the message names the failing case.
  for (const auto& c : cases) EXPECT_EQ(FormatGeneral(c.value), c.text) << c.value;
}

TEST(ParseDecimal, AcceptsDecimalNumbersOnly) {
  EXPECT_EQ(ParseDecimal("12"), 12.0);
  EXPECT_EQ(ParseDecimal(" -1.25 "), -1.25);
  EXPECT_EQ(ParseDecimal("+.5"), 0.5);
  EXPECT_EQ(ParseDecimal("5."), 5.0);
  // A comma is accepted as the decimal separator by default; passing false as the second argument
  // turns that off.
  EXPECT_EQ(ParseDecimal("1,5"), 1.5);
  EXPECT_EQ(ParseDecimal("1,5", false), std::nullopt);
  EXPECT_EQ(ParseDecimal("2E-3"), 0.002);
  // Underflow becomes 0, while a value past the double range is rejected, as the last check shows.
  EXPECT_EQ(ParseDecimal("1e-400"), 0.0);
  for (const char* bad : {"", " ", "-", ".", "1e", "1e+", "0x10", "1.2.3", "1 2", "inf", "nan", "1,5,0", "١"})
    EXPECT_EQ(ParseDecimal(bad), std::nullopt) << bad;
  EXPECT_EQ(ParseDecimal("1e400"), std::nullopt);
}

TEST(Utf, ConvertsBothWaysAndRepairsInvalidInput) {
  // Characters outside the basic plane must survive the round trip as surrogate pairs.
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("Привет, мир €𝄞")), "Привет, мир €𝄞");
  // Each invalid byte becomes U+FFFD instead of failing the conversion.
  EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(Utf8ToUtf16("\xE2\x82"), u"\uFFFD\uFFFD");  // truncated sequence
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_TRUE(IsValidUtf8("Текст \xEF\xBF\xBD"));
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE2\x82"})
    EXPECT_FALSE(IsValidUtf8(bad)) << bad;
}

TEST(TruncateUtf8, CutsOnCharacterBoundaries) {
  // The limit counts characters, not bytes: the two Cyrillic letters kept here take four bytes.
  EXPECT_EQ(TruncateUtf8("абв", 2), "аб");
  EXPECT_EQ(TruncateUtf8("ab", 5), "ab");
  // With single-byte characters, the cut lands exactly at the limit.
  EXPECT_EQ(TruncateUtf8(std::string(300, 'x'), 255).size(), 255u);
}

TEST(CaseFolding, LatinAndCyrillic) {
  EXPECT_TRUE(EqualIgnoreCase(u"CheckHealth", u"checkhealth"));
  EXPECT_TRUE(EqualIgnoreCase(u"ПРИВЕТ Ёж", u"привет ёж"));
  EXPECT_TRUE(EqualIgnoreCase(u"ÀÉÎ", u"àéî"));
  EXPECT_FALSE(EqualIgnoreCase(u"Init", u"Initialize"));
  // These two letters count as different letters, not as case variants of each other.
  EXPECT_FALSE(EqualIgnoreCase(u"е", u"ё"));
  EXPECT_TRUE(EqualIgnoreCaseUtf8("ДАННЫЕ", "данные"));
  EXPECT_TRUE(EqualIgnoreAsciiCase("ECHO", "echo"));
  EXPECT_FALSE(EqualIgnoreAsciiCase("Echo ", "Echo"));
  // Only ASCII letters are folded, so Cyrillic case pairs stay unequal.
  EXPECT_FALSE(EqualIgnoreAsciiCase("ДА", "да"));
}

}  // namespace
}  // namespace dct

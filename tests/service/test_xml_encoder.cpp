/*
 * Tests TXMLEncoder, which turns an array Variant into an XML document of nested typed elements
 * and reads such documents back. Encode cases compare the exact output text against Doc, which
 * wraps element text in the fixed declaration and an "sa" root ending with CR LF. Decode cases
 * compare Show's compact rendering of the result, so both the kinds and the array bounds are
 * checked. Refusals must throw XmlCodecError with a message containing a given fragment, often an
 * element path. Round-trip cases run Encode and then Decode, showing how kinds are normalized on
 * the way.
 */
#include "service/xml_encoder.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/text.h"

namespace dct {
namespace {

// The exact declaration line Encode writes, CR LF included; Doc and the empty-root check build
// their expectations from it.
constexpr std::string_view kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// Example: Doc("<elm t=\"N\">0</elm>") gives the declaration, then "<sa><elm t=\"N\">0</elm></sa>"
// and a final CR LF.
std::string Doc(std::string_view body) { return std::string(kHead) + "<sa>" + std::string(body) + "</sa>\r\n"; }

// A failing conversion is recorded as a test failure, but the zero date is still returned so the
// test goes on.
double MakeDate(int y, int mo, int d, int h, int mi, int s) {
  double date = 0;
  EXPECT_EQ(AutDateFromParts(y, mo, d, h, mi, s, 0, &date), S_OK);
  return date;
}

// A compact, exact picture of a decoded value: kind letter and value, arrays with their bounds.
std::string Show(const Variant& v) {
  // Arrays print inside braces. A one-dimensional array that does not start at 0 gets "@lower "
  // first, so bounds 1..2 show as "{@1 S \"a\", S \"b\"}" and a lost lower bound would change the
  // text.
  if (v.IsArray()) {
    std::string text = "{";
    if (v.Dims() == 1) {
      if (v.LBound() != 0) text += "@" + std::to_string(v.LBound()) + " ";
      // Elements are separated by ", " only after the first, counted from the array's own lower
      // bound.
      for (int32_t i = v.LBound(); i <= v.UBound(); ++i) text += (i > v.LBound() ? ", " : "") + Show(v.At(i));
    } else {
      // Two dimensions show as "rowsxcolumns:" followed by every element, with rows as the outer
      // loop and columns as the inner one, e.g. "{2x2: N 1 N 2 N 3 N 4}".
      text += std::to_string(v.Count(1)) + "x" + std::to_string(v.Count(2)) + ":";
      for (int32_t i = v.LBound(1); i <= v.UBound(1); ++i) {
        for (int32_t j = v.LBound(2); j <= v.UBound(2); ++j) text += " " + Show(v.At(i, j));
      }
    }
    return text + "}";
  }
  // Scalars show the same kind letters the encoder puts in the t attribute. Any other kind shows
  // as "other vt" and its number, so an unexpected decoded kind makes the comparison fail visibly.
  switch (v.Type()) {
    case VT_EMPTY:
      return "U";
    case VT_R8:
      return "N " + FormatGeneral(v.ToDouble());
    case VT_BSTR:
      return "S \"" + v.ToString() + "\"";
    case VT_BOOL:
      return v.ToBool() ? "B true" : "B false";
    case VT_DATE: {
      int y, mo, d, h, mi, s, ms;
      // Milliseconds are read but not shown, so dates are compared only down to the second.
      EXPECT_EQ(AutDateToParts(v.ToDate(), &y, &mo, &d, &h, &mi, &s, &ms), S_OK);
      char text[40];
      std::snprintf(text, sizeof text, "D %04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
      return text;
    }
    default:
      return "other vt " + std::to_string(v.Type());
  }
}

// Depth 1 is {"leaf"}, and each further level wraps the value in one more one-element array, so
// Nested(kMaxDepth + 1) is exactly one level over the limit.
Variant Nested(int depth) {
  Variant value = Variant::ArrayOf({Variant("leaf")});
  for (int level = 1; level < depth; ++level) value = Variant::ArrayOf({std::move(value)});
  return value;
}

// The encoded text of Nested(depth): each level beyond the first wraps the body in a
// one-dimensional array element with r="1" c="0".
std::string NestedText(int depth) {
  std::string body = "<elm t=\"S\">leaf</elm>";
  for (int level = 1; level < depth; ++level) body = "<elm t=\"A\" r=\"1\" c=\"0\">" + body + "</elm>";
  return Doc(body);
}

// ---- Encode --------------------------------------------------------------------------------------------

TEST(XmlEncoderEncode, WritesTheParametersOfAnItemQuery) {
  // The top-level array's elements become the root's children directly; the top array itself gets
  // no elm of its own.
  EXPECT_EQ(TXMLEncoder().Encode(Variant::ArrayOf({0, "111"})),
            Doc("<elm t=\"N\">0</elm><elm t=\"S\">111</elm>"));
}

// The table is written as one t="A" element with r rows and c columns, its cells in row order
// (0,0), (0,1), (0,2), (1,0) and so on; the empty string at (0,2) becomes a self-closing element.
TEST(XmlEncoderEncode, WritesATwoDimensionalTableRowByRow) {
  Variant rows = Variant::Array2(2, 3);
  rows.Put(0, 0, "111");
  rows.Put(0, 1, 2.5);
  rows.Put(0, 2, "");
  rows.Put(1, 0, "222");
  rows.Put(1, 1, 1);
  rows.Put(1, 2, "A1");
  EXPECT_EQ(TXMLEncoder().Encode(Variant::ArrayOf({rows})),
            Doc("<elm t=\"A\" r=\"2\" c=\"3\"><elm t=\"S\">111</elm><elm t=\"N\">2.5</elm><elm t=\"S\"/>"
                "<elm t=\"S\">222</elm><elm t=\"N\">1</elm><elm t=\"S\">A1</elm></elm>"));
}

// Each case wraps its value in a one-element array, because only arrays are encoded, and compares
// the single element written.
TEST(XmlEncoderEncode, WritesEachKindWithItsLetterAndText) {
  struct Case {
    const char* name;
    Variant value;
    const char* element;
  };
  // All numeric kinds use "N", and doubles keep at most 15 significant digits. Exponent form
  // starts below 0.0001 and at 1e15: 0.0001 stays fixed, 0.00001 becomes 1E-5, 123456789012345
  // stays, 1e15 becomes 1E15. The I8 case keeps all 16 digits. Currency 123456 is written 12.3456,
  // the stored value in ten-thousandths.
  const Case cases[] = {
      {"I4", 5, "<elm t=\"N\">5</elm>"},
      {"I4 negative", -2147483647 - 1, "<elm t=\"N\">-2147483648</elm>"},
      {"I2", Variant::I2(-32768), "<elm t=\"N\">-32768</elm>"},
      {"UI1", Variant::UI1(255), "<elm t=\"N\">255</elm>"},
      {"I8 written as a number, not lost", Variant::I8(9007199254740993), "<elm t=\"N\">9007199254740993</elm>"},
      {"R8 fraction", 2.5, "<elm t=\"N\">2.5</elm>"},
      {"R8 negative", -2.5, "<elm t=\"N\">-2.5</elm>"},
      {"R8 smallest fixed", 0.0001, "<elm t=\"N\">0.0001</elm>"},
      {"R8 below fixed", 0.00001, "<elm t=\"N\">1E-5</elm>"},
      {"R8 15-digit integer", 123456789012345.0, "<elm t=\"N\">123456789012345</elm>"},
      {"R8 ten to the 15th", 1e15, "<elm t=\"N\">1E15</elm>"},
      {"R8 15 significant digits", 0.1 + 0.2, "<elm t=\"N\">0.3</elm>"},
      {"R8 large mantissa", -1.5e300, "<elm t=\"N\">-1.5E300</elm>"},
      {"R8 largest, rounded toward zero to stay a double", std::numeric_limits<double>::max(),
       "<elm t=\"N\">1.79769313486231E308</elm>"},
      {"R8 most negative", std::numeric_limits<double>::lowest(), "<elm t=\"N\">-1.79769313486231E308</elm>"},
      {"R8 near the largest, general format", 1.797693134862313e308, "<elm t=\"N\">1.79769313486231E308</elm>"},
      {"R8 zero", 0.0, "<elm t=\"N\">0</elm>"},
      {"R4 through double", Variant::R4(0.5f), "<elm t=\"N\">0.5</elm>"},
      {"Currency", Variant::Currency(123456), "<elm t=\"N\">12.3456</elm>"},
      {"Date", Variant::Date(MakeDate(2026, 3, 7, 14, 5, 9)), "<elm t=\"D\">2026.03.07 14:05:09</elm>"},
      {"Date midnight", Variant::Date(MakeDate(1999, 12, 31, 0, 0, 0)), "<elm t=\"D\">1999.12.31 00:00:00</elm>"},
      {"Date zero", Variant::Date(0), "<elm t=\"D\">1899.12.30 00:00:00</elm>"},
      {"Date year 1", Variant::Date(MakeDate(1, 1, 1, 0, 0, 0)), "<elm t=\"D\">0001.01.01 00:00:00</elm>"},
      {"Date before 1899", Variant::Date(MakeDate(1812, 9, 7, 6, 30, 0)), "<elm t=\"D\">1812.09.07 06:30:00</elm>"},
      {"Date year 9999", Variant::Date(MakeDate(9999, 12, 31, 23, 59, 59)), "<elm t=\"D\">9999.12.31 23:59:59</elm>"},
      {"String escaped", "a<b & \"c\" 'd' >", "<elm t=\"S\">a&lt;b &amp; \"c\" 'd' &gt;</elm>"},
      {"String Cyrillic", "Молоко 3,2%", "<elm t=\"S\">Молоко 3,2%</elm>"},
      {"String outside the BMP", "\xF0\x9F\x8D\x8E", "<elm t=\"S\">\xF0\x9F\x8D\x8E</elm>"},
      {"String line ends", "a\r\nb\tc", "<elm t=\"S\">a&#13;\nb\tc</elm>"},
      {"String group separator", "01\x1D" "21", "<elm t=\"S\">01&#29;21</elm>"},
      {"String empty", "", "<elm t=\"S\"/>"},
      {"Boolean true", true, "<elm t=\"B\">True</elm>"},
      {"Boolean false", false, "<elm t=\"B\">False</elm>"},
      {"Empty", Variant(), "<elm t=\"U\"/>"},
      {"Null", Variant::Null(), "<elm t=\"U\"/>"},
      {"Error code", Variant::ErrorCode(5), "<elm t=\"U\"/>"},
      {"Empty array", Variant::Array(0), "<elm t=\"A\" r=\"0\" c=\"0\"/>"},
      {"Table without columns", Variant::Array2(3, 0), "<elm t=\"A\" r=\"0\" c=\"0\"/>"},
      {"Table without rows", Variant::Array2(0, 3), "<elm t=\"A\" r=\"0\" c=\"3\"/>"},
      {"One dimension", Variant::ArrayOf({1, 2}),
       "<elm t=\"A\" r=\"2\" c=\"0\"><elm t=\"N\">1</elm><elm t=\"N\">2</elm></elm>"},
  };
  // Dates use "yyyy.mm.dd hh:mm:ss", with date 0 at 1899.12.30. Strings escape <, & and > but not
  // quotes; CR becomes &#13; and 0x1D becomes &#29;. Empty, Null and error codes all give "U".
  // Three rows of zero columns write r=0 c=0, while zero rows of three columns keep c=3.
  for (const Case& c : cases) {
    // The case name labels which entry failed, since all cases share one test.
    EXPECT_EQ(TXMLEncoder().Encode(Variant::ArrayOf({c.value})), Doc(c.element)) << c.name;
  }
}

// Short decimals (prices, quantities) take a faster path than other numbers; both must give the general format.
TEST(XmlEncoderEncode, EveryNumberIsWrittenInGeneralFormat) {
  // Fixed values sit at the edges: 0.0001 and 1e15 bound the fixed form, and the list adds 1e15 +
  // 2, the smallest subnormal 5e-324 and a value near the largest double.
  std::vector<double> values = {0.0001, 0.00012, 0.001, 0.1, 0.5, 1.0001, 99999999999.9999, 999999999999999.0,
                                1e15, 1e15 + 2, 123456789012.345, 1e-4 / 3, 5e-324, 1.797693134862314e308};
  // A fixed seed makes the generated values the same on every run.
  uint64_t state = 12345;
  for (int k = 0; k < 3000; ++k) {
    // Linear congruential step; unsigned arithmetic wraps modulo 2^64.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low 11 bits are dropped, and the remainder and offset put m between -50000000000000 and
    // 49999999999999, at most 14 digits.
    const int64_t m = static_cast<int64_t>(state >> 11) % 100000000000000 - 50000000000000;
    // Dividing by 10^(k % 9) gives decimals with 0 to 8 fraction digits; for example, k = 3
    // divides by 1000. These are the short decimals of the comment above.
    values.push_back(static_cast<double>(m) / std::pow(10.0, k % 9));
    double bits;
    // The same 64 bits read as a double cover arbitrary exponents. NaN and infinities are skipped
    // because Encode refuses them.
    std::memcpy(&bits, &state, sizeof bits);
    if (std::isfinite(bits)) values.push_back(bits);
  }
  // All values go into one array so that a single Encode call writes them, in the same order as
  // the expected text.
  Variant array = Variant::Array(static_cast<uint32_t>(values.size()));
  std::string expected;
  for (std::size_t i = 0; i < values.size(); ++i) {
    array.Put(static_cast<int32_t>(i), values[i]);
    expected += "<elm t=\"N\">" + FormatGeneral(values[i]) + "</elm>";
  }
  EXPECT_EQ(TXMLEncoder().Encode(array), Doc(expected));
}

// The array holds a VT_BYREF | VT_VARIANT reference to target's storage, and the encoder must
// write the referenced 7 rather than refuse the reference.
TEST(XmlEncoderEncode, ReadsThroughReferences) {
  Variant target = 7;
  VARIANT ref;
  AutVariantInit(&ref);
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = target.RawPtr();
  Variant array = Variant::Array(1);
  array.Put(0, Variant(ref));
  EXPECT_EQ(TXMLEncoder().Encode(array), Doc("<elm t=\"N\">7</elm>"));
}

// Only arrays are encoded: scalars, Empty and Null give "", while an empty array gives the
// declaration and a self-closing root.
TEST(XmlEncoderEncode, NonArraysGiveTheEmptyStringAndEmptyArraysAnEmptyRoot) {
  for (const Variant& value : {Variant(), Variant::Null(), Variant("text"), Variant(5), Variant(2.5)}) {
    EXPECT_EQ(TXMLEncoder().Encode(value), "") << Show(value);
  }
  EXPECT_EQ(TXMLEncoder().Encode(Variant::Array(0)), std::string(kHead) + "<sa/>\r\n");
}

// Array(2, 1) makes two elements starting at index 1, as the Puts at 1 and 2 show; the output
// keeps no trace of the bound.
TEST(XmlEncoderEncode, WritesArraysWithAnyLowerBoundFromTheirFirstElement) {
  Variant array = Variant::Array(2, 1);
  array.Put(1, "first");
  array.Put(2, "second");
  EXPECT_EQ(TXMLEncoder().Encode(array), Doc("<elm t=\"S\">first</elm><elm t=\"S\">second</elm>"));
}

TEST(XmlEncoderEncode, RefusesWhatItCannotWrite) {
  // Three dimensions of one element each, every lower bound 0.
  const SAFEARRAYBOUND three[] = {{1, 0}, {1, 0}, {1, 0}};
  // Built from a string_view of length 3, so the embedded U+0000 is kept inside the string.
  Variant nul_string(std::u16string_view(u"a\0b", 3));
  struct Case {
    const char* name;
    Variant value;
    const char* message_part;
  };
  // Only nested arrays may have two dimensions. Date 3e6 lies past year 9999, and the nesting case
  // is one level over kMaxDepth.
  const Case cases[] = {
      {"two-dimensional top level", Variant::Array2(1, 1), "top-level array has 2 dimensions"},
      {"three dimensions", Variant::ArrayOf({Variant::ArrayBounds(three)}), "3 dimensions"},
      {"NaN", Variant::ArrayOf({std::numeric_limits<double>::quiet_NaN()}), "NAN"},
      {"infinity", Variant::ArrayOf({-std::numeric_limits<double>::infinity()}), "-INF"},
      {"date beyond 9999", Variant::ArrayOf({Variant::Date(3e6)}), "outside the years"},
      {"U+0000", Variant::ArrayOf({nul_string}), "U+0000"},
      {"nesting of 65", Nested(TXMLEncoder::kMaxDepth + 1), "deeper than 64"},
  };
  for (const Case& c : cases) {
    try {
      TXMLEncoder().Encode(c.value);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const XmlCodecError& e) {
      // Only a fragment of the message is checked, so its other wording may change. TypeName must
      // also give "EXMLCodecError".
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
      EXPECT_STREQ(e.TypeName(), "EXMLCodecError");
    }
  }
}

// Exactly kMaxDepth levels still encode; together with the refused kMaxDepth + 1 case, this pins
// the limit.
TEST(XmlEncoderEncode, WritesNestingUpToTheLimit) {
  const std::string text = TXMLEncoder().Encode(Nested(TXMLEncoder::kMaxDepth));
  EXPECT_EQ(text, NestedText(TXMLEncoder::kMaxDepth));
}

// ---- Decode --------------------------------------------------------------------------------------------

TEST(XmlEncoderDecode, ReadsWellFormedDocumentsOfTheGrammar) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // Root and element names are not checked, and the t letter is read case-insensitively; an
  // unknown, longer or missing letter gives Empty. Numbers may have blanks around them or a
  // leading ".". Booleans accept true or false in any case or a number, where nonzero means true.
  // Dates take "y.m.d" with an optional "h:mm[:ss]" and surrounding line breaks.
  const Case cases[] = {
      {"item query", Doc("<elm t=\"N\">0</elm><elm t=\"S\">111</elm>"), "{N 0, S \"111\"}"},
      {"empty root", Doc(""), "{}"},
      {"empty-element root", "<sa/>", "{}"},
      {"no declaration, other names", "<root><x t=\"S\">a</x><y t=\"N\">1</y></root>", "{S \"a\", N 1}"},
      {"whitespace between elements", "<sa>\r\n  <elm t=\"N\">1</elm>\n\t<elm t=\"B\">true</elm>\n</sa>",
       "{N 1, B true}"},
      {"lower-case letters", Doc("<elm t=\"n\">2.5</elm><elm t=\"s\">x</elm><elm t=\"b\">FALSE</elm>"),
       "{N 2.5, S \"x\", B false}"},
      {"unknown letter is Empty", Doc("<elm t=\"X\">whatever</elm><elm t=\"NN\">1</elm><elm>1</elm>"),
       "{U, U, U}"},
      {"number forms", Doc("<elm t=\"N\">-1E-5</elm><elm t=\"N\"> 1e15 </elm><elm t=\"N\">.5</elm>"),
       "{N -1E-5, N 1E15, N 0.5}"},
      {"Boolean forms", Doc("<elm t=\"B\">tRuE</elm><elm t=\"B\">0</elm><elm t=\"B\">-2.5</elm>"),
       "{B true, B false, B true}"},
      {"line breaks around Boolean and date texts",
       Doc("<elm t=\"B\">\r\n  True\r\n</elm><elm t=\"D\">\n2026.03.07 14:05:09\n</elm>"),
       "{B true, D 2026-03-07 14:05:09}"},
      {"date with seconds", Doc("<elm t=\"D\">2026.03.07 14:05:09</elm>"), "{D 2026-03-07 14:05:09}"},
      {"date without seconds", Doc("<elm t=\"D\">2026.3.7 4:05</elm>"), "{D 2026-03-07 04:05:00}"},
      {"date alone", Doc("<elm t=\"D\">2026.12.31</elm>"), "{D 2026-12-31 00:00:00}"},
      {"string escapes and CDATA", Doc("<elm t=\"S\">&lt;&amp;&quot;&#x41;<![CDATA[<b>]]></elm>"),
       "{S \"<&\"A<b>\"}"},
      {"string blank kept", Doc("<elm t=\"S\"> </elm>"), "{S \" \"}"},
      {"string without text", Doc("<elm t=\"S\"></elm><elm t=\"S\"/>"), "{S \"\", S \"\"}"},
      {"one dimension without c", Doc("<elm t=\"A\" r=\"2\"><elm t=\"N\">1</elm><elm t=\"N\">2</elm></elm>"),
       "{{N 1, N 2}}"},
      {"c not an integer", Doc("<elm t=\"A\" r=\"1\" c=\"x\"><elm t=\"N\">1</elm></elm>"), "{{N 1}}"},
      {"negative c is one dimension", Doc("<elm t=\"A\" r=\"1\" c=\"-3\"><elm t=\"N\">1</elm></elm>"),
       "{{N 1}}"},
      {"r not an integer counts as 0", Doc("<elm t=\"A\" r=\"two\"><elm t=\"N\">1</elm></elm>"), "{{}}"},
      {"two dimensions row by row",
       Doc("<elm t=\"A\" r=\"2\" c=\"2\"><elm t=\"N\">1</elm><elm t=\"N\">2</elm>"
           "<elm t=\"N\">3</elm><elm t=\"N\">4</elm></elm>"),
       "{{2x2: N 1 N 2 N 3 N 4}}"},
      {"zero rows of three columns", Doc("<elm t=\"A\" r=\"0\" c=\"3\"/>"), "{{0x3:}}"},
      {"children beyond the counts ignored", Doc("<elm t=\"A\" r=\"1\" c=\"0\"><elm t=\"N\">1</elm><elm/></elm>"),
       "{{N 1}}"},
      {"counts with blanks and plus", Doc("<elm t=\"A\" r=\" +1 \" c=\"1\"><elm t=\"N\">1</elm></elm>"),
       "{{1x1: N 1}}"},
      {"byte order mark", "\xEF\xBB\xBF<sa><elm t=\"S\">x</elm></sa>", "{S \"x\"}"},
      {"four-byte UTF-8 in a long ASCII run", Doc("<elm t=\"S\">abcdefghijklmnop\xF0\x9F\x8D\x8E</elm>"),
       "{S \"abcdefghijklmnop\xF0\x9F\x8D\x8E\"}"},
      {"comments and instructions skipped", "<sa><!-- c --><?pi x?><elm t=\"N\">1</elm></sa>", "{N 1}"},
      {"&#0; in CDATA and comments is plain text",
       Doc("<!-- &#0; --><elm t=\"S\"><![CDATA[&#0;]]>&#65;</elm>"), "{S \"&#0;A\"}"},
      {"rows table of two documents' rows",
       Doc("<elm t=\"A\" r=\"2\" c=\"3\"><elm t=\"S\">111</elm><elm t=\"N\">2.5</elm><elm t=\"S\"/>"
           "<elm t=\"S\">222</elm><elm t=\"N\">1</elm><elm t=\"S\">A1</elm></elm>"),
       "{{2x3: S \"111\" N 2.5 S \"\" S \"222\" N 1 S \"A1\"}}"},
  };
  // Any exception counts as a failure and is labeled with the case name.
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(Show(TXMLEncoder().Decode(c.text)), c.shown) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

// Text without a document element decodes to Empty rather than failing, even when it is blank or
// only a declaration or comment.
TEST(XmlEncoderDecode, TextWithoutADocumentElementIsEmpty) {
  for (const char* text : {"", "   ", "<?xml version=\"1.0\"?>\r\n", "<!-- nothing -->"}) {
    EXPECT_TRUE(TXMLEncoder().Decode(text).IsEmpty()) << text;
  }
}

TEST(XmlEncoderDecode, RefusesBadInputWithAMessageNamingThePlace) {
  struct Case {
    const char* name;
    std::string text;
    const char* message_part;
  };
  // Paths read "/root/name[n]", with n counting siblings from 1, followed by what failed and the
  // quoted text. In the huge-counts case, r times c is computed without overflow: 2147483647
  // squared is 4611686014132420609, which is compared with the 0 children present.
  const Case cases[] = {
      {"not XML", "hello <", "not well-formed"},
      {"unclosed", "<sa><elm t=\"N\">1</elm>", "not well-formed"},
      {"mismatched tags", "<sa></as>", "not well-formed"},
      {"two document elements", "<sa/><sa/>", "second document element"},
      {"invalid UTF-8", Doc("<elm t=\"S\">\xC3\x28</elm>"), "not valid UTF-8"},
      {"overlong UTF-8", Doc("<elm t=\"S\">\xC0\xBC</elm>"), "not valid UTF-8"},
      {"UTF-8 of a surrogate", Doc("<elm t=\"S\">\xED\xA0\x80</elm>"), "not valid UTF-8"},
      {"UTF-8 above U+10FFFF", Doc("<elm t=\"S\">\xF4\x90\x80\x80</elm>"), "not valid UTF-8"},
      {"UTF-8 cut at the end", "<sa/>\xE2\x82", "not valid UTF-8"},
      {"stray continuation byte", "<sa>\x80</sa>", "not valid UTF-8"},
      {"reference to a surrogate", Doc("<elm t=\"S\">&#xD800;</elm>"), "/sa/elm[1]: the string"},
      {"reference to U+0000 (would cut the string)", Doc("<elm t=\"S\">a&#0;b</elm>"), "U+0000"},
      {"hexadecimal reference to U+0000", Doc("<elm t=\"S\">a&#x00;b</elm>"), "U+0000"},
      {"comma separator", Doc("<elm t=\"N\">1</elm><elm t=\"N\">2,5</elm>"),
       "/sa/elm[2]: the number text \"2,5\""},
      {"empty number", Doc("<elm t=\"N\"/>"), "the number text \"\""},
      {"number with letters", Doc("<elm t=\"N\">12abc</elm>"), "\"12abc\""},
      {"number overflow", Doc("<elm t=\"N\">1E999</elm>"), "\"1E999\""},
      {"number NAN", Doc("<elm t=\"N\">NAN</elm>"), "\"NAN\""},
      {"Boolean word", Doc("<elm t=\"B\">yes</elm>"), "the Boolean text \"yes\""},
      {"empty Boolean", Doc("<elm t=\"B\"></elm>"), "the Boolean text \"\""},
      {"date other order", Doc("<elm t=\"D\">07.03.2026 14:05:09</elm>"), "the date text \"07.03.2026"},
      {"date two-digit year", Doc("<elm t=\"D\">26.03.07</elm>"), "the date text"},
      {"date 13th month", Doc("<elm t=\"D\">2026.13.01</elm>"), "\"2026.13.01\""},
      {"date 25 o'clock", Doc("<elm t=\"D\">2026.01.01 25:00</elm>"), "\"2026.01.01 25:00\""},
      {"date trailing text", Doc("<elm t=\"D\">2026.01.01 10:00:00 x</elm>"), "the date text"},
      {"empty date", Doc("<elm t=\"D\"/>"), "the date text \"\""},
      {"missing r", Doc("<elm t=\"A\" c=\"0\"/>"), "/sa/elm[1]: the array has no element count \"r\""},
      {"negative r", Doc("<elm t=\"A\" r=\"-1\"/>"), "is negative"},
      {"r out of range", Doc("<elm t=\"A\" r=\"99999999999\"/>"), "out of range"},
      {"c out of range", Doc("<elm t=\"A\" r=\"1\" c=\"2147483648\"><elm/></elm>"), "out of range"},
      {"too few children", Doc("<elm t=\"A\" r=\"3\"><elm/><elm/></elm>"), "needs 3 elements but holds only 2"},
      {"too few for two dimensions", Doc("<elm t=\"A\" r=\"2\" c=\"2\"><elm/><elm/><elm/></elm>"),
       "needs 4 elements but holds only 3"},
      {"huge counts in a few bytes", "<a><e t=\"A\" r=\"2147483647\" c=\"2147483647\"/></a>",
       "/a/e[1]: the array of r=2147483647 c=2147483647 needs 4611686014132420609 elements but holds only 0"},
      {"error deep inside", Doc("<elm/><elm t=\"A\" r=\"1\"><elm t=\"A\" r=\"2\"><elm/><elm t=\"N\">x</elm></elm></elm>"),
       "/sa/elm[2]/elm[1]/elm[2]: the number text \"x\""},
      {"nesting of 65", NestedText(TXMLEncoder::kMaxDepth + 1), "nested deeper than 64"},
  };
  // Reaching ADD_FAILURE means Decode accepted the text; showing what it read helps find why.
  for (const Case& c : cases) {
    try {
      const Variant value = TXMLEncoder().Decode(c.text);
      ADD_FAILURE() << c.name << ": no failure, read " << Show(value);
    } catch (const XmlCodecError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
      EXPECT_STREQ(e.TypeName(), "EXMLCodecError");
    }
  }
}

// The 10001-character number text is invalid. The message must stay under 200 characters, so the
// quoted text has to be shortened.
TEST(XmlEncoderDecode, LongTextsAreShortenedInMessages) {
  try {
    TXMLEncoder().Decode(Doc("<elm t=\"N\">" + std::string(10000, '7') + "x</elm>"));
    ADD_FAILURE() << "no failure";
  } catch (const XmlCodecError& e) {
    EXPECT_LT(std::string(e.what()).size(), 200u) << e.what();
  }
}

TEST(XmlEncoderDecode, ReadsNestingUpToTheLimit) {
  Variant value = TXMLEncoder().Decode(NestedText(TXMLEncoder::kMaxDepth));
  // Descends kMaxDepth - 1 times through element 0 to reach the innermost one-element array.
  for (int level = 1; level < TXMLEncoder::kMaxDepth; ++level) value = value.At(0);
  EXPECT_EQ(Show(value), "{S \"leaf\"}");
}

// ---- Round trip ----------------------------------------------------------------------------------------

TEST(XmlEncoderRoundTrip, ValuesComeBackAsTheReaderDefinesThem) {
  Variant from_one = Variant::Array(2, 1);
  from_one.Put(1, "a");
  from_one.Put(2, "b");
  Variant table = Variant::Array2(2, 2);
  table.Put(0, 0, "x");
  table.Put(0, 1, 1);
  table.Put(1, 0, "y");
  table.Put(1, 1, Variant::Array(0));
  struct Case {
    const char* name;
    Variant value;
    const char* shown;
  };
  // After the trip, every numeric kind comes back as a double, currency as its decimal value,
  // doubles at 15 significant digits, lower bounds as 0, and Null as Empty, since the text keeps
  // only the kind letter. CR LF, tabs and control characters survive the trip.
  const Case cases[] = {
      {"integers become doubles", Variant::ArrayOf({5, Variant::I2(-3), Variant::UI1(200)}),
       "{N 5, N -3, N 200}"},
      {"currency", Variant::ArrayOf({Variant::Currency(123456)}), "{N 12.3456}"},
      {"15 significant digits", Variant::ArrayOf({1.0 / 3}), "{N 0.333333333333333}"},
      {"largest doubles", Variant::ArrayOf({std::numeric_limits<double>::max(), -1.7976931348623155e308}),
       "{N 1.79769313486231E308, N -1.79769313486231E308}"},
      {"date to the second", Variant::ArrayOf({Variant::Date(MakeDate(2026, 3, 7, 14, 5, 9))}),
       "{D 2026-03-07 14:05:09}"},
      {"strings", Variant::ArrayOf({"<&\"'>", " ", "a\r\nb", "\t", "\x01\x1F", "Сыр «Российский»"}),
       "{S \"<&\"'>\", S \" \", S \"a\r\nb\", S \"\t\", S \"\x01\x1F\", S \"Сыр «Российский»\"}"},
      {"Booleans", Variant::ArrayOf({true, false}), "{B true, B false}"},
      {"Empty and Null", Variant::ArrayOf({Variant(), Variant::Null()}), "{U, U}"},
      {"lower bound 1 becomes 0", from_one, "{S \"a\", S \"b\"}"},
      {"nested table", Variant::ArrayOf({table}), "{{2x2: S \"x\" N 1 S \"y\" {}}}"},
  };
  for (const Case& c : cases) {
    // Each case goes through one Encode and one Decode, so Show compares only what the text could
    // carry.
    const std::string text = TXMLEncoder().Encode(c.value);
    EXPECT_EQ(Show(TXMLEncoder().Decode(text)), c.shown) << c.name;
  }
}

TEST(XmlEncoderRoundTrip, OutputIsWellFormedUtf8EndingWithCrLf) {
  // Awkward content: a CDATA closer and opener, text that looks like an entity, DEL, and unpaired
  // UTF-16 surrogates. The expected decode shows each lone surrogate as U+FFFD (EF BF BD).
  const Variant value = Variant::ArrayOf(
      {"]]> <![CDATA[ &amp; \x7F", Variant(std::u16string_view(u"\xD800x\xDC00")), Variant::ArrayOf({})});
  const std::string text = TXMLEncoder().Encode(value);
  // Output must be valid UTF-8, end with CR LF and be accepted by pugixml independently of Decode.
  ASSERT_TRUE(IsValidUtf8(text));
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  pugi::xml_document document;
  ASSERT_TRUE(document.load_buffer(text.data(), text.size()));
  EXPECT_EQ(Show(TXMLEncoder().Decode(text)),
            "{S \"]]> <![CDATA[ &amp; \x7F\", S \"\xEF\xBF\xBDx\xEF\xBF\xBD\", {}}");
}

}  // namespace
}  // namespace dct

/*
 * Tests the Variant wrapper against the automation conversion rules. A parameter table drives
 * ChangeType with one case per rule and checks either the converted value's text or which
 * exception a failing conversion throws. Further tests cover UTF-8 text stored as VT_BSTR,
 * SAFEARRAY bounds and indexing, deep copies of nested arrays, array sizes that overflow, reads
 * through VT_BYREF chains, and the ownership effects of move, self-assignment and Detach. Raw
 * VARIANTs built here are initialised with AutVariantInit before their fields are set, and a
 * detached VARIANT is released with AutVariantClear.
 */
#include "platform/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace dct {
namespace {

// Builds a text Variant from a string_view; the table uses it for every textual source.
Variant Text(const char* s) { return Variant(std::string_view(s)); }

struct ConversionCase {
  const char* name;
  // A factory rather than a stored value, so each parameterised run builds its own source Variant.
  std::function<Variant()> make;
  VARTYPE target;
  // Expected text form of the converted value, or nullptr when the conversion must fail.
  const char* expected;
  bool overflow = false;  // the failure is an overflow
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, ConvertsByTheAutomationRules) {
  const ConversionCase& c = GetParam();
  const Variant source = c.make();
  // A null expected text means the conversion must throw, and the exception type caught must agree
  // with the overflow flag.
  if (!c.expected) {
    try {
      (void)source.ChangeType(c.target);
      // Reached only if ChangeType returned normally, so a missing exception fails the case.
      FAIL() << "conversion succeeded";
    } catch (const VariantOverflowError& e) {
      EXPECT_TRUE(c.overflow) << e.what();
    } catch (const VariantTypeCastError& e) {
      EXPECT_FALSE(c.overflow) << e.what();
      // The message names both types.
      EXPECT_NE(std::string(e.what()).find(VarTypeName(source.Type())), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(VarTypeName(c.target)), std::string::npos) << e.what();
    }
    return;
  }
  const Variant converted = source.ChangeType(c.target);
  // Both the resulting type and its text are checked, so a conversion that lands on the wrong type
  // fails even when its text matches.
  EXPECT_EQ(converted.Type(), c.target);
  EXPECT_EQ(converted.ToString(), c.expected);
}

// Halfway values round to even: 2.5 to 2, 3.5 to 4, -2.5 to -2. Currency holds the value times
// 10000, so Currency(25000) is 2.5 and becomes 2, and Currency(123450) prints as 12.345. True
// becomes -1. A date value counts days, with the fraction as the time of day, so 0.75 prints as
// 18:00:00 and a whole number prints without a time.
const ConversionCase kConversions[] = {
    // Float to integer: half to even, overflow outside the range.
    {"HalfDownToEven", [] { return Variant(2.5); }, VT_I4, "2"},
    {"HalfUpToEven", [] { return Variant(3.5); }, VT_I4, "4"},
    {"NegativeHalf", [] { return Variant(-2.5); }, VT_I4, "-2"},
    {"NearlyHalf", [] { return Variant(2.4999); }, VT_I4, "2"},
    {"Int32Max", [] { return Variant(2147483647.0); }, VT_I4, "2147483647"},
    {"Int32Overflow", [] { return Variant(2147483648.0); }, VT_I4, nullptr, true},
    {"ByteOverflow", [] { return Variant(256); }, VT_UI1, nullptr, true},
    {"ByteNegative", [] { return Variant(-1); }, VT_UI1, nullptr, true},
    {"I2Overflow", [] { return Variant(40000); }, VT_I2, nullptr, true},
    {"NanToInt", [] { return Variant(std::nan("")); }, VT_I4, nullptr, true},
    {"CurrencyToInt", [] { return Variant::Currency(25000); }, VT_I4, "2"},
    {"CurrencyToIntUp", [] { return Variant::Currency(35000); }, VT_I4, "4"},
    // Empty converts to zero values, Null to nothing.
    {"EmptyToInt", [] { return Variant(); }, VT_I4, "0"},
    {"EmptyToBool", [] { return Variant(); }, VT_BOOL, "False"},
    {"EmptyToText", [] { return Variant(); }, VT_BSTR, ""},
    {"EmptyToDate", [] { return Variant(); }, VT_DATE, "30.12.1899"},
    {"NullToInt", [] { return Variant::Null(); }, VT_I4, nullptr},
    {"NullToText", [] { return Variant::Null(); }, VT_BSTR, nullptr},
    // Text to number: "." and ",", blanks around, nothing else.
    {"TextToInt", [] { return Text(" 42 "); }, VT_I4, "42"},
    {"TextDotToDouble", [] { return Text("1.5"); }, VT_R8, "1.5"},
    {"TextCommaToDouble", [] { return Text("1,5"); }, VT_R8, "1.5"},
    {"TextExponent", [] { return Text("1e3"); }, VT_R8, "1000"},
    {"TextHalfToInt", [] { return Text("2.5"); }, VT_I4, "2"},
    {"LettersToInt", [] { return Text("12a"); }, VT_I4, nullptr},
    {"EmptyTextToInt", [] { return Text(""); }, VT_I4, nullptr},
    {"HugeTextToInt", [] { return Text("1e400"); }, VT_R8, nullptr},
    // Text to Boolean: True/False in any letter case, and numbers.
    {"TrueText", [] { return Text("tRuE"); }, VT_BOOL, "True"},
    {"FalseText", [] { return Text("FALSE"); }, VT_BOOL, "False"},
    {"OneText", [] { return Text("1"); }, VT_BOOL, "True"},
    {"ZeroText", [] { return Text("0"); }, VT_BOOL, "False"},
    {"YesText", [] { return Text("yes"); }, VT_BOOL, nullptr},
    {"NumberToBool", [] { return Variant(0.25); }, VT_BOOL, "True"},
    // Boolean to text and numbers.
    {"TrueToInt", [] { return Variant(true); }, VT_I4, "-1"},
    {"FalseToText", [] { return Variant(false); }, VT_BSTR, "False"},
    // Numbers to text: general format, "." always.
    {"DoubleToText", [] { return Variant(0.1); }, VT_BSTR, "0.1"},
    {"SingleToText", [] { return Variant::R4(0.1f); }, VT_BSTR, "0.1"},
    {"SmallDoubleToText", [] { return Variant(0.00001); }, VT_BSTR, "1E-5"},
    {"BigDoubleToText", [] { return Variant(1e15); }, VT_BSTR, "1E15"},
    {"CurrencyToText", [] { return Variant::Currency(123450); }, VT_BSTR, "12.345"},
    {"NegativeCurrencyToText", [] { return Variant::Currency(-5); }, VT_BSTR, "-0.0005"},
    {"Int64ToText", [] { return Variant::I8(-9223372036854775807LL - 1); }, VT_BSTR, "-9223372036854775808"},
    // Currency: scaled by 10000, half to even.
    {"DoubleToCurrency", [] { return Variant(12.3456); }, VT_CY, "12.3456"},
    {"DoubleToCurrencyHalfEven", [] { return Variant(0.00005); }, VT_CY, "0"},
    {"DoubleToCurrencyHalfEvenUp", [] { return Variant(0.00015); }, VT_CY, "0.0002"},
    {"CurrencyOverflow", [] { return Variant(1e16); }, VT_CY, nullptr, true},
    {"NegativeDoubleToCurrency", [] { return Variant(-1.23456789); }, VT_CY, "-1.2346"},
    {"LargeDoubleToCurrency", [] { return Variant(922337203685477.0); }, VT_CY, "922337203685477"},
    // Dates: text forms both ways.
    {"DateToText", [] { return Variant::Date(42076.5); }, VT_BSTR, "13.03.2015 12:00:00"},
    {"MidnightToText", [] { return Variant::Date(42076.0); }, VT_BSTR, "13.03.2015"},
    {"TimeOnlyToText", [] { return Variant::Date(0.75); }, VT_BSTR, "18:00:00"},
    {"DottedTextToDate", [] { return Text("13.03.2015 12:00:00"); }, VT_DATE, "13.03.2015 12:00:00"},
    {"IsoTextToDate", [] { return Text("2015-03-13 06:30"); }, VT_DATE, "13.03.2015 06:30:00"},
    {"IsoDateOnly", [] { return Text("2015-03-13"); }, VT_DATE, "13.03.2015"},
    {"BadDay", [] { return Text("31.02.2015"); }, VT_DATE, nullptr},
    {"NoDate", [] { return Text("tomorrow"); }, VT_DATE, nullptr},
    // Objects and arrays do not become scalars.
    {"ArrayToInt", [] { return Variant::Array(2); }, VT_I4, nullptr},
    {"TextToDispatch", [] { return Text("x"); }, VT_DISPATCH, nullptr},
};

// The name lambda turns each case name into the test-name suffix, so the names must stay
// alphanumeric and unique for gtest to accept them.
INSTANTIATE_TEST_SUITE_P(Table, ConversionTest, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VariantText, RoundTripsUtf8ThroughUtf16) {
  // Ten characters come before the escaped final character, which takes two UTF-16 units, so the
  // UTF-16 length is 12.
  const std::string text = "Товар № 1 \xF0\x9F\x93\xA6";
  const Variant v(text);
  EXPECT_EQ(v.Type(), VT_BSTR);
  EXPECT_EQ(v.ToString(), text);
  EXPECT_EQ(v.ToU16String().size(), 12u);  // the emoji is a surrogate pair
}

TEST(VariantArray, BoundsDimensionsAndElements) {
  // Each bound is {element count, lower bound}: dimension 1 has 3 elements from -1, so its upper
  // bound is 1; dimension 2 has 2 elements from 5, so its upper bound is 6.
  const SAFEARRAYBOUND bounds[2] = {{3, -1}, {2, 5}};
  Variant a = Variant::ArrayBounds(bounds);
  EXPECT_EQ(a.Dims(), 2u);
  EXPECT_EQ(a.LBound(1), -1);
  EXPECT_EQ(a.UBound(1), 1);
  EXPECT_EQ(a.LBound(2), 5);
  EXPECT_EQ(a.UBound(2), 6);
  // Put and At take one index per dimension, in dimension order, and each index is checked against
  // that dimension's bounds.
  a.Put(1, 6, Variant("corner"));
  a.Put(-1, 5, Variant(7));
  EXPECT_EQ(a.At(1, 6).ToString(), "corner");
  EXPECT_EQ(a.At(-1, 5).ToInt32(), 7);
  // An element never written reads back as Empty.
  EXPECT_TRUE(a.At(0, 5).IsEmpty());

  EXPECT_THROW(a.At(2, 5), VariantBadIndexError);
  EXPECT_THROW(a.At(-2, 5), VariantBadIndexError);
  EXPECT_THROW(a.At(0), VariantBadIndexError);  // wrong dimension count
  EXPECT_THROW(a.UBound(3), VariantBadIndexError);
  EXPECT_THROW(Variant(1).UBound(), VariantNotArrayError);
}

TEST(VariantArray, EmptyArrayHasUpperBoundBelowLower) {
  // A dimension with zero elements reports an upper bound one below its lower bound, here -1
  // against 0, and any index into it is out of range.
  Variant a = Variant::Array2(0, 3);
  EXPECT_EQ(a.UBound(1), -1);
  EXPECT_EQ(a.Count(1), 0u);
  EXPECT_EQ(a.Count(2), 3u);
  EXPECT_THROW(a.At(0, 0), VariantBadIndexError);
}

TEST(VariantArray, CopiesAreDeepAndNestedArraysAreOwned) {
  Variant inner = Variant::ArrayOf({Variant("a"), Variant(2)});
  Variant outer = Variant::ArrayOf({inner, Variant("b")});
  Variant copy = outer;
  // Changing the copy must leave the original's element as it was, showing that the outer array is
  // not shared.
  copy.Put(1, Variant("changed"));
  EXPECT_EQ(outer.At(1).ToString(), "b");
  EXPECT_NE(outer.Ref(0).parray, copy.Ref(0).parray);  // the nested array is copied too
  EXPECT_EQ(copy.At(0).At(0).ToString(), "a");
}

TEST(VariantArray, RejectsSizesThatOverflow) {
  // The product of three counts of 0xFFFFFFFF is near 2 to the 96th, beyond any allocatable size,
  // so construction throws bad_alloc; giving no bounds at all is an index error instead.
  const SAFEARRAYBOUND huge[3] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
  EXPECT_THROW(Variant::ArrayBounds(huge), std::bad_alloc);
  EXPECT_THROW(Variant::ArrayBounds({}), VariantBadIndexError);
}

TEST(VariantReferences, ChainsAndTypedReferencesReadThrough) {
  Variant target("deep");
  VARIANT ref1;
  AutVariantInit(&ref1);
  ref1.vt = VT_BYREF | VT_VARIANT;
  // ref1 points at target's storage and ref2 points at ref1, a two-step chain that reads must
  // follow to its end.
  ref1.pvarVal = target.RawPtr();
  VARIANT ref2;
  AutVariantInit(&ref2);
  ref2.vt = VT_BYREF | VT_VARIANT;
  ref2.pvarVal = &ref1;
  const Variant chain(ref2);  // copies the reference itself
  // Type reports the type at the end of the chain, not VT_BYREF.
  EXPECT_EQ(chain.Type(), VT_BSTR);
  EXPECT_EQ(chain.ToString(), "deep");

  VARIANT_BOOL flag = VARIANT_TRUE;
  VARIANT typed;
  AutVariantInit(&typed);
  typed.vt = VT_BYREF | VT_BOOL;
  typed.pboolVal = &flag;
  // A typed reference is read through pboolVal, so flag's VARIANT_TRUE gives true and -1.
  Variant by_ref(typed);
  EXPECT_EQ(by_ref.Type(), VT_BOOL);
  EXPECT_TRUE(by_ref.ToBool());
  EXPECT_EQ(by_ref.ToInt32(), -1);

  // Copy with indirection yields an owned value that outlives the referenced one.
  VARIANT owned;
  AutVariantInit(&owned);
  ASSERT_EQ(AutVariantCopyInd(&owned, &ref2), S_OK);
  // Overwriting target shows that owned holds its own copy of the text rather than a reference
  // into target.
  target = Variant(1);
  EXPECT_EQ(owned.vt, VT_BSTR);
  EXPECT_EQ(Variant::Attach(owned).ToString(), "deep");
}

TEST(VariantReferences, CyclicChainIsRefused) {
  VARIANT a, b;
  AutVariantInit(&a);
  AutVariantInit(&b);
  // a and b point at each other, so the chain never ends; both calls must refuse it with
  // E_INVALIDARG instead of looping.
  a.vt = b.vt = VT_BYREF | VT_VARIANT;
  a.pvarVal = &b;
  b.pvarVal = &a;
  VARIANT out;
  AutVariantInit(&out);
  EXPECT_EQ(AutVariantCopyInd(&out, &a), E_INVALIDARG);
  EXPECT_EQ(AutVariantChangeType(&out, &a, 0, VT_I4), E_INVALIDARG);
}

TEST(VariantOwnership, MoveLeavesEmptyAndSelfAssignmentKeepsValue) {
  Variant a("text");
  Variant b = std::move(a);
  EXPECT_TRUE(a.IsEmpty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(b.ToString(), "text");
  Variant& alias = b;
  // Self-assignment through an alias keeps the text, so the old value is not released before the
  // copy is taken.
  b = alias;
  EXPECT_EQ(b.ToString(), "text");
  // Detach hands the raw VARIANT to the caller and leaves b Empty; the caller then frees it with
  // AutVariantClear.
  VARIANT raw = b.Detach();
  EXPECT_TRUE(b.IsEmpty());
  AutVariantClear(&raw);
}

}  // namespace
}  // namespace dct

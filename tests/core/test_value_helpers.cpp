// The shared value helpers: type names, edited text to values, array readers with defaults, module path and
// equipment type names.
#include "core/value_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "platform/errors.h"

namespace dct {
namespace {

// Any value outside the four known types gets empty text.
TEST(ValueHelpers, DataTypeNames) {
  EXPECT_EQ(DataTypeName(dtNumber), "Number");
  EXPECT_EQ(DataTypeName(dtString), "String");
  EXPECT_EQ(DataTypeName(dtDateTime), "Date");
  EXPECT_EQ(DataTypeName(dtBoolean), "Boolean");
  EXPECT_EQ(DataTypeName(static_cast<TDataType>(7)), "");
}

// Text becomes the setting's type: numbers accept a comma or a dot as decimal mark and fall back
// to 0 when unparsable; dates take day.month.year with an optional time and stay text when
// unparsable; booleans are true only for the word "true" in any case, so "1" and empty text give
// False.
TEST(ValueHelpers, TextToSettingValue) {
  struct Case {
    TDataType type;
    const char* text;
    VARTYPE vt;
    std::string as_text;
  };
  for (const Case& c : {Case{dtNumber, "12,5", VT_R8, "12.5"}, Case{dtNumber, "1.5", VT_R8, "1.5"},
                        Case{dtNumber, "abc", VT_R8, "0"}, Case{dtString, "12", VT_BSTR, "12"},
                        Case{dtDateTime, "13.03.2015", VT_DATE, "13.03.2015"},
                        Case{dtDateTime, "13.03.2015 10:20:30", VT_DATE, "13.03.2015 10:20:30"},
                        Case{dtDateTime, "завтра", VT_BSTR, "завтра"}, Case{dtBoolean, "tRUE", VT_BOOL, "True"},
                        Case{dtBoolean, "1", VT_BOOL, "False"}, Case{dtBoolean, "", VT_BOOL, "False"}}) {
    Variant v = TextToSettingValue(c.type, c.text);
    EXPECT_EQ(v.Type(), c.vt) << c.text;
    EXPECT_EQ(v.ToString(), c.as_text) << c.text;
  }
}

// A slot exists only when the value is an array, the index is not above the upper bound and the
// element is not Null. An index below the lower bound throws VariantBadIndexError, and so does a
// two-dimensional array.
TEST(ValueHelpers, OneDimensionalReaders) {
  Variant three = Variant::ArrayOf({Variant("a"), Variant::Null(), Variant(2.5)});
  EXPECT_FALSE(ArrayValueExists(Variant(), 0));
  EXPECT_FALSE(ArrayValueExists(Variant("not an array"), 0));
  EXPECT_TRUE(ArrayValueExists(three, 0));
  EXPECT_FALSE(ArrayValueExists(three, 1));  // Null
  EXPECT_FALSE(ArrayValueExists(three, 3));  // above the upper bound
  EXPECT_THROW(ArrayValueExists(three, -1), VariantBadIndexError);
  EXPECT_THROW(ArrayValueExists(Variant::Array2(2, 2), 0), VariantBadIndexError);

  // The readers return the default when the slot does not exist and convert the element otherwise;
  // a conversion that fails throws rather than falling back to the default.
  EXPECT_EQ(GetArrayValueStr(three, 0, "d"), "a");
  EXPECT_EQ(GetArrayValueStr(three, 1, "d"), "d");
  EXPECT_EQ(GetArrayValueStr(three, 3, "d"), "d");
  EXPECT_EQ(GetArrayValueStr(Variant(), 0, "d"), "d");
  EXPECT_EQ(GetArrayValueInt(three, 2, 9), 2);  // half to even
  EXPECT_EQ(GetArrayValueInt(three, 1, 9), 9);
  EXPECT_EQ(GetArrayValueDbl(three, 2, 0), 2.5);
  EXPECT_TRUE(GetArrayValueBool(three, 2, false));
  EXPECT_TRUE(GetArrayValueBool(three, 5, true));
  EXPECT_THROW(GetArrayValueInt(three, 0, 0), VariantTypeCastError);
}

// The same rules with two indexes: out of range in either dimension reads as absent, an unset
// element counts as absent too, and a one-dimensional array throws.
TEST(ValueHelpers, TwoDimensionalReaders) {
  Variant grid = Variant::Array2(2, 3);
  grid.Put(1, 2, Variant("x"));
  grid.Put(0, 1, Variant(4.5));
  grid.Put(1, 0, Variant(true));
  EXPECT_TRUE(Array2ValueExists(grid, 1, 2));
  EXPECT_FALSE(Array2ValueExists(grid, 0, 0));
  EXPECT_FALSE(Array2ValueExists(grid, 2, 0));
  EXPECT_FALSE(Array2ValueExists(grid, 0, 3));
  EXPECT_FALSE(Array2ValueExists(Variant(), 0, 0));
  EXPECT_THROW(Array2ValueExists(Variant::ArrayOf({Variant(1)}), 0, 0), VariantBadIndexError);
  EXPECT_EQ(GetArray2ValueStr(grid, 1, 2, "d"), "x");
  EXPECT_EQ(GetArray2ValueStr(grid, 0, 0, "d"), "d");
  EXPECT_EQ(GetArray2ValueDbl(grid, 0, 1, 0), 4.5);
  EXPECT_EQ(GetArray2ValueDbl(grid, 1, 1, -1), -1);
  EXPECT_TRUE(GetArray2ValueBool(grid, 1, 0, false));
  EXPECT_FALSE(GetArray2ValueBool(grid, 1, 1, false));
}

// Compares against the running executable's path from /proc/self/exe; readlink writes no
// terminator, so the length it returns builds the string.
TEST(ValueHelpers, DriverModulePathIsThisProgram) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(DriverModulePath(), std::string(self, static_cast<size_t>(n)));
}

// Names match case-sensitively, and an unknown name, the empty one included, comes back unchanged.
TEST(ValueHelpers, DeviceTypeDisplayNames) {
  EXPECT_EQ(DeviceTypeDisplayName("Scanner"), "Сканер штрихкодов");
  EXPECT_EQ(DeviceTypeDisplayName("DataCollectionTerminal"), "Терминал сбора данных");
  EXPECT_EQ(DeviceTypeDisplayName("CoffeeMachine"), "Кофемашина");
  EXPECT_EQ(DeviceTypeDisplayName("scanner"), "scanner");
  EXPECT_EQ(DeviceTypeDisplayName(""), "");
}

}  // namespace
}  // namespace dct

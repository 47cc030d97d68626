// The settings list and its typed reads, through a component object as device classes use it.
#include "core/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base_object.h"

namespace dct {
namespace {

// Makes the protected AddSetting callable here; everything else comes from TBaseObject unchanged.
class SettingsObject : public TBaseObject {
 public:
  using TBaseObject::AddSetting;
  using TBaseObject::TBaseObject;
};

class SettingsTest : public testing::Test {
 protected:
  // A fresh object for each test, so every test starts with an empty settings list.
  ComPtr<SettingsObject> object = TBaseObject::Make<SettingsObject>();
};

// IDs match regardless of case. Declaring an existing ID again keeps its slot, the first ID
// spelling, the display name and the type, and replaces value, default, read-only flag and
// description, so the list still has two entries and the value 5 set in between is lost.
TEST_F(SettingsTest, RedeclarationKeepsPositionNameAndType) {
  object->AddSetting("DefaultTimeOut", dtNumber, Variant(120), false, "Таймаут", "первое");
  object->AddSetting("Other", dtString, Variant("x"), false, "Другое", "");
  object->SetSettingValue("DefaultTimeOut", Variant(5));
  object->AddSetting("defaulttimeout", dtString, Variant(60), true, "Новое имя", "второе");
  ASSERT_EQ(object->GetSettingItem(2), nullptr);
  PSettingStruct first = object->GetSettingItem(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ID, "DefaultTimeOut");
  EXPECT_EQ(first->Name, "Таймаут");
  EXPECT_EQ(first->ValueType, dtNumber);
  EXPECT_EQ(first->Value.ToInt32(), 60);
  EXPECT_EQ(first->Default.ToInt32(), 60);
  EXPECT_TRUE(first->ReadOnly);
  EXPECT_EQ(first->Description, "второе");
  EXPECT_EQ(object->SettingsList(1)->ID, "Other");
  // A negative index gives null, just as an index past the end does.
  EXPECT_EQ(object->GetSettingItem(-1), nullptr);
}

// Each "Ж" takes two bytes in UTF-8, so the cut at 255 characters leaves 510 bytes: the limit
// counts characters, not bytes, for both ID and name.
TEST_F(SettingsTest, LongIdsAndNamesAreCutAt255Characters) {
  std::string long_id;
  for (int i = 0; i < 300; ++i) long_id += "Ж";
  object->AddSetting(long_id, dtString, Variant(), false, long_id, "");
  EXPECT_EQ(object->GetSettingItem(0)->ID, long_id.substr(0, 255 * 2));
  EXPECT_EQ(object->GetSettingItem(0)->Name.size(), 255u * 2);
}

// Typed reads convert whatever is stored: 2.5 rounds to 2 and 3.5 to 4 (half to even), digit text
// parses, currency is scaled by 10000 so 2.5 gives 25000, and text that is no number or a value
// beyond 32 bits throws.
TEST_F(SettingsTest, TypedReadsConvertAndFailLoudly) {
  object->AddSetting("Half", dtNumber, Variant(2.5), false, "", "");
  object->AddSetting("OddHalf", dtNumber, Variant(3.5), false, "", "");
  object->AddSetting("Digits", dtNumber, Variant("17"), false, "", "");
  object->AddSetting("Word", dtString, Variant("abc"), false, "", "");
  object->AddSetting("Flag", dtBoolean, Variant("true"), false, "", "");
  object->AddSetting("Huge", dtNumber, Variant(3e10), false, "", "");
  object->AddSetting("Nothing", dtString, Variant::Null(), false, "", "");
  EXPECT_EQ(object->GetSettingValueInt("Half"), 2);
  EXPECT_EQ(object->GetSettingValueInt("oddhalf"), 4);
  EXPECT_EQ(object->GetSettingValueInt("Digits"), 17);
  EXPECT_EQ(object->GetSettingValueCurr("Half"), 25000);
  EXPECT_EQ(object->GetSettingValueDbl("Half"), 2.5);
  EXPECT_EQ(object->GetSettingValueStr("Half"), "2.5");
  EXPECT_TRUE(object->GetSettingValueBool("Flag"));
  EXPECT_THROW(object->GetSettingValueInt("Word"), VariantTypeCastError);
  EXPECT_THROW(object->GetSettingValueInt("Huge"), VariantOverflowError);
  // Null has no string form, so the string read throws instead of giving empty text.
  EXPECT_THROW(object->GetSettingValueStr("Nothing"), VariantTypeCastError);
  // Unknown IDs read as the zero value of the type.
  EXPECT_TRUE(object->GetSettingValue("Unknown").IsEmpty());
  EXPECT_EQ(object->GetSettingValueInt("Unknown"), 0);
  EXPECT_EQ(object->GetSettingValueStr("Unknown"), "");
  EXPECT_FALSE(object->GetSettingValueBool("Unknown"));
  EXPECT_EQ(object->GetSettingValueDate("Unknown"), 0.0);
  EXPECT_FALSE(object->GetSettingReadOnly("Unknown"));
}

// SetSettingValue stores any value as given, even text into a number setting marked read-only;
// GetSettingValue with true reads the default instead, and SetAllSettingsDefault copies each
// default back over its value.
TEST_F(SettingsTest, ValuesAreNotCheckedAgainstTypeOrReadOnly) {
  object->AddSetting("Fixed", dtNumber, Variant(1), true, "", "");
  object->SetSettingValue("FIXED", Variant("42"));
  EXPECT_EQ(object->GetSettingValue("Fixed").Type(), VT_BSTR);
  EXPECT_EQ(object->GetSettingValueInt("Fixed"), 42);
  EXPECT_EQ(object->GetSettingValue("Fixed", true).ToInt32(), 1);
  EXPECT_TRUE(object->GetSettingReadOnly("fixed"));
  object->SetSettingValue("Missing", Variant(1));  // nothing happens
  object->SetAllSettingsDefault();
  EXPECT_EQ(object->GetSettingValue("Fixed").Type(), VT_I4);
}

// The stored value is copied out of the by-reference wrapper, so it is still a BSTR with the right
// text after the caller's variable has been destroyed.
TEST_F(SettingsTest, StoredValuesNeverReferToTheCallersMemory) {
  object->AddSetting("Text", dtString, Variant(), false, "", "");
  {
    Variant host("host text");
    VARIANT ref;
    AutVariantInit(&ref);
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = host.RawPtr();
    object->SetSettingValue("Text", Variant::Attach(ref));
  }
  EXPECT_EQ(object->GetSettingValue("Text").Raw().vt, VT_BSTR);
  EXPECT_EQ(object->GetSettingValueStr("Text"), "host text");
}

// The reader must never see a partly written value: every text the writer stores parses to at
// least 1000.
TEST_F(SettingsTest, ReadsFromAnotherThreadWhileValuesChange) {
  object->AddSetting("Timeout", dtString, Variant("1000"), false, "", "");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) EXPECT_GE(object->GetSettingValueInt("Timeout"), 1000);
  });
  for (int i = 0; i < 2000; ++i) object->SetSettingValue("Timeout", Variant(std::to_string(1000 + i)));
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace dct

/*
 * Gathers small conversions used around settings and array arguments. These are names of setting
 * types, parsing setting text into a typed Variant, and reading one- and two-dimensional array
 * Variants with fallbacks. The file also gives the driver module path and Russian display names
 * for equipment type IDs. Every array getter goes through ArrayValueExists or Array2ValueExists,
 * which decide whether an element is present before it is converted.
 */
#include "core/value_helpers.h"

#include "platform/module_info.h"
#include "platform/text.h"

namespace dct {

std::string DataTypeName(TDataType type) {
  switch (type) {
    case dtNumber:
      return "Number";
    case dtString:
      return "String";
    case dtDateTime:
      return "Date";
    case dtBoolean:
      return "Boolean";
  }
  // Reached only for a value outside the four enumerators, which gives empty text.
  return {};
}

Variant TextToSettingValue(TDataType type, std::string_view text) {
  // Unparsable text gives 0 for a number and stays a string for a date. A Boolean is true only for
  // the text True in any ASCII case, so "1" or "yes" give false.
  switch (type) {
    case dtNumber:
      return Variant(ParseDecimal(text).value_or(0.0));
    case dtDateTime: {
      double date = 0;
      if (TextToDate(text, date)) return Variant::Date(date);
      return Variant(text);
    }
    case dtBoolean:
      return Variant(EqualIgnoreAsciiCase(text, "True"));
    case dtString:
      break;
  }
  return Variant(text);
}

bool ArrayValueExists(const Variant& value, int32_t index) {
  if (value.IsEmpty() || !value.IsArray()) return false;
  // Only the upper bound of dimension 1 is compared here. An element that is Empty or Null counts
  // as missing, so GetArrayValueInt returns default_value both for an index past UBound and for an
  // Empty element.
  if (index > value.UBound(1)) return false;
  return !value.At(index).IsEmptyOrNull();
}

bool Array2ValueExists(const Variant& value, int32_t i, int32_t j) {
  if (value.IsEmpty() || !value.IsArray()) return false;
  if (i > value.UBound(1)) return false;
  // Each index is checked against the upper bound of its own dimension before At reads the
  // element.
  if (j > value.UBound(2)) return false;
  return !value.At(i, j).IsEmptyOrNull();
}

std::string GetArrayValueStr(const Variant& value, int32_t index, const std::string& default_value) {
  return ArrayValueExists(value, index) ? value.At(index).ToString() : default_value;
}

int32_t GetArrayValueInt(const Variant& value, int32_t index, int32_t default_value) {
  return ArrayValueExists(value, index) ? value.At(index).ToInt32() : default_value;
}

double GetArrayValueDbl(const Variant& value, int32_t index, double default_value) {
  return ArrayValueExists(value, index) ? value.At(index).ToDouble() : default_value;
}

bool GetArrayValueBool(const Variant& value, int32_t index, bool default_value) {
  return ArrayValueExists(value, index) ? value.At(index).ToBool() : default_value;
}

std::string GetArray2ValueStr(const Variant& value, int32_t i, int32_t j, const std::string& default_value) {
  return Array2ValueExists(value, i, j) ? value.At(i, j).ToString() : default_value;
}

double GetArray2ValueDbl(const Variant& value, int32_t i, int32_t j, double default_value) {
  return Array2ValueExists(value, i, j) ? value.At(i, j).ToDouble() : default_value;
}

bool GetArray2ValueBool(const Variant& value, int32_t i, int32_t j, bool default_value) {
  return Array2ValueExists(value, i, j) ? value.At(i, j).ToBool() : default_value;
}

std::string DriverModulePath() { return ModuleFilePath(); }

std::string DeviceTypeDisplayName(std::string_view type_name) {
  struct Entry {
    std::string_view id;
    const char* name;
  };
  static constexpr Entry kNames[] = {
      {"Unknown", "Неизвестный тип"},
      {"Template", "Шаблон"},
      {"Scanner", "Сканер штрихкодов"},
      {"FiscalPrinter", "Фискальный регистратор"},
      {"AcquiringTerminal", "Эквайринг-терминал"},
      {"DataCollectionTerminal", "Терминал сбора данных"},
      {"LineDisplay", "Дисплей покупателя"},
      {"CardReader", "Считыватель карт"},
      {"Scale", "Электронные весы"},
      {"ServicePrinter", "Сервисный принтер"},
      {"AccessController", "Контроллер доступа"},
      {"LabelPrinter", "Принтер этикеток"},
      {"BiometricReader", "Биометрический считыватель"},
      {"ElectronicLocks", "Электронные замки"},
      {"SMSCommunicator", "СМС-коммуникатор"},
      {"EventLogger", "Регистратор событий"},
      {"TimePhasedServicesController", "Контроллер временных услуг"},
      {"CustomerFeedbackTerminal", "Терминал опроса клиентов"},
      {"BillValidator", "Купюроприемник"},
      {"CoffeeMachine", "Кофемашина"},
  };
  // Matching is exact and case-sensitive; an unknown ID is returned unchanged as its own display
  // name.
  for (const auto& entry : kNames)
    if (entry.id == type_name) return entry.name;
  return std::string(type_name);
}

}  // namespace dct

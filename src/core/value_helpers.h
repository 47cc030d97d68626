// Small value helpers shared by the device classes and the settings windows: type names toward the host,
// edited text to a typed value, reading optional elements of host arrays with defaults, the module's own path
// and the user's names of equipment types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "platform/variant.h"

namespace dct {

// "Number", "String", "Date", "Boolean"; empty for a value outside the enumeration.
std::string DataTypeName(TDataType type);
// Edited text as a value of the declared type: a number (0 when the text is none), the text, a date (the text
// itself when it is no date), or a Boolean (true only for "True" in any letter case).
Variant TextToSettingValue(TDataType type, std::string_view text);

// Whether element index of a one-dimensional array is present (neither Empty nor Null). False for a value that
// is no array and for an index above the upper bound; an index below the lower bound or an array of another
// dimension count raises VariantBadIndexError.
bool ArrayValueExists(const Variant& value, int32_t index);
// The same for element [i, j] of a two-dimensional array.
bool Array2ValueExists(const Variant& value, int32_t i, int32_t j);

// The element converted (conversion failures propagate) when present, otherwise the default.
std::string GetArrayValueStr(const Variant& value, int32_t index, const std::string& default_value);
int32_t GetArrayValueInt(const Variant& value, int32_t index, int32_t default_value);
double GetArrayValueDbl(const Variant& value, int32_t index, double default_value);
bool GetArrayValueBool(const Variant& value, int32_t index, bool default_value);
std::string GetArray2ValueStr(const Variant& value, int32_t i, int32_t j, const std::string& default_value);
double GetArray2ValueDbl(const Variant& value, int32_t i, int32_t j, double default_value);
bool GetArray2ValueBool(const Variant& value, int32_t i, int32_t j, bool default_value);

// Full path of the module file that holds the driver's code (not the host program); the whole path, however
// long.
std::string DriverModulePath();

// The user's name of an equipment type identifier (exact match, letter case included); other identifiers
// come back unchanged.
std::string DeviceTypeDisplayName(std::string_view type_name);

}  // namespace dct

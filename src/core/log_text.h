// The log form of a value, as the debug log shows arguments, results and settings.
#pragma once

#include <string>

#include "dct_automation.h"
#include "platform/variant.h"

namespace dct {

// Arrays: "[" + nested "(...)" groups, the last dimension outermost, elements separated by "; " within the first
// dimension. Scalars: EMPTY, NULL, integers in decimal, numbers in the general format, dates as date text,
// strings in single quotes with each CR LF shown as backslash-n, objects as "$" + the pointer in hex, Booleans
// as True/False, a byte as the character of that code, a reference to a Variant as the plain text of its value;
// other types give empty text. References to typed values show the value they refer to.
std::string VariantToLogText(const VARIANT& value);
inline std::string VariantToLogText(const Variant& value) { return VariantToLogText(value.Raw()); }

}  // namespace dct

/*
 * Renders a VARIANT as one line of log text. VariantToLogText switches on the type. References to
 * Variants are followed to their target, arrays go to ArrayText, and scalars go to small
 * formatters for strings, pointers and bytes. ArrayText walks a SAFEARRAY of any rank through
 * AppendGroup, which recurses from the highest dimension down. AppendGroup calls back into
 * VariantToLogText for each element and shares one index vector across the recursion.
 */
#include "core/log_text.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "platform/text.h"

namespace dct {
namespace {

std::string QuotedText(BSTR text) {
  std::string utf8 = Utf16ToUtf8(std::u16string_view(text ? text : u"", AutSysStringLen(text)));
  std::string out = "'";
  out.reserve(utf8.size() + 2);
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Only a CR directly followed by LF becomes backslash-n; a lone CR or LF is copied unchanged.
    if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') {
      out += "\\n";
      ++i;
    } else {
      out += utf8[i];
    }
  }
  out += '\'';
  return out;
}

std::string PointerText(const void* pointer) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "$%08" PRIXPTR, reinterpret_cast<uintptr_t>(pointer));
  return buffer;
}

std::string ByteText(uint8_t byte) {
  // The byte is read as the character with that code point (Latin-1), written in UTF-8.
  return Utf16ToUtf8(std::u16string(1, static_cast<char16_t>(byte)));
}

// Each level sets its own index entry, and the lower levels fill the rest before an element is
// read. Only dimension 1 puts "; " between items, so a 2 by 3 array prints as [((a; b)(c; d)(e;
// f))]. i is 64-bit so the loop cannot overflow when upper is the largest int32.
void AppendGroup(const SAFEARRAY* array, uint32_t dim, std::vector<int32_t>& index, std::string& out) {
  int32_t lower = 0, upper = -1;
  AutSafeArrayGetLBound(array, dim, &lower);
  AutSafeArrayGetUBound(array, dim, &upper);
  out += '(';
  for (int64_t i = lower; i <= upper; ++i) {
    index[dim - 1] = static_cast<int32_t>(i);
    if (dim == 1) {
      void* element = nullptr;
      if (AutSafeArrayPtrOfIndex(array, index.data(), &element) == S_OK && element)
        out += VariantToLogText(*static_cast<const VARIANT*>(element));
      if (i != upper) out += "; ";
    } else {
      AppendGroup(array, dim - 1, index, out);
    }
  }
  out += ')';
}

std::string ArrayText(const SAFEARRAY* array) {
  if (!array) return "[]";
  uint32_t dims = AutSafeArrayGetDim(array);
  if (dims == 0) return "[]";
  std::vector<int32_t> index(dims, 0);
  std::string out = "[";
  AppendGroup(array, dims, index, out);
  out += ']';
  return out;
}

}  // namespace

std::string VariantToLogText(const VARIANT& value) {
  const VARTYPE vt = value.vt;
  if (vt == (VT_BYREF | VT_VARIANT)) {
    if (!value.pvarVal) return {};
    const VARIANT* target = value.pvarVal;
    // Chains of Variant references are followed for at most 64 hops, so a cycle cannot loop
    // forever. A conversion error while converting the target gives empty text.
    for (int hops = 0; target->vt == (VT_BYREF | VT_VARIANT) && target->pvarVal && hops < 64; ++hops)
      target = target->pvarVal;
    if (target->vt & VT_ARRAY) return VariantToLogText(*target);
    try {
      return Variant(*target).ToString();
    } catch (const std::exception&) {
      return {};
    }
  }
  const bool byref = (vt & VT_BYREF) != 0;
  // A by-reference value with a null pointer gives empty text instead of being dereferenced.
  if (byref && !value.byref) return {};
  if (vt & VT_ARRAY) return ArrayText(byref ? *value.pparray : value.parray);
  switch (vt & ~VT_BYREF) {
    case VT_EMPTY:
      return "EMPTY";
    case VT_NULL:
      return "NULL";
    case VT_I2:
      return std::to_string(byref ? *value.piVal : value.iVal);
    case VT_I4:
      return std::to_string(byref ? *value.plVal : value.lVal);
    case VT_R4:
      return FormatGeneral(byref ? *value.pfltVal : value.fltVal);
    case VT_R8:
      return FormatGeneral(byref ? *value.pdblVal : value.dblVal);
    case VT_CY:
      // Currency is a 64-bit count of ten-thousandths, so 12345 becomes 1.2345.
      return FormatGeneral(static_cast<double>((byref ? *value.pcyVal : value.cyVal).int64) / 10000.0);
    case VT_DATE:
      return DateToText(byref ? *value.pdate : value.date);
    case VT_BSTR:
      return QuotedText(byref ? *value.pbstrVal : value.bstrVal);
    case VT_DISPATCH:
      return PointerText(byref ? *value.ppdispVal : value.pdispVal);
    case VT_BOOL:
      return (byref ? *value.pboolVal : value.boolVal) ? "True" : "False";
    case VT_UI1:
      return ByteText(byref ? *value.pbVal : value.bVal);
    default:
      return {};
  }
}

}  // namespace dct

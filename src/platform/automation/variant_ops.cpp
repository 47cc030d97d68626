// VARIANT life cycle (init, clear, copy, copy through references) and the automation type conversions.
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "dct_automation.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace {

// Deref gives up after this many hops, so a cycle of references ends in E_INVALIDARG instead of
// looping forever.
constexpr int kMaxReferenceChain = 64;

// Follows a chain of references to Variants to its end; nullptr for a chain too long to be sound.
const VARIANT* Deref(const VARIANT* v) {
  // Only references to Variants are followed; a null link ends the walk with nullptr, which the
  // callers also turn into E_INVALIDARG.
  for (int depth = 0; v && v->vt == (VT_BYREF | VT_VARIANT); ++depth) {
    if (depth == kMaxReferenceChain) return nullptr;
    v = v->pvarVal;
  }
  return v;
}

// One value with the reference (if any) read through, in a form that the conversions share.
struct Scalar {
  // kind says which field holds the value: i holds signed integers, currency (scaled by 10000) and
  // error codes; u holds unsigned integers; d holds reals, singles and dates. s and object borrow
  // from the source and own nothing.
  enum Kind { kEmpty, kNull, kInt, kUInt, kReal, kSingle, kCurrency, kDate, kBool, kString, kObject, kError, kOther };
  Kind kind = kOther;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  const OLECHAR* s = nullptr;
  uint32_t slen = 0;
  IUnknown* object = nullptr;
  bool is_dispatch = false;
};

bool ReadScalar(const VARIANT& v, Scalar& out) {
  const bool ref = (v.vt & VT_BYREF) != 0;
  const VARTYPE base = v.vt & ~VT_BYREF;
  // A reference with a null pointer fails, and so does a reference to Empty or Null; Convert
  // reports all of these as DISP_E_BADVARTYPE.
  if (ref && !v.byref) return false;
  switch (base) {
    case VT_EMPTY: out.kind = Scalar::kEmpty; return !ref;
    case VT_NULL: out.kind = Scalar::kNull; return !ref;
    case VT_I1: out.kind = Scalar::kInt, out.i = ref ? *v.pcVal : v.cVal; return true;
    case VT_I2: out.kind = Scalar::kInt, out.i = ref ? *v.piVal : v.iVal; return true;
    case VT_I4:
    case VT_INT: out.kind = Scalar::kInt, out.i = ref ? *v.plVal : v.lVal; return true;
    case VT_I8: out.kind = Scalar::kInt, out.i = ref ? *v.pllVal : v.llVal; return true;
    case VT_UI1: out.kind = Scalar::kUInt, out.u = ref ? *v.pbVal : v.bVal; return true;
    case VT_UI2: out.kind = Scalar::kUInt, out.u = ref ? *v.puiVal : v.uiVal; return true;
    case VT_UI4:
    case VT_UINT: out.kind = Scalar::kUInt, out.u = ref ? *v.pulVal : v.ulVal; return true;
    case VT_UI8: out.kind = Scalar::kUInt, out.u = ref ? *v.pullVal : v.ullVal; return true;
    case VT_R4: out.kind = Scalar::kSingle, out.d = ref ? *v.pfltVal : v.fltVal; return true;
    case VT_R8: out.kind = Scalar::kReal, out.d = ref ? *v.pdblVal : v.dblVal; return true;
    case VT_DATE: out.kind = Scalar::kDate, out.d = ref ? *v.pdate : v.date; return true;
    case VT_CY: out.kind = Scalar::kCurrency, out.i = ref ? v.pcyVal->int64 : v.cyVal.int64; return true;
    case VT_BOOL: out.kind = Scalar::kBool, out.b = (ref ? *v.pboolVal : v.boolVal) != 0; return true;
    case VT_ERROR: out.kind = Scalar::kError, out.i = ref ? *v.pscode : v.scode; return true;
    case VT_BSTR:
      out.kind = Scalar::kString;
      out.s = ref ? *v.pbstrVal : v.bstrVal;
      // slen counts UTF-16 units from the string's prefix, so a null BSTR reads as an empty
      // string.
      out.slen = AutSysStringLen(const_cast<BSTR>(out.s));
      return true;
    case VT_DISPATCH:
      out.kind = Scalar::kObject, out.is_dispatch = true;
      // is_dispatch lets Convert pass a dispatch pointer on without querying the object again.
      out.object = ref ? reinterpret_cast<IUnknown*>(*v.ppdispVal) : reinterpret_cast<IUnknown*>(v.pdispVal);
      return true;
    case VT_UNKNOWN: out.kind = Scalar::kObject, out.object = ref ? *v.ppunkVal : v.punkVal; return true;
    // Types not listed read as kOther, which Convert refuses for every target but Empty and Null.
    default: out.kind = Scalar::kOther; return true;
  }
}

// Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4, and -2.5 (floor -3, odd) gives -2.
double RoundHalfEven(double x) {
  const double fl = std::floor(x);
  const double diff = x - fl;
  if (diff > 0.5) return fl + 1;
  if (diff < 0.5) return fl;
  return std::fmod(fl, 2.0) == 0 ? fl : fl + 1;
}

// a / b rounded half to even, b > 0.
int64_t DivRoundHalfEven(int64_t a, int64_t b) {
  int64_t q = a / b;
  int64_t r = a % b;
  // Adjusting q and r makes the remainder non-negative, so rounding works the same on both sides
  // of zero: -15000 / 10000 gives q -2 and r 5000, a tie kept at the even -2.
  if (r < 0) r += b, --q;  // floor division
  const int64_t twice = 2 * r;
  if (twice > b || (twice == b && (q & 1))) ++q;
  return q;
}

// d times 10000 rounded half to even, taken from the 15-digit decimal that d stands for, so 0.00015 gives 2
// and not the 1 that the binary product 1.4999... would round to.
HRESULT ScaleDecimal(double d, int64_t& cy) {
  char buf[40];
  // Fourteen digits after the point give 15 significant digits as d.dddddddddddddde±XX; 0.00015
  // prints as 1.50000000000000e-04, so digits becomes 150000000000000 and exp becomes -4.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, 14);
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  const bool negative = text[0] == '-';
  const size_t first = negative ? 1 : 0;
  int64_t digits = 0;
  for (size_t k = first; k < text.size() && text[k] != 'e'; ++k)
    if (text[k] != '.') digits = digits * 10 + (text[k] - '0');
  int exp = 0;
  const size_t e = text.find('e');
  // from_chars does not take a leading plus sign, so that sign is skipped.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  // value = digits * 10^(exp - 14); scaled = digits * 10^(exp - 10)
  const int k = exp - 10;
  int64_t scaled;
  // With exp -4, k is -14 and the digits are divided by 10^14, giving 1.5, which rounds to 2. A
  // positive k multiplies instead, and that overflows when k is past 18 or the product leaves
  // int64.
  if (k >= 0) {
    if (k > 18) return DISP_E_OVERFLOW;
    int64_t factor = 1;
    for (int i = 0; i < k; ++i) factor *= 10;
    if (digits > INT64_MAX / factor) return DISP_E_OVERFLOW;
    scaled = digits * factor;
  } else if (k < -16) {
    scaled = 0;
  } else {
    int64_t divisor = 1;
    for (int i = 0; i < -k; ++i) divisor *= 10;
    scaled = DivRoundHalfEven(digits, divisor);
  }
  cy = negative ? -scaled : scaled;
  return S_OK;
}

HRESULT ParseText(const Scalar& s, double& d) {
  const std::string text = dct::Utf16ToUtf8(std::u16string_view(s.s ? s.s : u"", s.slen));
  const auto parsed = dct::ParseDecimal(text, true);
  if (!parsed) return DISP_E_TYPEMISMATCH;
  d = *parsed;
  return S_OK;
}

// Any numeric source as a double (currency unscaled, Boolean true as -1).
HRESULT AsDouble(const Scalar& s, double& d) {
  switch (s.kind) {
    // Empty counts as 0; Null, objects, errors and other kinds are type mismatches.
    case Scalar::kEmpty: d = 0; return S_OK;
    case Scalar::kInt: d = static_cast<double>(s.i); return S_OK;
    case Scalar::kUInt: d = static_cast<double>(s.u); return S_OK;
    case Scalar::kReal:
    case Scalar::kSingle:
    case Scalar::kDate: d = s.d; return S_OK;
    case Scalar::kCurrency: d = static_cast<double>(s.i) / 10000.0; return S_OK;
    case Scalar::kBool: d = s.b ? -1 : 0; return S_OK;
    case Scalar::kString: return ParseText(s, d);
    default: return DISP_E_TYPEMISMATCH;
  }
}

// Integer conversion into [lo, hi] (signed) or [0, uhi] (unsigned target); the result in i or u.
HRESULT AsInteger(const Scalar& s, bool is_unsigned, int64_t lo, int64_t hi, uint64_t uhi, int64_t& i,
                  uint64_t& u) {
  // The value is carried as a sign and a magnitude, so both UINT64_MAX and INT64_MIN fit before
  // the range check.
  bool negative = false;
  uint64_t magnitude = 0;
  switch (s.kind) {
    case Scalar::kEmpty: break;
    case Scalar::kInt:
      negative = s.i < 0;
      magnitude = negative ? uint64_t(0) - static_cast<uint64_t>(s.i) : static_cast<uint64_t>(s.i);
      break;
    case Scalar::kUInt: magnitude = s.u; break;
    case Scalar::kBool:
      if (s.b) {
        if (is_unsigned) {
          // uhi is the target's maximum, so true becomes 255 for VT_UI1 and UINT64_MAX for VT_UI8.
          u = uhi;  // all bits set
          return S_OK;
        }
        negative = true, magnitude = 1;
      }
      break;
    case Scalar::kCurrency: {
      // Currency rounds to whole units, half to even: 25000 (2.5) gives 2 and 35000 (3.5) gives 4.
      const int64_t q = DivRoundHalfEven(s.i, 10000);
      negative = q < 0;
      magnitude = negative ? uint64_t(0) - static_cast<uint64_t>(q) : static_cast<uint64_t>(q);
      break;
    }
    default: {
      double d;
      const HRESULT hr = AsDouble(s, d);
      if (FAILED(hr)) return hr;
      if (!std::isfinite(d)) return DISP_E_OVERFLOW;
      // Reals, dates and strings are rounded half to even first; a value of 2^64 or more is an
      // overflow before the cast.
      d = RoundHalfEven(d);
      if (d >= 18446744073709551616.0 || d <= -9223372036854775809.0) return DISP_E_OVERFLOW;
      negative = d < 0;
      magnitude = negative ? static_cast<uint64_t>(-d) : static_cast<uint64_t>(d);
      break;
    }
  }
  if (is_unsigned) {
    // Any negative nonzero value overflows an unsigned target, so -1 converted to VT_UI1 fails.
    if (negative && magnitude != 0) return DISP_E_OVERFLOW;
    if (magnitude > uhi) return DISP_E_OVERFLOW;
    u = magnitude;
    return S_OK;
  }
  if (negative) {
    // The limit -lo is computed as -(lo + 1) + 1, and the result as -(magnitude - 1) - 1, so
    // INT64_MIN never has to be negated: lo -128 gives a limit of 128, and magnitude 128 gives
    // -128.
    if (magnitude > static_cast<uint64_t>(-(lo + 1)) + 1) return DISP_E_OVERFLOW;
    i = magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
  } else {
    if (magnitude > static_cast<uint64_t>(hi)) return DISP_E_OVERFLOW;
    i = static_cast<int64_t>(magnitude);
  }
  return S_OK;
}

// Integers are scaled exactly by 10000 after an overflow check, 5 giving 50000; currency passes
// unchanged, and other sources go through ScaleDecimal.
HRESULT AsCurrency(const Scalar& s, int64_t& cy) {
  switch (s.kind) {
    case Scalar::kCurrency: cy = s.i; return S_OK;
    case Scalar::kInt:
      if (s.i > INT64_MAX / 10000 || s.i < INT64_MIN / 10000) return DISP_E_OVERFLOW;
      cy = s.i * 10000;
      return S_OK;
    case Scalar::kUInt:
      if (s.u > static_cast<uint64_t>(INT64_MAX / 10000)) return DISP_E_OVERFLOW;
      cy = static_cast<int64_t>(s.u) * 10000;
      return S_OK;
    default: {
      double d;
      const HRESULT hr = AsDouble(s, d);
      if (FAILED(hr)) return hr;
      if (!std::isfinite(d)) return DISP_E_OVERFLOW;
      return ScaleDecimal(d, cy);
    }
  }
}

std::string CurrencyText(int64_t cy) {
  const bool negative = cy < 0;
  // The magnitude is taken in unsigned arithmetic, so INT64_MIN has a representable one.
  const uint64_t m = negative ? uint64_t(0) - static_cast<uint64_t>(cy) : static_cast<uint64_t>(cy);
  std::string text = (negative ? "-" : "") + std::to_string(m / 10000);
  uint64_t frac = m % 10000;
  if (frac) {
    char digits[5] = {char('0' + frac / 1000), char('0' + frac / 100 % 10), char('0' + frac / 10 % 10),
                      char('0' + frac % 10), 0};
    // Up to four fraction digits are kept, with trailing zeros dropped: 12500 gives 1.25, -5 gives
    // -0.0005, and 30000 gives 3 with no point.
    int len = 4;
    while (digits[len - 1] == '0') --len;
    text += '.';
    text.append(digits, static_cast<size_t>(len));
  }
  return text;
}

HRESULT AsText(const Scalar& s, std::u16string& out, bool& copy_source) {
  copy_source = false;
  std::string text;
  switch (s.kind) {
    case Scalar::kEmpty: break;
    // A string source is copied as it is by Convert rather than rebuilt from text; Empty gives the
    // empty string.
    case Scalar::kString: copy_source = true; return S_OK;
    case Scalar::kInt: text = std::to_string(s.i); break;
    case Scalar::kUInt: text = std::to_string(s.u); break;
    case Scalar::kReal: text = dct::FormatGeneral(s.d); break;
    case Scalar::kSingle: {
      // The shortest text that reads back as the same single, not the digits of its double widening.
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<float>(s.d));
      const auto reparsed = dct::ParseDecimal(std::string_view(buf, static_cast<size_t>(end - buf)), false);
      text = dct::FormatGeneral(reparsed ? *reparsed : s.d);
      break;
    }
    case Scalar::kCurrency: text = CurrencyText(s.i); break;
    case Scalar::kDate: text = dct::DateToText(s.d); break;
    case Scalar::kBool: text = s.b ? "True" : "False"; break;
    default: return DISP_E_TYPEMISMATCH;
  }
  out = dct::Utf8ToUtf16(text);
  return S_OK;
}

HRESULT AsBool(const Scalar& s, bool& b) {
  switch (s.kind) {
    case Scalar::kEmpty: b = false; return S_OK;
    case Scalar::kBool: b = s.b; return S_OK;
    case Scalar::kInt:
    case Scalar::kCurrency: b = s.i != 0; return S_OK;
    case Scalar::kUInt: b = s.u != 0; return S_OK;
    case Scalar::kReal:
    case Scalar::kSingle:
    case Scalar::kDate: b = s.d != 0; return S_OK;
    // True and false match in any case; other text is read as a number, so 0 is false, 2.5 is
    // true, and text that is not a number is a type mismatch.
    case Scalar::kString: {
      const std::u16string_view text(s.s ? s.s : u"", s.slen);
      if (dct::EqualIgnoreCase(text, u"true")) return b = true, S_OK;
      if (dct::EqualIgnoreCase(text, u"false")) return b = false, S_OK;
      double d;
      const HRESULT hr = ParseText(s, d);
      if (FAILED(hr)) return hr;
      b = d != 0;
      return S_OK;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

HRESULT AsDate(const Scalar& s, double& d) {
  if (s.kind == Scalar::kString) {
    const std::string text = dct::Utf16ToUtf8(std::u16string_view(s.s ? s.s : u"", s.slen));
    return dct::TextToDate(text, d) ? S_OK : DISP_E_TYPEMISMATCH;
  }
  const HRESULT hr = AsDouble(s, d);
  if (FAILED(hr)) return hr;
  // Numbers must fall in the same range that AutDateToParts accepts; strings are left to
  // TextToDate.
  if (!std::isfinite(d) || std::trunc(d) < -693593.0 || d >= 2958466.0) return DISP_E_OVERFLOW;
  return S_OK;
}

// Builds the converted value into r (owned by the caller on success).
HRESULT Convert(const VARIANT& src, VARTYPE vt, VARIANT& r) {
  AutVariantInit(&r);
  // References are never a target. Arrays are a target only as arrays of Variants, and the source
  // must be that same array type, directly or through one reference, which is then copied through.
  if (vt & VT_BYREF) return DISP_E_BADVARTYPE;
  if (vt & VT_ARRAY) {
    if (vt != (VT_ARRAY | VT_VARIANT)) return DISP_E_BADVARTYPE;
    if ((src.vt & ~VT_BYREF) != vt) return DISP_E_TYPEMISMATCH;
    return AutVariantCopyInd(&r, &src);
  }
  // An array source converts only to Empty.
  if (src.vt & VT_ARRAY) return vt == VT_EMPTY ? S_OK : DISP_E_TYPEMISMATCH;
  Scalar s;
  if (!ReadScalar(src, s)) return DISP_E_BADVARTYPE;
  // Empty and Null targets need only a readable source: the result is Empty or Null, whatever the
  // value was.
  if (vt == VT_EMPTY) return S_OK;
  if (vt == VT_NULL) return r.vt = VT_NULL, S_OK;
  if (s.kind == Scalar::kNull || s.kind == Scalar::kOther) return DISP_E_TYPEMISMATCH;

  int64_t i = 0;
  uint64_t u = 0;
  HRESULT hr = S_OK;
  switch (vt) {
    // Any value stored in r after a failed conversion is never seen, because r is reset below
    // before returning.
    case VT_I1: hr = AsInteger(s, false, INT8_MIN, INT8_MAX, 0, i, u), r.cVal = static_cast<int8_t>(i); break;
    case VT_I2: hr = AsInteger(s, false, INT16_MIN, INT16_MAX, 0, i, u), r.iVal = static_cast<int16_t>(i); break;
    case VT_I4:
    case VT_INT: hr = AsInteger(s, false, INT32_MIN, INT32_MAX, 0, i, u), r.lVal = static_cast<int32_t>(i); break;
    case VT_I8: hr = AsInteger(s, false, INT64_MIN, INT64_MAX, 0, i, u), r.llVal = i; break;
    case VT_UI1: hr = AsInteger(s, true, 0, 0, UINT8_MAX, i, u), r.bVal = static_cast<uint8_t>(u); break;
    case VT_UI2: hr = AsInteger(s, true, 0, 0, UINT16_MAX, i, u), r.uiVal = static_cast<uint16_t>(u); break;
    case VT_UI4:
    case VT_UINT: hr = AsInteger(s, true, 0, 0, UINT32_MAX, i, u), r.ulVal = static_cast<uint32_t>(u); break;
    case VT_UI8: hr = AsInteger(s, true, 0, 0, UINT64_MAX, i, u), r.ullVal = u; break;
    case VT_R8: hr = AsDouble(s, r.dblVal); break;
    case VT_R4: {
      double d = 0;
      hr = AsDouble(s, d);
      // Finite values beyond FLT_MAX overflow; infinities pass through as infinities.
      if (SUCCEEDED(hr) && std::isfinite(d) && std::fabs(d) > FLT_MAX) hr = DISP_E_OVERFLOW;
      r.fltVal = static_cast<float>(d);
      break;
    }
    case VT_CY: hr = AsCurrency(s, r.cyVal.int64); break;
    case VT_DATE: hr = AsDate(s, r.date); break;
    case VT_BOOL: {
      bool b = false;
      hr = AsBool(s, b);
      r.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    }
    case VT_BSTR: {
      std::u16string text;
      bool copy_source = false;
      hr = AsText(s, text, copy_source);
      if (SUCCEEDED(hr)) {
        // A string source is copied with its own length, so embedded zeros survive, and a null
        // BSTR source gives an empty, non-null string.
        r.bstrVal = copy_source ? AutSysAllocStringLen(s.s, s.slen)
                                : AutSysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
        if (!r.bstrVal) hr = E_OUTOFMEMORY;
      }
      break;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN:
      // Empty gives a null object of the target type. A plain IUnknown asked for as VT_DISPATCH is
      // queried for IDispatch, and a refusal becomes a type mismatch. Otherwise the pointer is
      // shared and r takes its own reference.
      if (s.kind == Scalar::kEmpty) {
        r.punkVal = nullptr;
      } else if (s.kind != Scalar::kObject) {
        hr = DISP_E_TYPEMISMATCH;
      } else if (vt == VT_DISPATCH && !s.is_dispatch && s.object) {
        void* p = nullptr;
        hr = s.object->QueryInterface(&IID_IDispatch, &p);
        if (FAILED(hr)) hr = DISP_E_TYPEMISMATCH;
        r.pdispVal = static_cast<IDispatch*>(p);
      } else {
        r.punkVal = s.object;
        if (s.object) s.object->AddRef();
      }
      break;
    case VT_ERROR:
      // Only an error code converts to VT_ERROR.
      if (s.kind != Scalar::kError) return DISP_E_TYPEMISMATCH;
      r.scode = static_cast<SCODE>(s.i);
      break;
    default: return DISP_E_BADVARTYPE;
  }
  if (FAILED(hr)) {
    AutVariantInit(&r);
    return hr;
  }
  // vt is set only on success, so a failed r stays Empty.
  r.vt = vt;
  return S_OK;
}

}  // namespace

extern "C" {

void AutVariantInit(VARIANT* v) {
  if (!v) return;
  // All-zero bytes are VT_EMPTY with no value.
  std::memset(v, 0, sizeof *v);
}

HRESULT AutVariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  // References own nothing, so they are only reset; arrays go to AutSafeArrayDestroy, strings are
  // freed, and objects are released.
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      AutSafeArrayDestroy(v->parray);
    } else {
      switch (v->vt) {
        case VT_BSTR: AutSysFreeString(v->bstrVal); break;
        case VT_DISPATCH:
        case VT_UNKNOWN:
          if (v->punkVal) v->punkVal->Release();
          break;
        default: break;
      }
    }
  }
  AutVariantInit(v);
  return S_OK;
}

HRESULT AutVariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  // The copy is built in r first, so a failed allocation leaves dest unchanged; references are
  // copied as the bare pointer.
  VARIANT r;
  std::memcpy(&r, src, sizeof r);
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      r.parray = nullptr;
      const HRESULT hr = AutSafeArrayCopy(src->parray, &r.parray);
      if (FAILED(hr)) return hr;
    } else if (src->vt == VT_BSTR && src->bstrVal) {
      r.bstrVal = AutSysAllocStringLen(src->bstrVal, AutSysStringLen(src->bstrVal));
      if (!r.bstrVal) return E_OUTOFMEMORY;
    } else if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->punkVal) {
      // The new reference is taken before dest is cleared, so copying an object over a Variant
      // that holds the same object never drops its count to zero.
      src->punkVal->AddRef();
    }
  }
  AutVariantClear(dest);
  std::memcpy(dest, &r, sizeof r);
  return S_OK;
}

HRESULT AutVariantCopyInd(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  // The chain of Variant references is followed first, then the value at its end is copied as an
  // owned value.
  const VARIANT* v = Deref(src);
  if (!v) return E_INVALIDARG;
  VARIANT r;
  AutVariantInit(&r);
  if (!(v->vt & VT_BYREF)) {
    const HRESULT hr = AutVariantCopy(&r, v);
    if (FAILED(hr)) return hr;
  } else {
    // A null reference pointer fails; otherwise the referenced value is read into shallow, with
    // VT_BYREF|VT_ARRAY giving its array.
    if (!v->byref) return E_INVALIDARG;
    const VARTYPE base = v->vt & ~VT_BYREF;
    VARIANT shallow;
    AutVariantInit(&shallow);
    shallow.vt = base;
    if (base & VT_ARRAY) {
      shallow.parray = *v->pparray;
    } else {
      switch (base) {
        case VT_I1: shallow.cVal = *v->pcVal; break;
        case VT_UI1: shallow.bVal = *v->pbVal; break;
        case VT_I2: shallow.iVal = *v->piVal; break;
        case VT_UI2: shallow.uiVal = *v->puiVal; break;
        case VT_I4:
        case VT_INT: shallow.lVal = *v->plVal; break;
        case VT_UI4:
        case VT_UINT: shallow.ulVal = *v->pulVal; break;
        case VT_I8: shallow.llVal = *v->pllVal; break;
        case VT_UI8: shallow.ullVal = *v->pullVal; break;
        case VT_R4: shallow.fltVal = *v->pfltVal; break;
        case VT_R8: shallow.dblVal = *v->pdblVal; break;
        case VT_DATE: shallow.date = *v->pdate; break;
        case VT_CY: shallow.cyVal = *v->pcyVal; break;
        case VT_BOOL: shallow.boolVal = *v->pboolVal; break;
        case VT_ERROR: shallow.scode = *v->pscode; break;
        case VT_BSTR: shallow.bstrVal = *v->pbstrVal; break;
        case VT_DISPATCH: shallow.pdispVal = *v->ppdispVal; break;
        case VT_UNKNOWN: shallow.punkVal = *v->ppunkVal; break;
        default: return DISP_E_BADVARTYPE;
      }
    }
    // shallow borrows the referenced value; the copy takes its own.
    const HRESULT hr = AutVariantCopy(&r, &shallow);
    if (FAILED(hr)) return hr;
  }
  if (dest != src) AutVariantClear(dest);
  std::memcpy(dest, &r, sizeof r);
  return S_OK;
}

// flags are ignored. The source's Variant references are followed, the result is built in r, and
// dest is cleared only on success, so a failed conversion leaves dest as it was and dest may be
// the source itself.
HRESULT AutVariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t /*flags*/, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  const VARIANT* v = Deref(src);
  if (!v) return E_INVALIDARG;
  VARIANT r;
  const HRESULT hr = Convert(*v, vt, r);
  if (FAILED(hr)) return hr;
  AutVariantClear(dest);
  std::memcpy(dest, &r, sizeof r);
  return S_OK;
}

}  // extern "C"

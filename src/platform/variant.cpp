/*
 * Implements Variant, the owner of one VARIANT in v_, plus the helpers its methods share. Every
 * constructor puts v_ into the Empty state through AutVariantInit before filling it, so the
 * destructor's AutVariantClear always has a valid value to release, even after a constructor
 * throws. Deep copies go through AutVariantCopy, and failures become C++ exceptions through Check
 * and ThrowConversion. Readers first resolve VT_BYREF|VT_VARIANT chains with Follow. Conversions
 * take a fast path for the exact type and otherwise go through ChangeType. Array access finds a
 * SAFEARRAY with RequireArray and then one element with ElementAt.
 */
#include "platform/variant.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/text.h"

namespace dct {
namespace {

// Turns a failed runtime call into an exception: out of memory becomes std::bad_alloc, and any
// other failure becomes Error with the code's number in its message. Success codes pass through.
void Check(HRESULT hr) {
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
  if (FAILED(hr)) throw Error("Automation runtime failure 0x" + std::to_string(static_cast<uint32_t>(hr)));
}

// Out of memory becomes std::bad_alloc, DISP_E_OVERFLOW becomes VariantOverflowError, and every
// other code, type mismatch included, becomes VariantTypeCastError. Both messages name the source
// and target types through VarTypeName.
[[noreturn]] void ThrowConversion(HRESULT hr, VARTYPE from, VARTYPE to) {
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
  if (hr == DISP_E_OVERFLOW)
    throw VariantOverflowError("Value of type " + VarTypeName(from) + " is out of the range of type " +
                               VarTypeName(to));
  throw VariantTypeCastError("Cannot convert a value of type " + VarTypeName(from) + " to type " + VarTypeName(to));
}

// Steps only through VT_BYREF|VT_VARIANT links and stops at a null link or after 64 steps, so a
// chain that loops back on itself still ends. A typed reference such as VT_BYREF|VT_I4 stops the
// walk and is returned as it is.
const VARIANT* Follow(const VARIANT* v) noexcept {
  for (int depth = 0; v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal; ++depth) {
    if (depth == 64) break;
    v = v->pvarVal;
  }
  return v;
}

}  // namespace

// v_ is initialised before the copy, so it holds a valid Empty value if AutVariantCopy fails and
// Check throws.
Variant::Variant(const Variant& other) {
  AutVariantInit(&v_);
  Check(AutVariantCopy(&v_, &other.v_));
}

// Copies into a temporary first and clears the old value only after the copy succeeds, so a failed
// copy leaves *this unchanged.
Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    VARIANT copy;
    AutVariantInit(&copy);
    Check(AutVariantCopy(&copy, &other.v_));
    AutVariantClear(&v_);
    v_ = copy;
  }
  return *this;
}

// Takes the other value's bits and re-initialises the source, so the source's destructor does not
// release what this object now owns.
Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    AutVariantClear(&v_);
    v_ = other.v_;
    AutVariantInit(&other.v_);
  }
  return *this;
}

Variant::Variant(const VARIANT& raw) {
  AutVariantInit(&v_);
  Check(AutVariantCopy(&v_, &raw));
}

Variant::Variant(int32_t value) noexcept {
  AutVariantInit(&v_);
  v_.vt = VT_I4;
  v_.lVal = value;
}

Variant::Variant(double value) noexcept {
  AutVariantInit(&v_);
  v_.vt = VT_R8;
  v_.dblVal = value;
}

Variant::Variant(bool value) noexcept {
  AutVariantInit(&v_);
  v_.vt = VT_BOOL;
  v_.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

// The allocation result is checked before vt is set, so a failed allocation throws while v_ is
// still Empty.
Variant::Variant(std::string_view utf8) {
  AutVariantInit(&v_);
  BSTR text = AutSysAllocStringUtf8(utf8.data(), utf8.size());
  if (!text) throw std::bad_alloc();
  v_.vt = VT_BSTR;
  v_.bstrVal = text;
}

Variant::Variant(std::u16string_view utf16) {
  AutVariantInit(&v_);
  // The length is passed as a 32-bit count, and embedded NULs are kept because the length is given
  // explicitly.
  BSTR text = AutSysAllocStringLen(utf16.data(), static_cast<uint32_t>(utf16.size()));
  if (!text) throw std::bad_alloc();
  v_.vt = VT_BSTR;
  v_.bstrVal = text;
}

// Each generated factory starts from a default, Empty Variant and sets only the tag and one union
// member. Nothing is allocated, so the factories can be noexcept.
#define DCT_SCALAR_FACTORY(Name, Type, VT, Member) \
  Variant Variant::Name(Type value) noexcept {     \
    Variant r;                                     \
    r.v_.vt = VT;                                  \
    r.v_.Member = value;                           \
    return r;                                      \
  }
DCT_SCALAR_FACTORY(I2, int16_t, VT_I2, iVal)
DCT_SCALAR_FACTORY(UI1, uint8_t, VT_UI1, bVal)
DCT_SCALAR_FACTORY(I8, int64_t, VT_I8, llVal)
DCT_SCALAR_FACTORY(R4, float, VT_R4, fltVal)
DCT_SCALAR_FACTORY(Currency, int64_t, VT_CY, cyVal.int64)
DCT_SCALAR_FACTORY(Date, double, VT_DATE, date)
DCT_SCALAR_FACTORY(ErrorCode, int32_t, VT_ERROR, scode)
#undef DCT_SCALAR_FACTORY

Variant Variant::Null() noexcept {
  Variant r;
  r.v_.vt = VT_NULL;
  return r;
}

// The AddRef gives the Variant its own reference, which clearing v_ later releases. A null object
// gives VT_DISPATCH with a null pointer.
Variant Variant::Dispatch(IDispatch* object) noexcept {
  Variant r;
  r.v_.vt = VT_DISPATCH;
  r.v_.pdispVal = object;
  if (object) object->AddRef();
  return r;
}

Variant Variant::Bstr(BSTR text) {
  // A null BSTR is read as an empty text, and the characters are copied into a new BSTR through
  // the u16string_view constructor.
  return Variant(std::u16string_view(text ? text : u"", AutSysStringLen(text)));
}

// Moves ownership by copying the bits and resetting raw to Empty, so raw's owner cannot release
// the value a second time.
Variant Variant::Attach(VARIANT& raw) noexcept {
  Variant r;
  r.v_ = raw;
  AutVariantInit(&raw);
  return r;
}

// Elements are always VT_VARIANT. When creation fails, a dimension count of 0 or more than
// AUT_MAX_DIMS is reported as a bad index, and any other failure as out of memory.
Variant Variant::ArrayBounds(std::span<const SAFEARRAYBOUND> bounds) {
  SAFEARRAY* psa = AutSafeArrayCreate(VT_VARIANT, static_cast<uint32_t>(bounds.size()), bounds.data());
  if (!psa) {
    if (bounds.empty() || bounds.size() > AUT_MAX_DIMS) throw VariantBadIndexError("Invalid array dimension count");
    throw std::bad_alloc();
  }
  Variant r;
  r.v_.vt = VT_ARRAY | VT_VARIANT;
  r.v_.parray = psa;
  return r;
}

Variant Variant::Array(uint32_t count, int32_t lbound) {
  // For example, Array(3, 1) gives the indices 1, 2 and 3.
  const SAFEARRAYBOUND b{count, lbound};
  return ArrayBounds({&b, 1});
}

Variant Variant::Array2(uint32_t rows, uint32_t cols) {
  // rows is the first dimension, so At(i, j) takes the row as i.
  const SAFEARRAYBOUND b[2] = {{rows, 0}, {cols, 0}};
  return ArrayBounds(b);
}

Variant Variant::ArrayOf(std::initializer_list<Variant> values) {
  Variant r = Array(static_cast<uint32_t>(values.size()));
  int32_t i = 0;
  // Each value is copied into indices 0, 1, 2 and so on, in the list's order.
  for (const Variant& v : values) r.Put(i++, v);
  return r;
}

VARIANT Variant::Detach() noexcept {
  VARIANT raw = v_;
  AutVariantInit(&v_);
  return raw;
}

const VARIANT& Variant::Resolved() const noexcept { return *Follow(&v_); }

// Clears the VT_BYREF bit, so a typed reference reports the type it refers to: VT_BYREF|VT_I4
// gives VT_I4. The VT_ARRAY bit is kept.
VARTYPE Variant::Type() const noexcept { return Resolved().vt & ~VT_BYREF; }

bool Variant::IsInteger() const noexcept {
  switch (Type()) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8:
    case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool Variant::IsNumeric() const noexcept {
  const VARTYPE t = Type();
  // Date, Boolean and text are not numeric here, even though they convert to numbers.
  return IsInteger() || t == VT_R4 || t == VT_R8 || t == VT_CY;
}

Variant Variant::ChangeType(VARTYPE vt) const {
  Variant r;
  // Converts from v_ as stored, with flags 0. The error message reports the resolved type.
  const HRESULT hr = AutVariantChangeType(&r.v_, &v_, 0, vt);
  if (FAILED(hr)) ThrowConversion(hr, Type(), vt);
  return r;
}

int32_t Variant::ToInt32() const {
  const VARIANT& v = Resolved();
  // The fast path needs the exact stored tag, so a typed reference such as VT_BYREF|VT_I4 goes
  // through ChangeType.
  if (v.vt == VT_I4) return v.lVal;
  return ChangeType(VT_I4).v_.lVal;
}

int64_t Variant::ToInt64() const {
  const VARIANT& v = Resolved();
  if (v.vt == VT_I8) return v.llVal;
  // A 32-bit value widens without any loss, so it skips the conversion call.
  if (v.vt == VT_I4) return v.lVal;
  return ChangeType(VT_I8).v_.llVal;
}

double Variant::ToDouble() const {
  const VARIANT& v = Resolved();
  if (v.vt == VT_R8) return v.dblVal;
  return ChangeType(VT_R8).v_.dblVal;
}

bool Variant::ToBool() const {
  const VARIANT& v = Resolved();
  if (v.vt == VT_BOOL) return v.boolVal != 0;
  return ChangeType(VT_BOOL).v_.boolVal != 0;
}

// The result is the scaled value: for example, currency 1.5 is returned as 15000.
int64_t Variant::ToCurrency() const { return ChangeType(VT_CY).v_.cyVal.int64; }

double Variant::ToDate() const { return ChangeType(VT_DATE).v_.date; }

std::u16string Variant::ToU16String() const {
  const VARIANT& v = Resolved();
  // A null BSTR gives an empty string.
  if (v.vt == VT_BSTR) return std::u16string(v.bstrVal ? v.bstrVal : u"", AutSysStringLen(v.bstrVal));
  const Variant s = ChangeType(VT_BSTR);
  return std::u16string(s.v_.bstrVal ? s.v_.bstrVal : u"", AutSysStringLen(s.v_.bstrVal));
}

std::string Variant::ToString() const {
  const VARIANT& v = Resolved();
  // Text passes through Utf16ToUtf8, so unpaired surrogates come out as U+FFFD.
  if (v.vt == VT_BSTR) return Utf16ToUtf8(std::u16string_view(v.bstrVal ? v.bstrVal : u"", AutSysStringLen(v.bstrVal)));
  const Variant s = ChangeType(VT_BSTR);
  return Utf16ToUtf8(std::u16string_view(s.v_.bstrVal ? s.v_.bstrVal : u"", AutSysStringLen(s.v_.bstrVal)));
}

// Returns a borrowed pointer with no AddRef. Empty gives nullptr, while Null and every other
// non-object type throw a type mismatch.
IDispatch* Variant::ToDispatch() const {
  const VARIANT& v = Resolved();
  if (v.vt == VT_DISPATCH) return v.pdispVal;
  if (v.vt == (VT_BYREF | VT_DISPATCH)) return v.ppdispVal ? *v.ppdispVal : nullptr;
  if (v.vt == VT_EMPTY) return nullptr;
  ThrowConversion(DISP_E_TYPEMISMATCH, Type(), VT_DISPATCH);
}

SAFEARRAY* Variant::ArrayPtr() const noexcept {
  const VARIANT& v = Resolved();
  if (!(v.vt & VT_ARRAY)) return nullptr;
  // An array held by reference is read through its pointer, and a null reference gives nullptr.
  if (v.vt & VT_BYREF) return v.pparray ? *v.pparray : nullptr;
  return v.parray;
}

namespace {

SAFEARRAY* RequireArray(const Variant& v) {
  SAFEARRAY* psa = v.ArrayPtr();
  if (!psa) throw VariantNotArrayError("Value of type " + VarTypeName(v.Type()) + " is not an array");
  return psa;
}

VARIANT& ElementAt(SAFEARRAY* psa, std::span<const int32_t> index) {
  // The dimension count is checked before the runtime look-up, so two indices on a one-dimensional
  // array give a clear message. An out-of-range index is reported with all its parts, for example
  // "[2, 7]".
  if (index.size() != psa->cDims)
    throw VariantBadIndexError("Array of " + std::to_string(psa->cDims) + " dimension(s) indexed with " +
                               std::to_string(index.size()) + " index(es)");
  void* element = nullptr;
  if (FAILED(AutSafeArrayPtrOfIndex(psa, index.data(), &element))) {
    std::string text;
    for (int32_t i : index) text += (text.empty() ? "" : ", ") + std::to_string(i);
    throw VariantBadIndexError("Array index [" + text + "] out of bounds");
  }
  return *static_cast<VARIANT*>(element);
}

}  // namespace

uint32_t Variant::Dims() const { return RequireArray(*this)->cDims; }

int32_t Variant::LBound(uint32_t dim) const {
  int32_t b = 0;
  // Dimensions are numbered from 1. A number the runtime rejects becomes VariantBadIndexError.
  if (FAILED(AutSafeArrayGetLBound(RequireArray(*this), dim, &b)))
    throw VariantBadIndexError("Array has no dimension " + std::to_string(dim));
  return b;
}

int32_t Variant::UBound(uint32_t dim) const {
  int32_t b = 0;
  if (FAILED(AutSafeArrayGetUBound(RequireArray(*this), dim, &b)))
    throw VariantBadIndexError("Array has no dimension " + std::to_string(dim));
  return b;
}

uint32_t Variant::Count(uint32_t dim) const {
  SAFEARRAY* psa = RequireArray(*this);
  // dim is checked against 1..cDims before the bound table is indexed, so 0 or too large a number
  // throws instead of reading outside the table.
  if (dim == 0 || dim > psa->cDims) throw VariantBadIndexError("Array has no dimension " + std::to_string(dim));
  return psa->rgsabound[dim - 1].cElements;
}

const VARIANT& Variant::Ref(int32_t i) const { return ElementAt(RequireArray(*this), {&i, 1}); }

const VARIANT& Variant::Ref(int32_t i, int32_t j) const {
  const int32_t index[2] = {i, j};
  return ElementAt(RequireArray(*this), index);
}

VARIANT& Variant::Mut(int32_t i) { return ElementAt(RequireArray(*this), {&i, 1}); }

VARIANT& Variant::Mut(int32_t i, int32_t j) {
  const int32_t index[2] = {i, j};
  return ElementAt(RequireArray(*this), index);
}

// A reference element is read through and copied, so the caller gets the value and not the link.
Variant Variant::At(int32_t i) const { return Variant(*Follow(&Ref(i))); }
Variant Variant::At(int32_t i, int32_t j) const { return Variant(*Follow(&Ref(i, j))); }
Variant Variant::At(std::span<const int32_t> index) const {
  return Variant(*Follow(&ElementAt(RequireArray(*this), index)));
}

// Copies the value, then hands the copy to the rvalue overload.
void Variant::Put(int32_t i, const Variant& value) { Put(i, Variant(value)); }
void Variant::Put(int32_t i, int32_t j, const Variant& value) { Put(i, j, Variant(value)); }

void Variant::Put(int32_t i, Variant&& value) {
  VARIANT& slot = Mut(i);
  // The old element is cleared before it is overwritten, so what it held is released. Detach then
  // leaves value Empty, so nothing is released twice.
  AutVariantClear(&slot);
  slot = value.Detach();
}

void Variant::Put(int32_t i, int32_t j, Variant&& value) {
  VARIANT& slot = Mut(i, j);
  AutVariantClear(&slot);
  slot = value.Detach();
}

std::string VarTypeName(VARTYPE vt) {
  // The VT_ARRAY and VT_BYREF bits are stripped before the recursion, so VT_ARRAY|VT_VARIANT gives
  // "Array of Variant".
  if (vt & VT_ARRAY) return "Array of " + VarTypeName(vt & ~(VT_ARRAY | VT_BYREF));
  switch (vt & ~VT_BYREF) {
    case VT_EMPTY: return "Empty";
    case VT_NULL: return "Null";
    case VT_I1: return "ShortInt";
    case VT_I2: return "SmallInt";
    case VT_I4: return "Integer";
    case VT_INT: return "Integer";
    case VT_I8: return "Int64";
    case VT_UI1: return "Byte";
    case VT_UI2: return "Word";
    case VT_UI4: return "LongWord";
    case VT_UINT: return "LongWord";
    case VT_UI8: return "UInt64";
    case VT_R4: return "Single";
    case VT_R8: return "Double";
    case VT_CY: return "Currency";
    case VT_DATE: return "Date";
    case VT_BSTR: return "String";
    case VT_DISPATCH: return "Dispatch";
    case VT_ERROR: return "Error";
    case VT_BOOL: return "Boolean";
    case VT_VARIANT: return "Variant";
    case VT_UNKNOWN: return "Unknown";
    // A type not listed is named by its number.
    default: return "Unknown type " + std::to_string(vt);
  }
}

}  // namespace dct

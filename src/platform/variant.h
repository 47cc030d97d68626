// Variant: the RAII owner of one automation VARIANT, with typed construction, the automation conversions
// and array access. The rest of the driver uses this class; only the runtime itself touches raw allocation.
//
// Conversions follow the automation rules: float to integer rounds half to even and raises
// VariantOverflowError outside the target range; Empty converts to 0 / false / "" / date 0; Null converts to
// nothing (VariantTypeCastError); text to number accepts "." and ","; text to Boolean accepts "True"/"False"
// in any letter case and numbers; a date's text is "dd.mm.yyyy hh:nn:ss". A failure's message names both
// types. References (VT_BYREF) are read through: every accessor sees the value referred to.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "dct_automation.h"
#include "platform/errors.h"

namespace dct {

class Variant {
 public:
  Variant() noexcept { AutVariantInit(&v_); }
  ~Variant() { AutVariantClear(&v_); }
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept : v_(other.v_) { AutVariantInit(&other.v_); }
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;

  // Deep copy of a raw VARIANT (references stay references).
  explicit Variant(const VARIANT& raw);

  Variant(int32_t value) noexcept;
  Variant(double value) noexcept;
  Variant(bool value) noexcept;
  Variant(std::string_view utf8);
  Variant(const char* utf8) : Variant(std::string_view(utf8)) {}
  Variant(const std::string& utf8) : Variant(std::string_view(utf8)) {}
  Variant(std::u16string_view utf16);

  static Variant Null() noexcept;
  static Variant I2(int16_t value) noexcept;
  static Variant UI1(uint8_t value) noexcept;
  static Variant I8(int64_t value) noexcept;
  static Variant R4(float value) noexcept;
  static Variant Currency(int64_t scaled) noexcept;  // value times 10000
  static Variant Date(double date) noexcept;
  static Variant ErrorCode(int32_t scode) noexcept;
  static Variant Dispatch(IDispatch* object) noexcept;  // takes its own reference (AddRef)
  static Variant Bstr(BSTR text);                      // copies the text
  // Takes ownership of raw (raw is left Empty).
  static Variant Attach(VARIANT& raw) noexcept;

  // One-dimensional array of Empty elements with the given count and lower bound.
  static Variant Array(uint32_t count, int32_t lbound = 0);
  // Two-dimensional array [0..rows-1, 0..cols-1] of Empty elements.
  static Variant Array2(uint32_t rows, uint32_t cols);
  // Array with arbitrary bounds, first dimension first.
  static Variant ArrayBounds(std::span<const SAFEARRAYBOUND> bounds);
  // One-dimensional array holding the given values, lower bound 0.
  static Variant ArrayOf(std::initializer_list<Variant> values);

  // Gives up ownership: the caller receives the raw value and must clear it.
  VARIANT Detach() noexcept;
  const VARIANT& Raw() const noexcept { return v_; }
  VARIANT* RawPtr() noexcept { return &v_; }

  // The type of the value referred to (VT_BYREF and chains of references to Variants resolved).
  VARTYPE Type() const noexcept;
  bool IsEmpty() const noexcept { return Type() == VT_EMPTY; }
  bool IsNull() const noexcept { return Type() == VT_NULL; }
  bool IsEmptyOrNull() const noexcept { return IsEmpty() || IsNull(); }
  bool IsArray() const noexcept { return (Type() & VT_ARRAY) != 0; }
  bool IsString() const noexcept { return Type() == VT_BSTR; }
  bool IsNumeric() const noexcept;  // any integer, float, currency type
  bool IsInteger() const noexcept;  // I1..UI8, INT, UINT

  // Conversions; each raises VariantTypeCastError / VariantOverflowError as the rules above say.
  int32_t ToInt32() const;
  int64_t ToInt64() const;
  double ToDouble() const;
  bool ToBool() const;
  int64_t ToCurrency() const;  // value times 10000, rounded half to even
  double ToDate() const;
  std::string ToString() const;  // UTF-8
  std::u16string ToU16String() const;
  IDispatch* ToDispatch() const;  // borrowed reference; nullptr for Empty
  // A copy converted to vt (vt without VT_BYREF).
  Variant ChangeType(VARTYPE vt) const;

  // Array access (through references). Raise VariantNotArrayError for a non-array and
  // VariantBadIndexError for a wrong dimension number, dimension count or index.
  uint32_t Dims() const;
  int32_t LBound(uint32_t dim = 1) const;  // dimensions count from 1
  int32_t UBound(uint32_t dim = 1) const;
  uint32_t Count(uint32_t dim = 1) const;  // UBound - LBound + 1
  // The element, read through (a copy).
  Variant At(int32_t i) const;
  Variant At(int32_t i, int32_t j) const;
  Variant At(std::span<const int32_t> index) const;
  // The element in place, without a copy; valid while the array lives and is not resized.
  const VARIANT& Ref(int32_t i) const;
  const VARIANT& Ref(int32_t i, int32_t j) const;
  VARIANT& Mut(int32_t i);
  VARIANT& Mut(int32_t i, int32_t j);
  // Stores a value into an element (the old one is cleared). The rvalue forms move without copying.
  void Put(int32_t i, const Variant& value);
  void Put(int32_t i, Variant&& value);
  void Put(int32_t i, int32_t j, const Variant& value);
  void Put(int32_t i, int32_t j, Variant&& value);
  // The array itself, through references; nullptr when not an array.
  SAFEARRAY* ArrayPtr() const noexcept;

 private:
  // The value referred to: follows VT_BYREF|VT_VARIANT chains; typed references are left as they are.
  const VARIANT& Resolved() const noexcept;
  VARIANT v_;
};

// The automation name of a type for messages ("Integer", "Double", "String", "Array of Variant", ...).
std::string VarTypeName(VARTYPE vt);

// Text form of a date number: "dd.mm.yyyy hh:nn:ss", the time left out at exactly midnight, the date left
// out when its day part is 0.
std::string DateToText(double date);
// Reads "dd.mm.yyyy[ hh:nn[:ss]]", "yyyy-mm-dd[ hh:nn[:ss]]" or a time alone "hh:nn[:ss]"; false when the
// text is no date.
bool TextToDate(std::string_view text, double& date) noexcept;

}  // namespace dct

// Decode(Encode(x)) for values built from the fuzzer's bytes: Encode either refuses the value with an
// XmlCodecError or writes well-formed UTF-8 that reads back to x as the reader defines it (integers and
// currency as doubles, numbers to 15 digits, dates to the second, arrays from lower bound 0).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text.h"
#include "service/xml_encoder.h"

namespace {

using dct::Variant;

// Reads the fuzzer's bytes in order. Once they run out, every read gives 0, so Build ends up on
// case 0 (Empty) and stops recursing.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <typename T>
  T Raw() {
    // Bytes past the end are zero, and T is assembled from the bytes as stored.
    unsigned char buffer[sizeof(T)] = {};
    for (auto& b : buffer) b = Byte();
    T value;
    std::memcpy(&value, buffer, sizeof value);
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

Variant Build(Bytes& in, int depth) {
  // The kind is chosen from the byte mod 15, and cases 13 and 14 recurse. A depth above 70 yields
  // Empty, which bounds the nesting.
  switch (in.Byte() % 15) {
    case 0: return Variant();
    case 1: return Variant::Null();
    case 2: return Variant::I2(in.Raw<int16_t>());
    case 3: return Variant(in.Raw<int32_t>());
    case 4: return Variant::UI1(in.Byte());
    case 5: return Variant(in.Raw<double>());
    case 6: return Variant::R4(in.Raw<float>());
    case 7: return Variant::Currency(in.Raw<int64_t>());
    case 8: {
      // Mostly dates in range, sometimes any bits.
      const uint8_t how = in.Byte();
      // With how below 200, an int32 divided by 700 gives at most about ±3.07 million days, with
      // fractions in steps of 1/700 of a day. Otherwise any double's bits are used, NaN included.
      return Variant::Date(how < 200 ? in.Raw<int32_t>() / 700.0 : in.Raw<double>());
    }
    case 9: {
      // Lengths run from 0 to 23 units. A pick below 128 gives an ASCII unit, and any other pick
      // gives a raw 16-bit unit, which may be a lone surrogate.
      std::u16string text(in.Byte() % 24, u' ');
      for (auto& c : text) {
        const uint8_t pick = in.Byte();
        c = pick < 128 ? static_cast<char16_t>(pick) : in.Raw<char16_t>();
      }
      return Variant(std::u16string_view(text));
    }
    case 10: return Variant(in.Byte() % 2 == 0);
    case 11: return Variant::I8(in.Raw<int64_t>());
    case 12: return Variant::ErrorCode(in.Raw<int32_t>());
    case 13: {
      if (depth > 70) return Variant();
      const uint32_t count = in.Byte() % 6;
      // The lower bound is any int8 from -128 to 127, so elements are put at LBound() + i.
      Variant array = Variant::Array(count, static_cast<int8_t>(in.Byte()));
      for (uint32_t i = 0; i < count; ++i) array.Put(array.LBound() + static_cast<int32_t>(i), Build(in, depth + 1));
      return array;
    }
    default: {
      if (depth > 70) return Variant();
      // Each side runs from 0 to 3, so empty tables and tables without columns are both built.
      const uint32_t rows = in.Byte() % 4, cols = in.Byte() % 4;
      Variant array = Variant::Array2(rows, cols);
      for (uint32_t i = 0; i < rows; ++i) {
        for (uint32_t j = 0; j < cols; ++j) array.Put(static_cast<int32_t>(i), static_cast<int32_t>(j), Build(in, depth + 1));
      }
      return array;
    }
  }
}

// The text under test, shown when a check fails.
std::string g_text;

#define CHECK(condition)                                                                     \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "check failed: %s (line %d)\ntext: %s\n", #condition, __LINE__, \
                   g_text.c_str());                                                          \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)

// The number the reader gets back: its general format, or, where that rounds beyond the largest double, the
// general format rounded toward zero that the writer uses there.
double Reread(double value) {
  // ParseDecimal gives no value when the formatted text exceeds the largest double.
  if (const auto back = dct::ParseDecimal(dct::FormatGeneral(value), false)) return *back;
  return value < 0 ? -1.79769313486231E308 : 1.79769313486231E308;
}

void Compare(const Variant& sent, const Variant& got) {
  const VARTYPE vt = sent.Type();
  if (sent.IsArray()) {
    if (sent.Dims() == 2 && sent.Count(2) == 0) {  // a table without columns is written as the empty array
      CHECK(got.IsArray() && got.Dims() == 1 && got.Count() == 0);
      return;
    }
    CHECK(got.IsArray() && got.Dims() == sent.Dims());
    // The reader numbers every dimension from 0, whatever lower bound was sent.
    for (uint32_t d = 1; d <= sent.Dims(); ++d) CHECK(got.LBound(d) == 0 && got.Count(d) == sent.Count(d));
    if (sent.Dims() == 1) {
      // The sent array is indexed from its own lower bound, and the read-back array from 0.
      for (uint32_t i = 0; i < sent.Count(); ++i) Compare(sent.At(sent.LBound() + static_cast<int32_t>(i)), got.At(static_cast<int32_t>(i)));
    } else {
      for (uint32_t i = 0; i < sent.Count(1); ++i) {
        for (uint32_t j = 0; j < sent.Count(2); ++j) {
          Compare(sent.At(static_cast<int32_t>(i), static_cast<int32_t>(j)), got.At(static_cast<int32_t>(i), static_cast<int32_t>(j)));
        }
      }
    }
    return;
  }
  switch (vt) {
    case VT_I2: case VT_I4: case VT_UI1: case VT_I8:
      // Every integer kind reads back as a double. An I8 beyond 2^53 is compared after the same
      // rounding to double.
      CHECK(got.Type() == VT_R8 && got.ToDouble() == static_cast<double>(sent.ToInt64()));
      return;
    case VT_R4: case VT_R8: case VT_CY:
      CHECK(got.Type() == VT_R8 && got.ToDouble() == Reread(sent.ToDouble()));
      return;
    case VT_DATE: {
      int a[7], b[7];
      CHECK(got.Type() == VT_DATE);
      CHECK(AutDateToParts(sent.ToDate(), &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6]) == S_OK);
      CHECK(AutDateToParts(got.ToDate(), &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6]) == S_OK);
      // The first six fields, year to second, must match, and the read-back milliseconds must be
      // 0.
      CHECK(std::memcmp(a, b, 6 * sizeof(int)) == 0 && b[6] == 0);
      return;
    }
    case VT_BSTR:
      CHECK(got.Type() == VT_BSTR && got.ToString() == dct::Utf16ToUtf8(sent.ToU16String()));
      return;
    case VT_BOOL:
      CHECK(got.Type() == VT_BOOL && got.ToBool() == sent.ToBool());
      return;
    default:
      // Null, Error and every other kind are expected to read back as Empty.
      CHECK(got.IsEmpty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  // The top level is always a one-dimensional array of 0 to 7 elements with an arbitrary int8
  // lower bound, so its elements start at depth 1.
  const uint32_t count = in.Byte() % 8;
  Variant value = Variant::Array(count, static_cast<int8_t>(in.Byte()));
  for (uint32_t i = 0; i < count; ++i) value.Put(value.LBound() + static_cast<int32_t>(i), Build(in, 1));

  const dct::TXMLEncoder codec;
  // Encode writes into the global, so CHECK can print the text.
  std::string& text = g_text;
  try {
    text = codec.Encode(value);
  } catch (const dct::XmlCodecError&) {
    // A refused value leaves no text behind for a later report.
    text.clear();
    return 0;
  }
  // The text must be valid UTF-8 and end with CR LF.
  CHECK(dct::IsValidUtf8(text) && text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
  Compare(value, codec.Decode(text));
  return 0;
}

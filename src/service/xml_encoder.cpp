#include "service/xml_encoder.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"

namespace dct {

namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
constexpr std::string_view kLineEnd = "\r\n";

// ---- Encoding --------------------------------------------------------------------------------------------

// Elements of an array of Variants in storage order (first index fastest).
const VARIANT* Elements(const SAFEARRAY& array) { return static_cast<const VARIANT*>(array.pvData); }

uint64_t ElementCount(const SAFEARRAY& array) {
  uint64_t count = array.rgsabound[0].cElements;
  if (array.cDims == 2) count *= array.rgsabound[1].cElements;
  return count;
}

const SAFEARRAY& CheckedArray(const SAFEARRAY* array, VARTYPE element_type, int depth) {
  if (element_type != VT_VARIANT) {
    throw XmlCodecError("Variant XML: an array of " + VarTypeName(element_type) +
                        " elements cannot be encoded, only arrays of Variant");
  }
  if (array == nullptr) throw XmlCodecError("Variant XML: an array without data cannot be encoded");
  if (depth > TXMLEncoder::kMaxDepth) {
    throw XmlCodecError("Variant XML: arrays nested deeper than " + std::to_string(TXMLEncoder::kMaxDepth) +
                        " levels cannot be encoded");
  }
  if (array->cDims < 1 || array->cDims > 2) {
    throw XmlCodecError("Variant XML: an array of " + std::to_string(array->cDims) +
                        " dimensions cannot be encoded, only one or two");
  }
  if (array->cbElements != sizeof(VARIANT) || (array->pvData == nullptr && ElementCount(*array) != 0)) {
    throw XmlCodecError("Variant XML: a malformed array cannot be encoded");
  }
  return *array;
}

// The array of an array element, read through a reference.
const SAFEARRAY* NestedArray(const VARIANT& v) {
  if (!(v.vt & VT_BYREF)) return v.parray;
  return v.pparray != nullptr ? *v.pparray : nullptr;
}

// Length of a BSTR in UTF-16 units, read from its prefix (the 32-bit byte length before the first character).
uint32_t BstrLength(BSTR text) noexcept {
  if (text == nullptr) return 0;
  uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<const char*>(text) - sizeof bytes, sizeof bytes);
  return bytes / sizeof(OLECHAR);
}

// Writes the text into one string through a cursor. The string is sized beforehand to an upper bound of the
// text (Estimate), so that it is allocated once; every element still checks its room and grows the string
// when a bound was short.
class Writer {
 public:
  // Writes from the start of out, whose size is the room available.
  explicit Writer(std::string& out) : out_(out), pos_(out.data()) {}
  ~Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // An upper bound of the bytes that the elements of array take.
  static uint64_t Estimate(const SAFEARRAY& array, int depth) {
    uint64_t total = 0;
    const VARIANT* data = Elements(array);
    const uint64_t count = ElementCount(array);
    for (uint64_t k = 0; k < count; ++k) {
      // Strings are blocks of their own all over the heap: their start is fetched a few elements ahead.
      if (k + 8 < count && data[k + 8].vt == VT_BSTR) __builtin_prefetch(data[k + 8].bstrVal);
      total += EstimateElement(data[k], depth);
    }
    return total;
  }

  void Append(std::string_view text) {
    Room(text.size());
    Put(text);
  }

  // The elements of array as "elm" elements: one dimension in index order, two dimensions row by row.
  void WriteArray(const SAFEARRAY& array, int depth) {
    const VARIANT* data = Elements(array);
    const uint32_t rows = array.rgsabound[0].cElements;
    if (array.cDims == 1) {
      for (uint32_t i = 0; i < rows; ++i) WriteElement(data[i], depth);
      return;
    }
    const uint32_t cols = array.rgsabound[1].cElements;
    for (uint32_t i = 0; i < rows; ++i) {
      for (uint32_t j = 0; j < cols; ++j) WriteElement(data[i + static_cast<uint64_t>(j) * rows], depth);
    }
  }

  // Cuts the string to the text written.
  void Finish() { out_.resize(static_cast<std::size_t>(pos_ - out_.data())); }

 private:
  // Upper bounds of the elements' text by kind: the tags plus the longest value text (a 20-digit integer, a
  // 22-character number in general format, a date, "False").
  static constexpr std::size_t kTags = sizeof("<elm t=\"N\"></elm>") - 1;
  static constexpr std::size_t kEmptyBound = sizeof("<elm t=\"U\"/>") - 1;
  static constexpr std::size_t kBooleanBound = kTags + 5;
  static constexpr std::size_t kNumberBound = kTags + 24;
  static constexpr std::size_t kDateBound = kTags + 19;
  static constexpr std::size_t kIntegerRoom = 20;  // the room PutInteger claims: a 64-bit integer with sign
  static constexpr std::size_t kArrayOpenBound = sizeof("<elm t=\"A\" r=\"\" c=\"\"/>") - 1 + 2 * kIntegerRoom;
  static constexpr std::size_t kArrayCloseBound = sizeof("</elm>") - 1;

  static uint64_t EstimateElement(const VARIANT& v, int depth) {
    switch (v.vt) {
      case VT_EMPTY:
        return kEmptyBound;
      case VT_BOOL:
        return kBooleanBound;
      case VT_DATE:
        return kDateBound;
      case VT_BSTR:
        return kTags + StringBytes(v.bstrVal, BstrLength(v.bstrVal));
      default:
        break;
    }
    if (v.vt & VT_ARRAY) {
      const SAFEARRAY& array = CheckedArray(NestedArray(v), v.vt & VT_TYPEMASK, depth + 1);
      return kArrayOpenBound + kArrayCloseBound + Estimate(array, depth + 1);
    }
    if (v.vt & VT_BYREF) {
      Variant target;
      if (AutVariantCopyInd(target.RawPtr(), &v) == S_OK && !(target.Raw().vt & VT_BYREF)) {
        return EstimateElement(target.Raw(), depth);
      }
    }
    return kNumberBound;
  }

  // An upper bound of the escaped UTF-8 bytes of a string (a surrogate pair counts 6 for its 4 bytes).
  static uint64_t StringBytes(const OLECHAR* text, uint32_t length) {
    uint64_t extra = 0;
    for (uint32_t k = 0; k < length; ++k) {
      const uint32_t c = text[k];
      extra += static_cast<uint32_t>(c >= 0x80) + static_cast<uint32_t>(c >= 0x800) +
               4 * static_cast<uint32_t>(c < 0x20 || c == '&' || c == '<' || c == '>');
    }
    return length + extra;
  }

  void Room(uint64_t bytes) {
    const std::size_t used = static_cast<std::size_t>(pos_ - out_.data());
    if (out_.size() - used >= bytes) return;
    out_.resize(std::max<std::size_t>(out_.size() * 2, used + bytes));
    pos_ = out_.data() + used;
  }

  void Put(std::string_view text) {
    std::memcpy(pos_, text.data(), text.size());
    pos_ += text.size();
  }

  template <std::size_t N>
  void Put(const char (&text)[N]) {
    std::memcpy(pos_, text, N - 1);
    pos_ += N - 1;
  }

  template <typename Int>
  void PutInteger(Int value) {
    pos_ = std::to_chars(pos_, pos_ + kIntegerRoom, value).ptr;
  }

  void WriteElement(const VARIANT& v, int depth) {
    switch (v.vt) {
      case VT_EMPTY:
        Room(kEmptyBound);
        return Put("<elm t=\"U\"/>");
      case VT_I2:
        return WriteInteger(v.iVal);
      case VT_I4:
        return WriteInteger(v.lVal);
      case VT_UI1:
        return WriteInteger(v.bVal);
      case VT_I1:
        return WriteInteger(v.cVal);
      case VT_UI2:
        return WriteInteger(v.uiVal);
      case VT_UI4:
        return WriteInteger(v.ulVal);
      case VT_I8:
        return WriteInteger(v.llVal);
      case VT_UI8:
        return WriteInteger(v.ullVal);
      case VT_INT:
        return WriteInteger(v.intVal);
      case VT_UINT:
        return WriteInteger(v.uintVal);
      case VT_R4:
        return WriteNumber(v.fltVal);
      case VT_R8:
        return WriteNumber(v.dblVal);
      case VT_CY:
        return WriteNumber(static_cast<double>(v.cyVal.int64) / 10000.0);
      case VT_DATE:
        return WriteDate(v.date);
      case VT_BSTR:
        return WriteString(v.bstrVal);
      case VT_BOOL:
        Room(kBooleanBound);
        if (v.boolVal) return Put("<elm t=\"B\">True</elm>");
        return Put("<elm t=\"B\">False</elm>");
      default:
        break;
    }
    if (v.vt & VT_ARRAY) {
      const SAFEARRAY& array = CheckedArray(NestedArray(v), v.vt & VT_TYPEMASK, depth + 1);
      // A table without columns has no elements; c="0" would make a reader expect r of them, so it is written
      // as the empty array.
      const uint32_t cols = array.cDims == 2 ? array.rgsabound[1].cElements : 0u;
      const uint32_t rows = array.cDims == 2 && cols == 0 ? 0u : array.rgsabound[0].cElements;
      Room(kArrayOpenBound);
      Put("<elm t=\"A\" r=\"");
      PutInteger(rows);
      Put("\" c=\"");
      PutInteger(cols);
      if (ElementCount(array) == 0) return Put("\"/>");
      Put("\">");
      WriteArray(array, depth + 1);
      Room(kArrayCloseBound);
      return Put("</elm>");
    }
    if (v.vt & VT_BYREF) {
      // A reference: the value it refers to is written (rare, so a copy is acceptable).
      Variant target;
      if (AutVariantCopyInd(target.RawPtr(), &v) == S_OK && !(target.Raw().vt & VT_BYREF)) {
        return WriteElement(target.Raw(), depth);
      }
    }
    Room(kEmptyBound);
    Put("<elm t=\"U\"/>");
  }

  template <typename Int>
  void WriteInteger(Int value) {
    Room(kNumberBound);
    Put("<elm t=\"N\">");
    PutInteger(value);
    Put("</elm>");
  }

  void WriteNumber(double value) {
    if (!std::isfinite(value)) {
      throw XmlCodecError("Variant XML: the number " + FormatGeneral(value) +
                          " cannot be encoded; only finite numbers can");
    }
    Room(kNumberBound);
    Put("<elm t=\"N\">");
    if (!PutShortDecimal(value)) {
      // Rounded to 15 digits, the doubles next to the largest one give 1.79769313486232E308, which lies beyond
      // the range of doubles and which no reader takes back; from kNearLargest on, numbers are written rounded
      // toward zero (for the doubles there that round down anyway, this is their general format).
      if (std::fabs(value) < kNearLargest) {
        Put(FormatGeneral(value));
      } else {
        Put(std::string_view(value < 0 ? "-1.79769313486231E308" : "1.79769313486231E308"));
      }
    }
    Put("</elm>");
  }

  static constexpr double kNearLargest = 1.797693134862315e308;

  // Prices and quantities mostly have at most four decimals: such a number is the double nearest to m / 10^k
  // for an integer m of at most 15 digits, and its general format is m written with k decimals, trailing
  // zeros dropped. Writes that text and returns true, or returns false for every other number.
  bool PutShortDecimal(double value) {
    static constexpr double kPowers[] = {1, 10, 100, 1000, 10000};
    static constexpr int64_t kIntPowers[] = {1, 10, 100, 1000, 10000};
    for (int k = 0; k <= 4; ++k) {
      const double scaled = std::round(value * kPowers[k]);
      if (!(std::fabs(scaled) < 1e15) || scaled / kPowers[k] != value) continue;
      int64_t m = static_cast<int64_t>(scaled);
      if (m < 0) {
        *pos_++ = '-';
        m = -m;
      }
      int64_t fraction = m % kIntPowers[k];
      PutInteger(m / kIntPowers[k]);
      if (fraction == 0) return true;
      int digits = k;
      while (fraction % 10 == 0) {
        fraction /= 10;
        --digits;
      }
      *pos_++ = '.';
      char* end = pos_ + digits;
      for (char* p = end - 1; p >= pos_; --p, fraction /= 10) *p = static_cast<char>('0' + fraction % 10);
      pos_ = end;
      return true;
    }
    return false;
  }

  void WriteDate(double date) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
    if (!std::isfinite(date) ||
        AutDateToParts(date, &year, &month, &day, &hour, &minute, &second, &msec) != S_OK) {
      throw XmlCodecError("Variant XML: the date number " + FormatGeneral(date) +
                          " lies outside the years 1 to 9999 and cannot be encoded");
    }
    Room(kDateBound);
    char text[] = "<elm t=\"D\">yyyy.mm.dd hh:nn:ss</elm>";
    char* p = text + 11;
    auto field = [&p](int value, int width) {
      for (int k = width - 1; k >= 0; --k, value /= 10) p[k] = static_cast<char>('0' + value % 10);
      p += width + 1;
    };
    field(year, 4);
    field(month, 2);
    field(day, 2);
    field(hour, 2);
    field(minute, 2);
    field(second, 2);
    Put(text);
  }

  // UTF-16 to escaped UTF-8. "\r" and the other control characters are written as character references so
  // that a reader gets them back unchanged; unpaired surrogates become U+FFFD. Ordinary characters take a
  // branch-free path that stores four bytes and advances by the character's length; the room of the closing
  // tag covers the bytes stored beyond.
  void WriteString(BSTR text) {
    const uint32_t length = BstrLength(text);
    if (length == 0) {
      Room(kTags);
      return Put("<elm t=\"S\"/>");
    }
    if (static_cast<uint64_t>(out_.size() - static_cast<std::size_t>(pos_ - out_.data())) <
        kTags + static_cast<uint64_t>(length) * 5) {
      Room(kTags + StringBytes(text, length));
    }
    Put("<elm t=\"S\">");
    char* p = pos_;
    for (uint32_t k = 0; k < length; ++k) {
      uint32_t c = text[k];
      if ((c < 0x80 && kEscaped[c]) || (c & 0xF800) == 0xD800) [[unlikely]] {
        p = WriteSpecial(p, text, length, k);
        continue;
      }
      const uint32_t two = (0xC0 | (c >> 6)) | ((0x80 | (c & 0x3F)) << 8);
      const uint32_t three = (0xE0 | (c >> 12)) | ((0x80 | ((c >> 6) & 0x3F)) << 8) | ((0x80 | (c & 0x3F)) << 16);
      const uint32_t word = c < 0x80 ? c : c < 0x800 ? two : three;
      std::memcpy(p, &word, 4);
      p += 1 + static_cast<uint32_t>(c >= 0x80) + static_cast<uint32_t>(c >= 0x800);
    }
    pos_ = p;
    Put("</elm>");
  }

  // ASCII characters that are escaped: the markup characters and the controls.
  static constexpr std::array<bool, 128> kEscaped = [] {
    std::array<bool, 128> table{};
    for (char32_t c = 0; c < 0x20; ++c) table[c] = c != '\t' && c != '\n';
    table['&'] = table['<'] = table['>'] = true;
    return table;
  }();

  // An escaped ASCII character or a surrogate at text[k]; k moves past a surrogate pair.
  static char* WriteSpecial(char* p, const OLECHAR* text, uint32_t length, uint32_t& k) {
    uint32_t c = text[k];
    switch (c) {
      case '<':
        return Copy(p, "&lt;");
      case '>':
        return Copy(p, "&gt;");
      case '&':
        return Copy(p, "&amp;");
      case 0:
        throw XmlCodecError("Variant XML: a string holding the character U+0000 cannot be encoded");
      default:
        break;
    }
    if (c < 0x20) {
      p = Copy(p, "&#");
      p = std::to_chars(p, p + 2, c).ptr;
      *p++ = ';';
      return p;
    }
    const uint32_t low = k + 1 < length ? text[k + 1] : 0;
    if (c <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++k;
      *p++ = static_cast<char>(0xF0 | (c >> 18));
      *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
      return p;
    }
    return Copy(p, "\xEF\xBF\xBD");  // U+FFFD
  }

  template <std::size_t N>
  static char* Copy(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
  }

  std::string& out_;
  char* pos_;
};

// ---- Decoding --------------------------------------------------------------------------------------------

// The element's place for messages, such as /sa/elm[2]/elm[5] (positions count elements from 1).
std::string NodePath(pugi::xml_node node) {
  std::vector<std::string> steps;
  for (; node && node.type() == pugi::node_element; node = node.parent()) {
    std::string step = node.name();
    if (node.parent().type() == pugi::node_element) {
      std::size_t position = 1;
      for (pugi::xml_node s = node.previous_sibling(); s; s = s.previous_sibling()) {
        if (s.type() == pugi::node_element) ++position;
      }
      step += "[" + std::to_string(position) + "]";
    }
    steps.push_back(std::move(step));
  }
  std::string path;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) path += "/" + *it;
  return path;
}

[[noreturn]] void Fail(pugi::xml_node node, const std::string& what) {
  throw XmlCodecError("Variant XML: element " + NodePath(node) + ": " + what);
}

// The text in quotes for a message, cut after 64 characters.
std::string Quoted(std::string_view text) {
  constexpr std::size_t kMax = 64;
  std::string out(1, '"');
  if (text.size() <= kMax) {
    out.append(text);
  } else {
    out.append(TruncateUtf8(text, kMax));
    out.append("...");
  }
  out.push_back('"');
  return out;
}

// Blanks around a value text, as number texts may have them: space, tab and line breaks.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && Blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && Blank(text.back())) text.remove_suffix(1);
  return text;
}

// The text of an element: its text and CDATA children joined (usually there is exactly one).
std::string_view ElementText(pugi::xml_node node, std::string& joined) {
  pugi::xml_node first = node.first_child();
  if (!first) return {};
  if (!first.next_sibling() && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata)) {
    return first.value();
  }
  joined.clear();
  for (pugi::xml_node child = first; child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) joined += child.value();
  }
  return joined;
}

// An attribute value as a 32-bit integer: nothing when it is not an integer; raises when it is one outside
// the range, since no document can hold that many elements.
std::optional<int64_t> AttributeInteger(pugi::xml_node node, const char* name, std::string_view value) {
  std::string_view digits = TrimBlanks(value);
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t result = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range || result > INT32_MAX || result < INT32_MIN) {
    Fail(node, std::string("the count ") + name + "=" + Quoted(value) + " is out of range");
  }
  if (error != std::errc()) return std::nullopt;
  return result;
}

// Reads min_digits to max_digits decimal digits at text[pos]; false when fewer are there or more follow.
bool ReadNumberField(std::string_view text, std::size_t& pos, std::size_t min_digits, std::size_t max_digits,
                     int& value) {
  std::size_t count = 0;
  value = 0;
  while (pos < text.size() && count < max_digits && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++count;
  }
  return count >= min_digits && (pos == text.size() || text[pos] < '0' || text[pos] > '9');
}

// "yyyy.mm.dd", optionally followed by blanks and "hh:nn" or "hh:nn:ss".
std::optional<double> ParseDate(std::string_view text) {
  text = TrimBlanks(text);
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  auto expect = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  if (!ReadNumberField(text, pos, 4, 4, year) || !expect('.') || !ReadNumberField(text, pos, 1, 2, month) ||
      !expect('.') || !ReadNumberField(text, pos, 1, 2, day)) {
    return std::nullopt;
  }
  if (pos < text.size()) {
    if (text[pos] != ' ' && text[pos] != '\t') return std::nullopt;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (!ReadNumberField(text, pos, 1, 2, hour) || !expect(':') || !ReadNumberField(text, pos, 1, 2, minute)) {
      return std::nullopt;
    }
    if (pos < text.size() && (!expect(':') || !ReadNumberField(text, pos, 1, 2, second))) return std::nullopt;
    if (pos != text.size()) return std::nullopt;
  }
  double date = 0;
  if (AutDateFromParts(year, month, day, hour, minute, second, 0, &date) != S_OK) return std::nullopt;
  return date;
}

// True when text holds a character reference to U+0000 ("&#0;", "&#x00;", ...) outside CDATA sections and
// comments. XML has no such character; the parser would store it as a terminator and silently cut the text.
bool HasNullReference(std::string_view text) noexcept {
  const std::size_t n = text.size();
  if (text.find("&#") == std::string_view::npos) return false;
  std::size_t at = 0;
  while ((at = text.find_first_of("&<", at)) != std::string_view::npos) {
    if (text[at] == '<') {
      const std::string_view rest = text.substr(at);
      std::string_view close;
      if (rest.starts_with("<![CDATA[")) {
        close = "]]>";
      } else if (rest.starts_with("<!--")) {
        close = "-->";
      }
      if (close.empty()) {
        ++at;
        continue;
      }
      at = text.find(close, at + 4);
      if (at == std::string_view::npos) return false;
      at += close.size();
      continue;
    }
    std::size_t k = at + 1;
    if (k < n && text[k] == '#') {
      ++k;
      if (k < n && (text[k] == 'x' || text[k] == 'X')) ++k;
      const std::size_t digits = k;
      while (k < n && text[k] == '0') ++k;
      if (k > digits && k < n && text[k] == ';') return true;
    }
    ++at;
  }
  return false;
}

// True when text is valid UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing above
// U+10FFFF. ASCII is skipped eight bytes at a time.
bool ValidUtf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (p < end) {
    uint64_t word;
    if (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ULL) == 0)) {
      p += 8;
      continue;
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (end - p < 2 || !continuation(p[1])) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (end - p < 3 || !continuation(p[1]) || !continuation(p[2])) return false;
      if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
      if (c == 0xED && p[1] >= 0xA0) return false;  // surrogate
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (end - p < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return false;
      if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
      if (c == 0xF4 && p[1] >= 0x90) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// A string of valid UTF-8 as a newly allocated BSTR.
BSTR MakeBstr(std::string_view utf8) {
  std::size_t units = 0;
  for (const char b : utf8) {
    const auto c = static_cast<unsigned char>(b);
    units += (c & 0xC0) != 0x80;
    units += c >= 0xF0;
  }
  if (units > UINT32_MAX / sizeof(OLECHAR) - 2) throw XmlCodecError("Variant XML: a string is too long");
  const BSTR out = AutSysAllocStringLen(nullptr, static_cast<uint32_t>(units));
  if (out == nullptr) throw std::bad_alloc();
  OLECHAR* q = out;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* const end = p + utf8.size();
  while (p < end) {
    const uint32_t c = *p;
    if (c < 0x80) {
      *q++ = static_cast<OLECHAR>(c);
      ++p;
    } else if (c < 0xE0) {
      *q++ = static_cast<OLECHAR>(((c & 0x1F) << 6) | (p[1] & 0x3F));
      p += 2;
    } else if (c < 0xF0) {
      *q++ = static_cast<OLECHAR>(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
      p += 3;
    } else {
      const uint32_t code =
          (((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)) - 0x10000;
      *q++ = static_cast<OLECHAR>(0xD800 + (code >> 10));
      *q++ = static_cast<OLECHAR>(0xDC00 + (code & 0x3FF));
      p += 4;
    }
  }
  return out;
}

// Builds the arrays in place: every element is read straight into its slot of the new array.
class Reader {
 public:
  // check_strings: the text holds character references, so a string may hold what they made of a surrogate.
  explicit Reader(bool check_strings) : check_strings_(check_strings) {}

  // The element children of parent as a one-dimensional array.
  Variant ReadTopLevel(pugi::xml_node parent) {
    uint32_t count = 0;
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element) ++count;
    }
    Variant result = Variant::Array(count);
    VARIANT* slot = Slots(result);
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element) ReadElement(child, 1, *slot++);
    }
    return result;
  }

 private:
  static VARIANT* Slots(Variant& array) { return static_cast<VARIANT*>(array.ArrayPtr()->pvData); }

  // One "elm" into an Empty slot; depth is the nesting level of the array that holds it.
  void ReadElement(pugi::xml_node node, int depth, VARIANT& slot) {
    const char* type = node.attribute("t").value();
    const char letter = (type[0] != 0 && type[1] == 0) ? static_cast<char>(type[0] & ~0x20) : 'U';
    switch (letter) {
      case 'N': {
        const std::string_view text = ElementText(node, joined_);
        const std::optional<double> number = ParseDecimal(text, /*allow_comma=*/false);
        if (!number || !std::isfinite(*number)) Fail(node, "the number text " + Quoted(text) + " cannot be read");
        slot.dblVal = *number;
        slot.vt = VT_R8;
        return;
      }
      case 'S': {
        const std::string_view text = ElementText(node, joined_);
        if (check_strings_ && !ValidUtf8(text)) Fail(node, "the string holds a character reference to no valid character");
        slot.bstrVal = MakeBstr(text);
        slot.vt = VT_BSTR;
        return;
      }
      case 'B':
        slot.boolVal = ReadBoolean(node) ? VARIANT_TRUE : VARIANT_FALSE;
        slot.vt = VT_BOOL;
        return;
      case 'D': {
        const std::string_view text = ElementText(node, joined_);
        const std::optional<double> date = ParseDate(text);
        if (!date) Fail(node, "the date text " + Quoted(text) + " is not a date \"yyyy.mm.dd hh:nn:ss\"");
        slot.date = *date;
        slot.vt = VT_DATE;
        return;
      }
      case 'A':
        slot = ReadArray(node, depth + 1).Detach();
        return;
      default:
        return;
    }
  }

  bool ReadBoolean(pugi::xml_node node) {
    const std::string_view raw = ElementText(node, joined_);
    const std::string_view text = TrimBlanks(raw);
    if (EqualIgnoreAsciiCase(text, "true")) return true;
    if (EqualIgnoreAsciiCase(text, "false")) return false;
    const std::optional<double> number = ParseDecimal(text, /*allow_comma=*/false);
    if (!number || std::isnan(*number)) Fail(node, "the Boolean text " + Quoted(raw) + " cannot be read");
    return *number != 0;
  }

  Variant ReadArray(pugi::xml_node node, int depth) {
    if (depth > TXMLEncoder::kMaxDepth) {
      Fail(node, "arrays are nested deeper than " + std::to_string(TXMLEncoder::kMaxDepth) + " levels");
    }
    const pugi::xml_attribute r_attribute = node.attribute("r");
    if (!r_attribute) Fail(node, "the array has no element count \"r\"");
    const int64_t rows = AttributeInteger(node, "r", r_attribute.value()).value_or(0);
    if (rows < 0) Fail(node, "the element count r=" + Quoted(r_attribute.value()) + " is negative");
    const pugi::xml_attribute c_attribute = node.attribute("c");
    const int64_t cols = c_attribute ? AttributeInteger(node, "c", c_attribute.value()).value_or(0) : 0;
    const uint64_t needed = cols < 1 ? static_cast<uint64_t>(rows) : static_cast<uint64_t>(rows * cols);

    // The children are counted before anything is allocated: the counts are only claims of the sender.
    uint64_t present = 0;
    for (pugi::xml_node child = node.first_child(); child && present < needed; child = child.next_sibling()) {
      if (child.type() == pugi::node_element) ++present;
    }
    if (present < needed) {
      Fail(node, "the array of r=" + std::to_string(rows) + " c=" + std::to_string(cols) + " needs " +
                     std::to_string(needed) + " elements but holds only " + std::to_string(present));
    }

    pugi::xml_node child = node.first_child();
    auto next_element = [&child]() {
      while (child.type() != pugi::node_element) child = child.next_sibling();
      pugi::xml_node element = child;
      child = child.next_sibling();
      return element;
    };
    if (cols < 1) {
      Variant result = Variant::Array(static_cast<uint32_t>(rows));
      VARIANT* slots = Slots(result);
      for (int64_t i = 0; i < rows; ++i) ReadElement(next_element(), depth, slots[i]);
      return result;
    }
    // Storage order has the first index fastest: element [i, j] lives at i + j * rows.
    Variant result = Variant::Array2(static_cast<uint32_t>(rows), static_cast<uint32_t>(cols));
    VARIANT* slots = Slots(result);
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < cols; ++j) ReadElement(next_element(), depth, slots[i + j * rows]);
    }
    return result;
  }

  const bool check_strings_;
  std::string joined_;
};

}  // namespace

std::string TXMLEncoder::Encode(const Variant& value) const {
  const SAFEARRAY* top = value.ArrayPtr();
  if (top == nullptr) return {};
  const SAFEARRAY& array = CheckedArray(top, value.Type() & VT_TYPEMASK, 1);
  if (array.cDims != 1) {
    throw XmlCodecError("Variant XML: the top-level array has " + std::to_string(array.cDims) +
                        " dimensions; only a one-dimensional array can be encoded");
  }

  const uint64_t bound = kDeclaration.size() + sizeof("<sa></sa>\r\n") + Writer::Estimate(array, 1);
  if (bound > std::string().max_size()) throw XmlCodecError("Variant XML: the value is too large to encode");
  std::string out(static_cast<std::size_t>(bound), '\0');
  Writer writer(out);
  writer.Append(kDeclaration);
  if (array.rgsabound[0].cElements == 0) {
    writer.Append("<sa/>");
  } else {
    writer.Append("<sa>");
    writer.WriteArray(array, 1);
    writer.Append("</sa>");
  }
  writer.Append(kLineEnd);
  writer.Finish();
  return out;
}

Variant TXMLEncoder::Decode(std::string_view text) const {
  if (text.empty()) return Variant();
  if (!ValidUtf8(text)) throw XmlCodecError("Variant XML: the text is not valid UTF-8");
  if (HasNullReference(text)) {
    throw XmlCodecError(
        "Variant XML: the text is not well-formed XML: it holds a reference to the character U+0000");
  }

  pugi::xml_document document;
  const unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata_single;
  const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  if (parsed.status == pugi::status_no_document_element) return Variant();
  if (!parsed) {
    throw XmlCodecError(std::string("Variant XML: the text is not well-formed XML: ") + parsed.description() +
                        " at byte " + std::to_string(parsed.offset));
  }
  const pugi::xml_node root = document.document_element();
  for (pugi::xml_node other = root.next_sibling(); other; other = other.next_sibling()) {
    if (other.type() == pugi::node_element) {
      throw XmlCodecError("Variant XML: the text is not well-formed XML: a second document element <" +
                          std::string(other.name()) + "> follows <" + root.name() + ">");
    }
  }
  return Reader(text.find("&#") != std::string_view::npos).ReadTopLevel(root);
}

}  // namespace dct

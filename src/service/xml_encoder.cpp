#include "service/xml_encoder.h"

#include <pugixml.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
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
  if (array->cbElements != sizeof(VARIANT) || (array->pvData == nullptr && array->rgsabound[0].cElements != 0)) {
    throw XmlCodecError("Variant XML: a malformed array cannot be encoded");
  }
  return *array;
}

// The array of an array element, read through a reference.
const SAFEARRAY* NestedArray(const VARIANT& v) {
  if (!(v.vt & VT_BYREF)) return v.parray;
  return v.pparray != nullptr ? *v.pparray : nullptr;
}

uint64_t ElementCount(const SAFEARRAY& array) {
  uint64_t count = array.rgsabound[0].cElements;
  if (array.cDims == 2) count *= array.rgsabound[1].cElements;
  return count;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // An upper bound of the bytes that the elements of array take, so that the text is allocated once.
  static uint64_t Estimate(const SAFEARRAY& array, int depth) {
    uint64_t total = 0;
    const VARIANT* data = Elements(array);
    const uint64_t count = ElementCount(array);
    for (uint64_t k = 0; k < count; ++k) total += EstimateElement(data[k], depth);
    return total;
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

 private:
  static uint64_t EstimateElement(const VARIANT& v, int depth) {
    constexpr uint64_t kTags = sizeof("<elm t=\"N\"></elm>");
    if (v.vt & VT_ARRAY) {
      const SAFEARRAY& array = CheckedArray(NestedArray(v), v.vt & VT_TYPEMASK, depth + 1);
      return kTags + 24 + Estimate(array, depth + 1);
    }
    if (v.vt == VT_BSTR) {
      uint64_t bytes = 0;
      const uint32_t length = AutSysStringLen(v.bstrVal);
      for (uint32_t k = 0; k < length; ++k) {
        const char16_t c = v.bstrVal[k];
        bytes += c < 0x80 ? (c == '&' ? 5 : (c == '<' || c == '>') ? 4 : c < 0x20 ? 6 : 1) : c < 0x800 ? 2 : 3;
      }
      return kTags + bytes;
    }
    return kTags + 24;
  }

  void WriteElement(const VARIANT& v, int depth) {
    switch (v.vt) {
      case VT_EMPTY:
        out_ += "<elm t=\"U\"/>";
        return;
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
        out_ += v.boolVal ? "<elm t=\"B\">True</elm>" : "<elm t=\"B\">False</elm>";
        return;
      default:
        break;
    }
    if (v.vt & VT_ARRAY) {
      const SAFEARRAY& array = CheckedArray(NestedArray(v), v.vt & VT_TYPEMASK, depth + 1);
      out_ += "<elm t=\"A\" r=\"";
      AppendInteger(array.rgsabound[0].cElements);
      out_ += "\" c=\"";
      AppendInteger(array.cDims == 2 ? array.rgsabound[1].cElements : 0u);
      if (ElementCount(array) == 0) {
        out_ += "\"/>";
        return;
      }
      out_ += "\">";
      WriteArray(array, depth + 1);
      out_ += "</elm>";
      return;
    }
    if (v.vt & VT_BYREF) {
      // A reference: the value it refers to is written (rare, so a copy is acceptable).
      Variant target;
      if (AutVariantCopyInd(target.RawPtr(), &v) == S_OK && !(target.Raw().vt & VT_BYREF)) {
        return WriteElement(target.Raw(), depth);
      }
    }
    out_ += "<elm t=\"U\"/>";
  }

  template <typename Int>
  void AppendInteger(Int value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }

  template <typename Int>
  void WriteInteger(Int value) {
    out_ += "<elm t=\"N\">";
    AppendInteger(value);
    out_ += "</elm>";
  }

  void WriteNumber(double value) {
    if (!std::isfinite(value)) {
      throw XmlCodecError("Variant XML: the number " + FormatGeneral(value) +
                          " cannot be encoded; only finite numbers can");
    }
    out_ += "<elm t=\"N\">";
    out_ += FormatGeneral(value);
    out_ += "</elm>";
  }

  void WriteDate(double date) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
    if (!std::isfinite(date) ||
        AutDateToParts(date, &year, &month, &day, &hour, &minute, &second, &msec) != S_OK) {
      throw XmlCodecError("Variant XML: the date number " + FormatGeneral(date) +
                          " lies outside the years 1 to 9999 and cannot be encoded");
    }
    char text[] = "<elm t=\"D\">yyyy.mm.dd hh:nn:ss</elm>";
    char* p = text + 11;
    auto put = [&p](int value, int width) {
      for (int k = width - 1; k >= 0; --k, value /= 10) p[k] = static_cast<char>('0' + value % 10);
      p += width + 1;
    };
    put(year, 4);
    put(month, 2);
    put(day, 2);
    put(hour, 2);
    put(minute, 2);
    put(second, 2);
    out_.append(text, sizeof text - 1);
  }

  // UTF-16 to escaped UTF-8. "\r" and the other control characters are written as character references so
  // that a reader gets them back unchanged; unpaired surrogates become U+FFFD.
  void WriteString(BSTR text) {
    const uint32_t length = AutSysStringLen(text);
    if (length == 0) {
      out_ += "<elm t=\"S\"/>";
      return;
    }
    out_ += "<elm t=\"S\">";
    for (uint32_t k = 0; k < length; ++k) {
      uint32_t c = text[k];
      if (c < 0x80) {
        switch (c) {
          case '<':
            out_ += "&lt;";
            break;
          case '>':
            out_ += "&gt;";
            break;
          case '&':
            out_ += "&amp;";
            break;
          case '\t':
          case '\n':
            out_ += static_cast<char>(c);
            break;
          default:
            if (c >= 0x20) {
              out_ += static_cast<char>(c);
            } else if (c == 0) {
              throw XmlCodecError("Variant XML: a string holding the character U+0000 cannot be encoded");
            } else {
              out_ += "&#";
              AppendInteger(c);
              out_ += ';';
            }
        }
        continue;
      }
      if (c >= 0xD800 && c <= 0xDFFF) {
        const uint32_t low = k + 1 < length ? text[k + 1] : 0;
        if (c <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          ++k;
        } else {
          c = 0xFFFD;
        }
      }
      if (c < 0x800) {
        out_ += static_cast<char>(0xC0 | (c >> 6));
      } else if (c < 0x10000) {
        out_ += static_cast<char>(0xE0 | (c >> 12));
        out_ += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      } else {
        out_ += static_cast<char>(0xF0 | (c >> 18));
        out_ += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out_ += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      }
      out_ += static_cast<char>(0x80 | (c & 0x3F));
    }
    out_ += "</elm>";
  }

  std::string& out_;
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

std::string Quoted(std::string_view text) {
  constexpr std::size_t kMax = 64;
  if (text.size() <= kMax) return "\"" + std::string(text) + "\"";
  return "\"" + TruncateUtf8(text, kMax) + "...\"";
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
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

// Reads "n" digits (1 to max_digits of them) at text[pos].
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

class Reader {
 public:
  // The element children of parent as a one-dimensional array.
  Variant ReadTopLevel(pugi::xml_node parent) {
    uint32_t count = 0;
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element) ++count;
    }
    Variant result = Variant::Array(count);
    int32_t i = 0;
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element) result.Put(i++, ReadElement(child, 1));
    }
    return result;
  }

 private:
  // One "elm"; depth is the nesting level of the array that holds it.
  Variant ReadElement(pugi::xml_node node, int depth) {
    const char* type = node.attribute("t").value();
    const char letter = (type[0] != 0 && type[1] == 0) ? static_cast<char>(type[0] & ~0x20) : 'U';
    switch (letter) {
      case 'N': {
        const std::string_view text = ElementText(node, joined_);
        const std::optional<double> number = ParseDecimal(text, /*allow_comma=*/false);
        if (!number || !std::isfinite(*number)) Fail(node, "the number text " + Quoted(text) + " cannot be read");
        return Variant(*number);
      }
      case 'S': {
        const std::string_view text = ElementText(node, joined_);
        if (!IsValidUtf8(text)) Fail(node, "the string holds a character reference to no valid character");
        return Variant(text);
      }
      case 'B':
        return Variant(ReadBoolean(node));
      case 'D': {
        const std::string_view text = ElementText(node, joined_);
        const std::optional<double> date = ParseDate(text);
        if (!date) Fail(node, "the date text " + Quoted(text) + " is not a date \"yyyy.mm.dd hh:nn:ss\"");
        return Variant::Date(*date);
      }
      case 'A':
        return ReadArray(node, depth + 1);
      default:
        return Variant();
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
      for (int32_t i = 0; i < rows; ++i) result.Put(i, ReadElement(next_element(), depth));
      return result;
    }
    Variant result = Variant::Array2(static_cast<uint32_t>(rows), static_cast<uint32_t>(cols));
    for (int32_t i = 0; i < rows; ++i) {
      for (int32_t j = 0; j < cols; ++j) result.Put(i, j, ReadElement(next_element(), depth));
    }
    return result;
  }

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

  constexpr std::string_view kOpen = "<sa>";
  constexpr std::string_view kClose = "</sa>";
  std::string out;
  out.reserve(kDeclaration.size() + kOpen.size() + kClose.size() + kLineEnd.size() + Writer::Estimate(array, 1));
  out += kDeclaration;
  if (array.rgsabound[0].cElements == 0) {
    out += "<sa/>";
  } else {
    out += kOpen;
    Writer(out).WriteArray(array, 1);
    out += kClose;
  }
  out += kLineEnd;
  return out;
}

Variant TXMLEncoder::Decode(std::string_view text) const {
  if (text.empty()) return Variant();
  if (!IsValidUtf8(text)) throw XmlCodecError("Variant XML: the text is not valid UTF-8");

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
  return Reader().ReadTopLevel(root);
}

}  // namespace dct

/*
 * Provides text helpers for the driver. UTF-8 and UTF-16 conversion rests on one decoder that
 * turns each bad byte into U+FFFD, and validation and truncation by code points use the same
 * decoder. Case folding works on single UTF-16 units over fixed Latin and Cyrillic ranges. Numbers
 * are formatted and parsed in an invariant form with '.' as the point.
 */
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace dct {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i]; advances i. Invalid sequences yield kReplacement and consume one byte.
char32_t DecodeUtf8(std::string_view text, std::size_t& i) noexcept {
  // Requires i < text.size().
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  char32_t cp;
  char32_t min;
  // The lead byte's high bits give the length: 110xxxxx means two bytes, 1110xxxx three and
  // 11110xxx four. Stray continuation bytes and 0xF8 and above fall to the last branch.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // Every continuation byte must lie inside the text, so a sequence cut off at the end is
  // replaced.
  if (i + extra >= text.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms (below min, such as C0 80 for 0), values past U+10FFFF and surrogates are
  // rejected. Consuming only one byte lets the next byte be read as a new lead.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += extra + 1;
  return cp;
}

// Writes the shortest encoding. Callers here pass only values up to 0x10FFFF that are not
// surrogates.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Lower-cases one UTF-16 unit: ASCII, Latin-1 except 0xD7, case pairs in Latin Extended-A (the
// upper case is even or odd depending on the range), 0x178 to 0xFF, and Cyrillic. For example,
// 0x416 becomes 0x436 and 0x401 becomes 0x451. Every other unit, surrogates included, is returned
// unchanged.
char16_t FoldChar(char16_t c) noexcept {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 0) ? c + 1 : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 0x20);
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
    return (c % 2 == 0) ? c + 1 : c;
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 1) ? c + 1 : c;
  return c;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // UTF-16 never needs more units than the input has bytes, so this reserve is always enough.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {  // fast path for ASCII runs
      out.push_back(b);
      ++i;
      continue;
    }
    const char32_t cp = DecodeUtf8(utf8, i);
    if (cp >= 0x10000) {
      // For example, U+1F600: 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 & 0x3FF = 0x200 gives
      // 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // This is only an estimate; the string grows when it needs more room.
  out.reserve(utf16.size() + utf16.size() / 2);
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Only a high surrogate followed by a low one is combined; for example, D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Any other surrogate becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// Empty text is valid. The result is false exactly when DecodeUtf8 would replace some byte.
bool IsValidUtf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = DecodeUtf8(text, i);
    // A genuine U+FFFD takes three bytes; a replacement for an invalid sequence consumes one.
    if (cp == kReplacement && i - start != 3) return false;
  }
  return true;
}

std::string TruncateUtf8(std::string_view utf8, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t chars = 0;
  // Counts code points the way DecodeUtf8 steps through them, with an invalid byte counting as
  // one, so the cut never splits a valid sequence. A max_chars of 0 gives an empty string.
  while (i < utf8.size() && chars < max_chars) {
    std::size_t next = i;
    DecodeUtf8(utf8, next);
    i = next;
    ++chars;
  }
  return std::string(utf8.substr(0, i));
}

std::u16string FoldCase(std::u16string_view text) {
  std::u16string out(text);
  // Folding unit by unit keeps the length, so surrogate pairs pass through unchanged.
  for (auto& c : out) c = FoldChar(c);
  return out;
}

bool EqualIgnoreCase(std::u16string_view a, std::u16string_view b) {
  // Strings of different lengths never match, because folding maps one unit to one unit.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  return true;
}

bool EqualIgnoreCaseUtf8(std::string_view a, std::string_view b) {
  // Both sides are decoded first, so an invalid byte on either side compares as U+FFFD.
  return EqualIgnoreCase(Utf8ToUtf16(a), Utf8ToUtf16(b));
}

// Only A to Z are folded; every other byte, non-ASCII included, must match exactly.
bool EqualIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Only spaces and tabs are trimmed. The result is a view into text, so the input must outlive it.
std::string_view TrimBlanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string FormatGeneral(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  // This also catches -0, which prints as "0".
  if (value == 0) return "0";
  std::array<char, 64> buf;
  // Uses fifteen significant digits in general form; the result always fits in 64 bytes.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::general, 15);
  std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const auto e = text.find('e');
  if (e == std::string_view::npos) return std::string(text);
  // "1.5e+20" -> "1.5E20", "1e-05" -> "1E-5"
  std::string out(text.substr(0, e));
  out.push_back('E');
  std::size_t k = e + 1;
  if (text[k] == '-') out.push_back('-');
  if (text[k] == '-' || text[k] == '+') ++k;
  while (k + 1 < text.size() && text[k] == '0') ++k;
  out.append(text.substr(k));
  return out;
}

std::optional<double> ParseDecimal(std::string_view text, bool allow_comma) noexcept {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  text = text.substr(b, e - b);
  // Input past 400 characters is refused. This keeps the copy inside buf, since each kept
  // character adds at most one byte.
  if (text.empty() || text.size() > 400) return std::nullopt;

  std::array<char, 408> buf;
  std::size_t n = 0;
  std::size_t i = 0;
  // from_chars accepts no leading '+' and only '.' as the point, so the number is rewritten into
  // buf in that form.
  if (text[i] == '+' || text[i] == '-') {
    if (text[i] == '-') buf[n++] = '-';
    ++i;
  }
  int digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') buf[n++] = text[i++], ++digits;
  if (i < text.size() && (text[i] == '.' || (allow_comma && text[i] == ','))) {
    buf[n++] = '.';
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') buf[n++] = text[i++], ++digits;
  }
  // At least one digit before or after the point is needed: ".5" and "5." pass, while "." fails.
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    buf[n++] = 'e';
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) buf[n++] = text[i++];
    int exp_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') buf[n++] = text[i++], ++exp_digits;
    // An exponent needs digits, so "1e" fails.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(buf.data(), buf.data() + n, value);
  if (ec == std::errc::result_out_of_range) {
    // Too small reads as zero; too large is no number. The decimal magnitude tells which.
    std::string_view s(buf.data(), n);
    long exp = 0;
    if (const auto ep = s.find('e'); ep != std::string_view::npos) {
      // The '+' is skipped because from_chars for integers rejects it.
      std::from_chars(s.data() + ep + (s[ep + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
      s = s.substr(0, ep);
    }
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    const auto point = std::min(s.find('.'), s.size());
    const auto first = s.find_first_of("123456789");
    if (first == std::string_view::npos) return 0.0;
    // The magnitude is the power of ten of the first nonzero digit. For example, "12e400" gives 2
    // - 0 - 1 + 400 = 401 and fails, while "0.001e-400" gives -400 - (4 - 1) = -403 and yields
    // zero.
    const long magnitude = first < point ? static_cast<long>(point - first) - 1 + exp
                                         : exp - static_cast<long>(first - point);
    if (magnitude > 0) return std::nullopt;
    // The zero keeps the sign of the input.
    return buf[0] == '-' ? -0.0 : 0.0;
  }
  // Any other failure, or a parse that stops short of the end of buf, gives no number.
  if (ec != std::errc() || ptr != buf.data() + n) return std::nullopt;
  return value;
}

}  // namespace dct

// Text helpers shared by the whole driver: UTF-8 (the driver's own text) <-> UTF-16 (BSTR), letter-case
// folding, and the number and date text forms of the automation conversions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dct {

// UTF-16 of UTF-8 text; invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);
// True when the bytes are valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text) noexcept;
// The first max_chars code points of UTF-8 text, never cut inside a character.
std::string TruncateUtf8(std::string_view utf8, std::size_t max_chars);

// Simple case folding of Latin (including Latin-1 and Latin Extended-A) and Cyrillic letters to lower case;
// other characters are unchanged. Used for look-ups by name that ignore letter case.
std::u16string FoldCase(std::u16string_view text);
bool EqualIgnoreCase(std::u16string_view a, std::u16string_view b);
bool EqualIgnoreCaseUtf8(std::string_view a, std::string_view b);
// ASCII-only letter-case comparison.
bool EqualIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept;
// The text without leading and trailing spaces and tabs.
std::string_view TrimBlanks(std::string_view text) noexcept;

// General number format: at most 15 significant digits, "." as separator, fixed notation for decimal
// exponents from -4 to 14, otherwise "E" notation with a sign only when negative and no leading zeros
// (0.0001, 1E-5, 1E15, 123456789012345, -2.5). Infinity and NaN give "INF", "-INF" and "NAN".
std::string FormatGeneral(double value);
// Parses a decimal number (optional sign, digits, one "." separator, or "," as well when allow_comma, optional
// exponent), surrounded by optional blanks. Nothing for anything else.
std::optional<double> ParseDecimal(std::string_view text, bool allow_comma = true) noexcept;

}  // namespace dct

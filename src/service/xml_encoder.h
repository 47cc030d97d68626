// TXMLEncoder: the Variant XML codec, the parameter and result text that terminals exchange with the driver.
// A document "sa" holds one "elm" per array element; each "elm" carries its type letter in "t" and its value as
// text, or, for an array (t="A"), its counts in "r" and "c" and one child "elm" per element, row by row.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/variant.h"

namespace dct {

// A value that cannot be encoded, or a text that cannot be decoded. The message names the element (as a path
// such as /sa/elm[2]/elm[5]) and the text that was wrong.
class XmlCodecError : public Error {
 public:
  using Error::Error;
  const char* TypeName() const noexcept override { return "EXMLCodecError"; }
};

// Holds no state between calls: one encoder may serve any number of calls, from any thread.
class TXMLEncoder {
 public:
  // Arrays nested deeper than this (the top-level array counts as 1) are refused both ways.
  static constexpr int kMaxDepth = 64;

  // The XML text of a one-dimensional array, ending with CR LF; the empty string when value is not an array.
  // Raises XmlCodecError for a two-dimensional top level, more than two dimensions, nesting deeper than
  // kMaxDepth, a number that is not finite, a date outside years 1 to 9999 or a string holding U+0000.
  std::string Encode(const Variant& value) const;

  // The array (lower bound 0) that text describes; Empty for an empty text or a document without an element.
  // Raises XmlCodecError for text that is not valid UTF-8 or not well-formed, an unreadable number, Boolean or
  // date text, a missing or impossible "r", too few children and nesting deeper than kMaxDepth.
  Variant Decode(std::string_view text) const;
};

}  // namespace dct

// Decode of arbitrary bytes: either a clean XmlCodecError, or a value whose encoding reads back to the same
// text (so everything Decode accepts, Encode can write).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/xml_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const dct::TXMLEncoder codec;
  dct::Variant value;
  try {
    value = codec.Decode(text);
  } catch (const dct::XmlCodecError&) {
    return 0;
  }
  const std::string once = codec.Encode(value);
  const std::string twice = codec.Encode(codec.Decode(once));
  if (once != twice) std::abort();
  return 0;
}

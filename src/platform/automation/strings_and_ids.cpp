// BSTR allocation and GUIDs.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "dct_automation.h"
#include "platform/text.h"

extern "C" {

const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_ISupportErrorInfo = {0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Block layout: a 4-byte byte count, the characters, then a zero terminator, with the returned
// pointer at the characters; length 3 takes 4 + 6 + 2 = 12 bytes and stores 6 as the prefix.
BSTR AutSysAllocStringLen(const OLECHAR* text, uint32_t length) {
  // A longer length would not fit its byte count in the 32-bit prefix, so it gives null.
  if (length > (UINT32_MAX - 8) / 2) return nullptr;
  const size_t bytes = static_cast<size_t>(length) * sizeof(OLECHAR);
  auto* block = static_cast<char*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  const auto prefix = static_cast<uint32_t>(bytes);
  std::memcpy(block, &prefix, sizeof prefix);
  auto* chars = reinterpret_cast<OLECHAR*>(block + sizeof(uint32_t));
  // A null text gives length zero-filled characters.
  if (text)
    std::memcpy(chars, text, bytes);
  else
    std::memset(chars, 0, bytes);
  chars[length] = 0;
  return chars;
}

BSTR AutSysAllocString(const OLECHAR* text) {
  // The length is counted up to the first zero; a null text gives a null string.
  if (!text) return nullptr;
  uint32_t n = 0;
  while (text[n]) ++n;
  return AutSysAllocStringLen(text, n);
}

BSTR AutSysAllocStringUtf8(const char* utf8, size_t length) {
  // A null utf8 gives an empty string, not a null one.
  const std::u16string wide = dct::Utf8ToUtf16(std::string_view(utf8 ? utf8 : "", utf8 ? length : 0));
  return AutSysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
}

void AutSysFreeString(BSTR text) {
  // Frees from the start of the block, four bytes before the pointer the caller holds.
  if (text) std::free(reinterpret_cast<char*>(text) - sizeof(uint32_t));
}

uint32_t AutSysStringLen(BSTR text) {
  if (!text) return 0;
  uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<const char*>(text) - sizeof(uint32_t), sizeof bytes);
  // The prefix holds bytes, so 6 bytes read back as 3 characters; embedded zeros are counted.
  return bytes / sizeof(OLECHAR);
}

void AutCreateGuid(GUID* guid) {
  uint8_t bytes[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps filling; an error or a zero
  // return ends it early.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {  // no kernel randomness: fall back to the library's generator
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<uint8_t>(rd());
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 1
  // The bytes fill each field most significant first, so the string form lists them in the order
  // they were generated.
  guid->Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  guid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(guid->Data4, bytes + 8, 8);
}

void AutGuidToString(const GUID* g, char text[39]) {
  // 38 characters of uppercase hex, dashes and braces, plus the terminator, fill the 39-byte
  // buffer.
  std::snprintf(text, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g->Data1, g->Data2, g->Data3,
                g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6],
                g->Data4[7]);
}

HRESULT AutGuidFromString(const char* text, GUID* guid) {
  // Only the braced 38-character form is accepted: hex digits in either case, with dashes at
  // positions 9, 14, 19 and 24, counting the opening brace as 0.
  if (!text || !guid || std::strlen(text) != 38 || text[0] != '{' || text[37] != '}') return E_INVALIDARG;
  static constexpr int kDashes[] = {9, 14, 19, 24};
  uint8_t nibbles[32];
  int n = 0;
  for (int i = 1; i < 37; ++i) {
    const char c = text[i];
    bool dash = false;
    for (int d : kDashes) dash |= (i == d);
    if (dash) {
      if (c != '-') return E_INVALIDARG;
      continue;
    }
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      return E_INVALIDARG;
    nibbles[n++] = static_cast<uint8_t>(v);
  }
  // take joins count nibbles most significant first: the first 8 give Data1, then 4 and 4, then
  // eight pairs for Data4, reversing AutGuidToString.
  auto take = [&](int from, int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 4) | nibbles[from + i];
    return v;
  };
  guid->Data1 = take(0, 8);
  guid->Data2 = static_cast<uint16_t>(take(8, 4));
  guid->Data3 = static_cast<uint16_t>(take(12, 4));
  for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(take(16 + 2 * i, 2));
  return S_OK;
}

// Compares byte for byte and gives 1 when equal, otherwise 0.
int AutGuidEqual(const GUID* a, const GUID* b) { return std::memcmp(a, b, sizeof(GUID)) == 0; }

}  // extern "C"

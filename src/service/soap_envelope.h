// The SOAP 1.1 envelope, RPC style with SOAP encoding: reading a message tolerantly (namespaces matched by URI,
// parameters by local name in any order, multi-reference values, nil) and writing requests, responses and
// faults strictly (unqualified, typed values in declared order).
#pragma once

#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/errors.h"

namespace dct {

inline constexpr std::string_view kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kSoap12EnvelopeNs = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kSoapEncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr std::string_view kXsdNs = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";

enum class SoapType { String, Boolean, Int };
using SoapValue = std::variant<std::string, bool, int32_t>;

// The XML Schema type name of a type ("string", "boolean", "int").
std::string_view SoapTypeName(SoapType type) noexcept;

// A failure answered with a SOAP fault; code is the fault code's local part ("Client", "Server",
// "VersionMismatch").
class SoapFault : public Error {
 public:
  SoapFault(std::string code, const std::string& message) : Error(message), code_(std::move(code)) {}
  const std::string& Code() const noexcept { return code_; }
  const char* TypeName() const noexcept override { return "ESOAPFault"; }

 private:
  std::string code_;
};

// One received SOAP 1.1 message: its body's root element (the RPC call or response, or a fault) and the values
// inside it. Raises SoapFault "VersionMismatch" for another envelope version and "Client" for text that is not
// XML or lacks an envelope, a Body or an element in it.
class SoapMessage {
 public:
  explicit SoapMessage(std::string_view xml);
  SoapMessage(const SoapMessage&) = delete;
  SoapMessage& operator=(const SoapMessage&) = delete;

  const std::string& Name() const noexcept { return name_; }            // local name of the root element
  const std::string& Namespace() const noexcept { return namespace_; }  // its namespace URI

  bool IsFault() const noexcept;
  std::string FaultCode() const;    // local part of faultcode
  std::string FaultString() const;  // faultstring

  // The text of the child with that local name (exact, else ASCII letter case ignored), through multi-reference
  // links; nothing when absent or nil.
  std::optional<std::string> Text(std::string_view name) const;
  // Typed reads; a missing or nil value reads as empty text, false or 0. Unreadable text is a Client fault.
  std::string String(std::string_view name) const;
  bool Boolean(std::string_view name) const;
  int32_t Int(std::string_view name) const;
  SoapValue Read(std::string_view name, SoapType type) const;

 private:
  pugi::xml_node Child(std::string_view name) const;
  pugi::xml_node Resolve(pugi::xml_node node) const;

  pugi::xml_document doc_;
  pugi::xml_node root_;
  mutable std::optional<std::unordered_map<std::string_view, pugi::xml_node>> ids_;  // built on first href
  std::string name_;
  std::string namespace_;
};

// A named, typed value to write; the text is not copied.
struct SoapField {
  std::string_view name;
  std::variant<std::string_view, bool, int32_t> value;
};
// A view of a value for writing.
SoapField MakeSoapField(std::string_view name, const SoapValue& value);

// Appends text escaped for XML character data (also CR, so that it survives the reader's line-end
// normalisation) or, with attribute set, for a double-quoted attribute value.
void AppendXmlEscaped(std::string& out, std::string_view text, bool attribute = false);
std::size_t XmlEscapedSize(std::string_view text, bool attribute = false) noexcept;
std::string XmlEscaped(std::string_view text, bool attribute = false);

// An RPC/encoded envelope whose body holds element `name` in namespace `ns` with the fields in order, each
// unqualified and typed with xsi:type. Used for responses (name "<Operation>Response") and requests.
std::string WriteSoapCall(std::string_view ns, std::string_view name, std::span<const SoapField> fields);
// A SOAP 1.1 fault envelope.
std::string WriteSoapFault(std::string_view code, std::string_view message);

}  // namespace dct

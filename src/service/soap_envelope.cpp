/*
 * Reads and writes SOAP 1.1 envelopes. SoapMessage parses the XML with pugixml, checks the
 * envelope namespace, and finds the Body and its serialisation root. It then serves named children
 * as strings, booleans or ints, following href="#id" references and treating nil as absent. The
 * writing half builds call, response and fault envelopes by appending strings. Values are escaped
 * through tables built at compile time, and the escaped size is counted first so each output grows
 * once.
 */
#include "service/soap_envelope.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include "platform/text.h"

namespace dct {

namespace {

// Bounds the number of href hops so that a reference cycle ends.
constexpr int kMaxHrefChain = 16;

std::string_view TrimXmlSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Everything after the first colon; "a:b" gives "b", and a name without a prefix is returned
// whole.
std::string_view LocalName(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

std::string_view PrefixOf(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}

// The namespace URI bound to prefix at node ("" for the default namespace), searched up the ancestors.
std::string_view NamespaceOf(pugi::xml_node node, std::string_view prefix) {
  // The xml prefix is bound by the XML namespaces rules without any declaration.
  if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
  std::string attribute = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  // Walks outwards, so the nearest declaration wins, as XML scoping requires.
  for (; node; node = node.parent()) {
    if (node.type() != pugi::node_element) continue;
    if (auto a = node.attribute(attribute.c_str())) return a.value();
  }
  // An undeclared prefix gives an empty URI, so Is then fails for any non-empty namespace.
  return {};
}

std::string_view ElementNamespace(pugi::xml_node node) { return NamespaceOf(node, PrefixOf(node.name())); }

bool Is(pugi::xml_node node, std::string_view ns, std::string_view local) {
  return node.type() == pugi::node_element && LocalName(node.name()) == local && ElementNamespace(node) == ns;
}

// The first attribute with that local name, whatever its prefix.
pugi::xml_attribute AttributeByLocalName(pugi::xml_node node, std::string_view local) {
  for (auto a : node.attributes())
    if (LocalName(a.name()) == local) return a;
  return {};
}

bool IsTrueText(std::string_view text) {
  text = TrimXmlSpace(text);
  // Accepts "1" or "true" in any letter case after trimming.
  return text == "1" || EqualIgnoreAsciiCase(text, "true");
}

// The character data directly inside an element (text and CDATA pieces joined).
std::string ElementText(pugi::xml_node node) {
  std::string text;
  // Only direct children count, so <a>x<b>y</b>z</a> gives "xz".
  for (auto child : node.children())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  return text;
}

// Strings are escaped as element text, booleans become "true" or "false", and ints are written in
// decimal.
void AppendValue(std::string& out, const std::variant<std::string_view, bool, int32_t>& value) {
  if (auto* s = std::get_if<std::string_view>(&value)) {
    AppendXmlEscaped(out, *s);
  } else if (auto* b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
  } else {
    out += std::to_string(std::get<int32_t>(value));
  }
}

// The xsd type name written into xsi:type for the value.
std::string_view TypeOf(const std::variant<std::string_view, bool, int32_t>& value) {
  if (std::holds_alternative<std::string_view>(value)) return "string";
  if (std::holds_alternative<bool>(value)) return "boolean";
  return "int";
}

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

}  // namespace

std::string_view SoapTypeName(SoapType type) noexcept {
  switch (type) {
    case SoapType::String:
      return "string";
    case SoapType::Boolean:
      return "boolean";
    case SoapType::Int:
      return "int";
  }
  // Reached only for a value outside the enumerators.
  return "string";
}

SoapField MakeSoapField(std::string_view name, const SoapValue& value) {
  // The field views the string inside value, so value must outlive the field.
  if (auto* s = std::get_if<std::string>(&value)) return {name, std::string_view(*s)};
  if (auto* b = std::get_if<bool>(&value)) return {name, *b};
  return {name, std::get<int32_t>(value)};
}

// ---- reading -------------------------------------------------------------------------------------------

SoapMessage::SoapMessage(std::string_view xml) {
  // parse_ws_pcdata_single keeps whitespace that is an element's only content, so a value of "  "
  // is not lost.
  auto parsed = doc_.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                                 pugi::encoding_auto);
  if (!parsed) {
    throw SoapFault("Client", std::string("The message is not well-formed XML: ") + parsed.description() +
                                  " at offset " + std::to_string(parsed.offset));
  }
  pugi::xml_node envelope = doc_.document_element();
  // Only the local name is checked here; the namespace check follows, so that a wrong version gets
  // its own fault code.
  if (LocalName(envelope.name()) != "Envelope") throw SoapFault("Client", "The message is not a SOAP envelope");
  std::string_view envelope_ns = ElementNamespace(envelope);
  // Any other namespace, such as SOAP 1.2's, is answered with VersionMismatch.
  if (envelope_ns != kSoapEnvelopeNs) {
    throw SoapFault("VersionMismatch", "Only SOAP 1.1 envelopes (" + std::string(kSoapEnvelopeNs) +
                                           ") are understood; this one is in \"" + std::string(envelope_ns) + "\"");
  }
  pugi::xml_node body;
  // Takes the first Body in the SOAP namespace; a Header or other children are skipped.
  for (auto child : envelope.children())
    if (Is(child, kSoapEnvelopeNs, "Body")) {
      body = child;
      break;
    }
  if (!body) throw SoapFault("Client", "The SOAP envelope has no Body");

  // The serialisation root: marked root="1", else the first element not marked root="0".
  for (auto child : body.children()) {
    if (child.type() != pugi::node_element) continue;
    auto root = AttributeByLocalName(child, "root");
    // An element marked root="1" wins even over an element picked earlier.
    if (root && IsTrueText(root.value())) {
      root_ = child;
      break;
    }
    // The first element not marked root="0" is kept as the fallback. For example, <a
    // root="0"/><b/><c root="1"/> gives c, and without c it gives b.
    if (!root_ && !(root && TrimXmlSpace(root.value()) == "0")) root_ = child;
  }
  if (!root_) throw SoapFault("Client", "The SOAP Body holds no element");
  name_ = std::string(LocalName(root_.name()));
  namespace_ = std::string(ElementNamespace(root_));
}

bool SoapMessage::IsFault() const noexcept { return Is(root_, kSoapEnvelopeNs, "Fault"); }

// Strips the prefix, so "SOAP-ENV:Client" gives "Client".
std::string SoapMessage::FaultCode() const { return std::string(LocalName(TrimXmlSpace(String("faultcode")))); }

std::string SoapMessage::FaultString() const { return String("faultstring"); }

// Matches local names, ignoring prefixes. The first case-insensitive match is returned only when
// no exact match exists.
pugi::xml_node SoapMessage::Child(std::string_view name) const {
  pugi::xml_node loose;
  for (auto child : root_.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view local = LocalName(child.name());
    if (local == name) return child;
    if (!loose && EqualIgnoreAsciiCase(local, name)) loose = child;
  }
  return loose;
}

// Follows href="#id" to the element carrying that id. The id map covers the whole document and is
// built on first need, then kept in ids_.
pugi::xml_node SoapMessage::Resolve(pugi::xml_node node) const {
  for (int hop = 0; node && hop < kMaxHrefChain; ++hop) {
    auto href = node.attribute("href");
    if (!href) return node;
    std::string_view target = href.value();
    // A reference that does not start with '#' resolves to nothing.
    if (target.empty() || target.front() != '#') return {};
    target.remove_prefix(1);
    if (!ids_) {
      ids_.emplace();
      for (auto n : doc_.select_nodes("//*[@id]")) ids_->emplace(n.node().attribute("id").value(), n.node());
    }
    auto found = ids_->find(target);
    node = found == ids_->end() ? pugi::xml_node() : found->second;
  }
  // A node still carrying href after kMaxHrefChain hops is dropped, so a cycle or a chain of more
  // than 16 references yields nothing.
  return node && !node.attribute("href") ? node : pugi::xml_node();
}

std::optional<std::string> SoapMessage::Text(std::string_view name) const {
  pugi::xml_node node = Resolve(Child(name));
  if (!node) return std::nullopt;
  for (auto a : node.attributes()) {
    std::string_view local = LocalName(a.name());
    // nil or null set to true, under any prefix, reads as absent.
    if ((local == "nil" || local == "null") && IsTrueText(a.value())) return std::nullopt;
  }
  return ElementText(node);
}

// An absent element and a nil element both give "".
std::string SoapMessage::String(std::string_view name) const { return Text(name).value_or(std::string()); }

bool SoapMessage::Boolean(std::string_view name) const {
  auto text = Text(name);
  if (!text) return false;
  std::string_view t = TrimXmlSpace(*text);
  // Empty, "0" and "false" give false; "1" and "true" give true; anything else, such as "yes",
  // throws.
  if (t.empty() || t == "0" || EqualIgnoreAsciiCase(t, "false")) return false;
  if (t == "1" || EqualIgnoreAsciiCase(t, "true")) return true;
  throw SoapFault("Client", "Parameter " + std::string(name) + ": \"" + std::string(t) + "\" is not a boolean");
}

int32_t SoapMessage::Int(std::string_view name) const {
  auto text = Text(name);
  if (!text) return 0;
  std::string_view t = TrimXmlSpace(*text);
  if (t.empty()) return 0;
  // from_chars rejects a leading '+', so it is stripped here. "-5" is accepted, while an
  // out-of-range value such as "3000000000" throws.
  if (t.front() == '+') t.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size())
    throw SoapFault("Client", "Parameter " + std::string(name) + ": \"" + std::string(t) + "\" is not an int");
  return value;
}

SoapValue SoapMessage::Read(std::string_view name, SoapType type) const {
  switch (type) {
    case SoapType::Boolean:
      return Boolean(name);
    case SoapType::Int:
      return Int(name);
    case SoapType::String:
      break;
  }
  return String(name);
}

// ---- writing -------------------------------------------------------------------------------------------

namespace {

// What each byte becomes (itself, or its entity of at most 8 bytes) and that text's length, so that escaping
// runs without branches: 8 bytes are stored for every byte and the output advances by the length.
struct EscapeTable {
  std::array<std::array<char, 8>, 256> entity{};
  std::array<uint8_t, 256> length{};
  // Text escapes &, <, > and CR. Attribute values also escape the quote, LF and tab so they
  // survive attribute-value normalisation.
  constexpr explicit EscapeTable(bool attribute) {
    for (int b = 0; b < 256; ++b) {
      entity[b][0] = static_cast<char>(b);
      length[b] = 1;
    }
    Set('&', "&amp;");
    Set('<', "&lt;");
    Set('>', "&gt;");
    // CR is escaped because XML line-end handling would otherwise turn it into LF.
    Set('\r', "&#13;");
    if (attribute) {
      Set('"', "&quot;");
      Set('\n', "&#10;");
      Set('\t', "&#9;");
    }
  }
  constexpr void Set(char c, std::string_view e) {
    auto u = static_cast<unsigned char>(c);
    for (std::size_t i = 0; i < e.size(); ++i) entity[u][i] = e[i];
    length[u] = static_cast<uint8_t>(e.size());
  }
};
constexpr EscapeTable kTextEscapes(false);
constexpr EscapeTable kAttributeEscapes(true);

// The bytes an entity adds over its character, as comparisons rather than table look-ups, so that the
// compiler turns the counting loop into vector code (the catalogue reply is tens of megabytes).
constexpr uint32_t TextExtra(unsigned char c) noexcept {
  // Each term is the entity's length minus one, for example 4 for '&' becoming "&amp;".
  return (c == '&') * 4u + (c == '<') * 3u + (c == '>') * 3u + (c == '\r') * 4u;
}
constexpr uint32_t AttributeExtra(unsigned char c) noexcept {
  return TextExtra(c) + (c == '"') * 5u + (c == '\n') * 4u + (c == '\t') * 3u;
}
constexpr bool ExtrasMatchTheTables() {
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    if (TextExtra(c) + 1 != kTextEscapes.length[c] || AttributeExtra(c) + 1 != kAttributeEscapes.length[c])
      return false;
  }
  return true;
}
// Ties the counting functions to the tables at build time, so changing one without the other fails
// to compile.
static_assert(ExtrasMatchTheTables());

template <uint32_t (*Extra)(unsigned char) noexcept>
std::size_t EscapedSize(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t size = text.size();
  // At most 5 extra bytes per byte gives 65536 × 5 = 327680, well within 32 bits.
  constexpr std::size_t kBlock = 1 << 16;  // the extras of one block fit 32 bits
  for (std::size_t start = 0; start < text.size(); start += kBlock) {
    const std::size_t end = std::min(text.size(), start + kBlock);
    uint32_t extra = 0;
    for (std::size_t i = start; i < end; ++i) extra += Extra(p[i]);
    size += extra;
  }
  return size;
}

// Sized once, then filled byte by byte: the catalogue reply is tens of megabytes with an entity every few bytes.
template <uint32_t (*Extra)(unsigned char) noexcept>
void AppendEscaped(std::string& out, std::string_view text, const EscapeTable& table) {
  const std::size_t start = out.size();
  const std::size_t size = EscapedSize<Extra>(text);
  // Every byte copies a full 8 bytes even when its text is shorter, so the last byte may write
  // past the final size; this slack absorbs it.
  out.resize(start + size + 8);  // room for the last byte's whole 8 bytes
  char* d = out.data() + start;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const auto u = static_cast<unsigned char>(*p++);
    std::memcpy(d, table.entity[u].data(), 8);
    d += table.length[u];
  }
  // Cuts the slack back to the exact escaped size.
  out.resize(start + size);
}

}  // namespace

std::size_t XmlEscapedSize(std::string_view text, bool attribute) noexcept {
  return attribute ? EscapedSize<AttributeExtra>(text) : EscapedSize<TextExtra>(text);
}

void AppendXmlEscaped(std::string& out, std::string_view text, bool attribute) {
  if (attribute) {
    AppendEscaped<AttributeExtra>(out, text, kAttributeEscapes);
  } else {
    AppendEscaped<TextExtra>(out, text, kTextEscapes);
  }
}

std::string XmlEscaped(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  AppendXmlEscaped(out, text, attribute);
  return out;
}

std::string WriteSoapCall(std::string_view ns, std::string_view name, std::span<const SoapField> fields) {
  // The estimate counts string values exactly with their escaped sizes; the 48 bytes per field
  // cover the tags' fixed text and any bool or int value.
  std::size_t estimate = 512 + ns.size() + 2 * name.size();
  for (const auto& f : fields) {
    estimate += 2 * f.name.size() + 48;
    if (auto* s = std::get_if<std::string_view>(&f.value)) estimate += XmlEscapedSize(*s);
  }
  std::string out;
  out.reserve(estimate);
  out += kXmlDeclaration;
  out += "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
  out += kSoapEnvelopeNs;
  out += "\" xmlns:xsd=\"";
  out += kXsdNs;
  out += "\" xmlns:xsi=\"";
  out += kXsiNs;
  out += "\" xmlns:SOAP-ENC=\"";
  out += kSoapEncodingNs;
  out += "\"><SOAP-ENV:Body SOAP-ENV:encodingStyle=\"";
  out += kSoapEncodingNs;
  // Only the operation element is qualified, through the NS1 prefix. The field elements have no
  // prefix, and the reader finds them by local name.
  out += "\"><NS1:";
  out += name;
  out += " xmlns:NS1=\"";
  AppendXmlEscaped(out, ns, true);
  out += "\">";
  for (const auto& f : fields) {
    out += '<';
    // Field names go in unescaped, so they must already be valid XML names.
    out += f.name;
    out += " xsi:type=\"xsd:";
    out += TypeOf(f.value);
    out += "\">";
    AppendValue(out, f.value);
    out += "</";
    out += f.name;
    out += '>';
  }
  out += "</NS1:";
  out += name;
  out += "></SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
  return out;
}

std::string WriteSoapFault(std::string_view code, std::string_view message) {
  std::string out;
  out += kXmlDeclaration;
  out += "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
  out += kSoapEnvelopeNs;
  // The code gets the SOAP-ENV prefix, which FaultCode strips again when the reply is read.
  out += "\"><SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>SOAP-ENV:";
  AppendXmlEscaped(out, code);
  out += "</faultcode><faultstring>";
  AppendXmlEscaped(out, message);
  out += "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
  return out;
}

}  // namespace dct

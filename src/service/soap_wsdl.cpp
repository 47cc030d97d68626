/*
 * Builds two text documents from SoapInterface descriptions: the WSDL 1.1 definitions of one
 * interface and an HTML table listing several. WriteWsdl writes the sections in WSDL order: a
 * Request and a Response message for each operation, then portType, binding and service, walking
 * interface.operations once per section. Names go into attributes through Attr. Both outputs give
 * the service address as base_url + "/soap/" + interface name.
 */
#include "service/soap_wsdl.h"

namespace dct {

namespace {

void Line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

// Escapes for a double-quoted attribute value, so a quote inside a name cannot end the attribute
// early.
std::string Attr(std::string_view text) { return XmlEscaped(text, true); }

// Parts keep the order of the vector and are typed with the xs prefix, which the definitions
// element declares.
void WriteMessage(std::string& out, const std::string& name, const std::vector<const SoapParam*>& parts) {
  out += "  <message name=\"" + Attr(name) + "\">\n";
  for (const SoapParam* p : parts)
    out += "    <part name=\"" + Attr(p->name) + "\" type=\"xs:" + std::string(SoapTypeName(p->type)) + "\"/>\n";
  out += "  </message>\n";
}

}  // namespace

std::string WriteWsdl(const SoapInterface& interface, std::string_view base_url) {
  const std::string ns = Attr(interface.Namespace());
  const std::string tns = Attr(kWsdlTargetNs);
  const std::string name = Attr(interface.name);
  // Both input and output of every operation use this one encoded body binding, which carries the
  // interface's namespace.
  const std::string body_binding = "<soap:body use=\"encoded\" encodingStyle=\"" + std::string(kSoapEncodingNs) +
                                   "\" namespace=\"" + ns + "\"/>";
  std::string out;
  Line(out, "<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  out += "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" xmlns:xs=\"" + std::string(kXsdNs) +
         "\" xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:soapenc=\"" + std::string(kSoapEncodingNs) +
         "\" xmlns:tns=\"" + tns + "\" name=\"" + name + "service\" targetNamespace=\"" + tns + "\">\n";

  for (const auto& op : interface.operations) {
    std::vector<const SoapParam*> in, out_parts;
    for (const auto& p : op.in) in.push_back(&p);
    // The result is written as the part "return", ahead of the out parameters. It is local to this
    // loop pass, and its pointer is used only by the WriteMessage calls in the same pass.
    SoapParam result{"return", op.result};
    out_parts.push_back(&result);
    for (const auto& p : op.out) out_parts.push_back(&p);
    WriteMessage(out, op.name + "Request", in);
    WriteMessage(out, op.name + "Response", out_parts);
  }

  out += "  <portType name=\"" + name + "\">\n";
  for (const auto& op : interface.operations) {
    std::string order;
    // In-parameter names come first, then out-parameter names, separated by single spaces, with
    // "return" left out; in {a, b} and out {c} give "a b c".
    for (const auto& p : op.in) order += (order.empty() ? "" : " ") + p.name;
    for (const auto& p : op.out) order += (order.empty() ? "" : " ") + p.name;
    out += "    <operation name=\"" + Attr(op.name) + "\" parameterOrder=\"" + Attr(order) + "\">\n";
    out += "      <input message=\"tns:" + Attr(op.name) + "Request\"/>\n";
    out += "      <output message=\"tns:" + Attr(op.name) + "Response\"/>\n";
    out += "    </operation>\n";
  }
  out += "  </portType>\n";

  out += "  <binding name=\"" + name + "binding\" type=\"tns:" + name + "\">\n";
  out += "    <soap:binding style=\"rpc\" transport=\"http://schemas.xmlsoap.org/soap/http\"/>\n";
  for (const auto& op : interface.operations) {
    out += "    <operation name=\"" + Attr(op.name) + "\">\n";
    // The soapAction of each operation comes from interface.SoapAction.
    out += "      <soap:operation soapAction=\"" + Attr(interface.SoapAction(op.name)) + "\" style=\"rpc\"/>\n";
    out += "      <input>" + body_binding + "</input>\n";
    out += "      <output>" + body_binding + "</output>\n";
    out += "    </operation>\n";
  }
  out += "  </binding>\n";

  out += "  <service name=\"" + name + "service\">\n";
  out += "    <port name=\"" + name + "Port\" binding=\"tns:" + name + "binding\">\n";
  out += "      <soap:address location=\"" + Attr(std::string(base_url) + "/soap/" + interface.name) + "\"/>\n";
  out += "    </port>\n";
  out += "  </service>\n";
  Line(out, "</definitions>");
  return out;
}

std::string WriteServiceListing(std::span<const SoapInterface> interfaces, std::string_view base_url) {
  std::string out;
  Line(out, "<!DOCTYPE html>");
  Line(out, "<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Служба терминалов сбора данных</title>");
  Line(out, "<style>body{font-family:sans-serif}td,th{padding:4px 10px;text-align:left}</style></head><body>");
  Line(out, "<h1>Служба терминалов сбора данных</h1>");
  Line(out, "<table border=\"1\" cellspacing=\"0\">");
  Line(out, "<tr><th>Интерфейс</th><th>Операции</th><th>Адрес службы</th><th>Описание WSDL</th></tr>");
  for (const auto& interface : interfaces) {
    std::string ops;
    // Each operation name is escaped separately, and the names are joined with <br>.
    for (const auto& op : interface.operations) ops += (ops.empty() ? "" : "<br>") + XmlEscaped(op.name);
    std::string address = std::string(base_url) + "/soap/" + interface.name;
    // The WSDL link is a path without a host, so it resolves against the server that delivers this
    // page.
    std::string wsdl = "/wsdl/" + interface.name;
    out += "<tr><td>" + XmlEscaped(interface.name) + "</td><td>" + ops + "</td><td>" + XmlEscaped(address) +
           "</td><td><a href=\"" + Attr(wsdl) + "\">" + XmlEscaped(wsdl) + "</a></td></tr>\n";
  }
  Line(out, "</table>");
  Line(out, "</body></html>");
  return out;
}

}  // namespace dct

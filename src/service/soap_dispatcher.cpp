/*
 * Serves SOAP over HTTP. Handle sends POST requests whose path matches /soap* to Invoke, requests
 * of any method on /wsdl* to Publish, and everything else to a listing page. Invoke chooses an
 * interface by SOAPAction or by the last path segment, parses the envelope, and reads each
 * in-parameter by name and type. It then calls the operation and writes a response whose first
 * field is "return", followed by the out-values. Every failure inside Invoke becomes a SOAP fault
 * with status 500.
 */
#include "service/soap_dispatcher.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"
#include "service/soap_wsdl.h"

namespace dct {

namespace {

// Status 500 is how SOAP 1.1 carries faults over HTTP.
HttpResponse FaultResponse(std::string_view code, std::string_view message) {
  HttpResponse r;
  r.status = 500;
  r.content_type = std::string(kSoapContentType);
  r.body = WriteSoapFault(code, message);
  return r;
}

HttpResponse HtmlResponse(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

}  // namespace

// Greedy wildcard match that backtracks only to the most recent '*', without recursion. For
// example, "/SOAP/x" against "/soap*" matches the letters ignoring case, and then the star absorbs
// "/x" one character at a time.
bool MatchesMask(std::string_view text, std::string_view mask) noexcept {
  std::size_t t = 0, m = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  while (t < text.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      resume = t;
    } else if (m < mask.size() && same(mask[m], text[t])) {
      ++m;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch, the last star takes one more text character and the mask restarts right
      // after it.
      m = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // Trailing stars match empty text, so "/soap" matches "/soap*".
  return m == mask.size();
}

std::string ServiceHost(const HttpRequest& request) {
  std::string_view host = TrimBlanks(request.Header("Host"));
  // The Host header is used in generated addresses only when it has host characters and at most
  // 255 bytes. Otherwise the address falls back to localhost with the port the request arrived on.
  bool plausible = !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
  std::string port = std::to_string(request.local_port);
  if (!plausible) return "localhost:" + port;
  auto bracket = host.rfind(']');
  auto colon = host.rfind(':');
  // A colon counts as a port separator only after any closing bracket, so "[::1]" has no port
  // while "[::1]:8080" and "h:81" do.
  bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  // Port 80 is the http default and is left off. Host "svc" on local port 8080 gives "svc:8080".
  if (has_port || request.local_port == 80) return std::string(host);
  return std::string(host) + ":" + port;
}

// Tries exact names first and ASCII case-insensitive names second, so an exact match wins over an
// earlier match that differs only in case.
const SoapOperation* SoapInterface::Find(std::string_view operation) const {
  for (const auto& op : operations)
    if (op.name == operation) return &op;
  for (const auto& op : operations)
    if (EqualIgnoreAsciiCase(op.name, operation)) return &op;
  return nullptr;
}

void SoapDispatcher::Register(SoapInterface interface) { interfaces_.push_back(std::move(interface)); }

HttpResponse SoapDispatcher::Handle(HttpRequest& request) const {
  // The method is checked only for /soap*. A GET there does not match /wsdl* either, so it gets
  // the listing page.
  if (MatchesMask(request.path, "/soap*") && request.method == "POST") return Invoke(request);
  if (MatchesMask(request.path, "/wsdl*")) return Publish(request);
  return HtmlResponse(200, WriteServiceListing(interfaces_, "http://" + ServiceHost(request)));
}

HttpResponse SoapDispatcher::Publish(const HttpRequest& request) const {
  std::string base = "http://" + ServiceHost(request);
  // The path has at least five characters here, since it matched "/wsdl*". For example,
  // "/wsdl/IDadidiVUV/" leaves "IDadidiVUV" once the slashes are trimmed.
  std::string_view rest = std::string_view(request.path).substr(5);  // after "/wsdl"
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return HtmlResponse(200, WriteServiceListing(interfaces_, base));
  for (const auto& interface : interfaces_) {
    if (EqualIgnoreAsciiCase(interface.name, rest)) {
      HttpResponse r;
      r.content_type = std::string(kSoapContentType);
      r.body = WriteWsdl(interface, base);
      return r;
    }
  }
  // An unknown interface name gets the listing page with status 404.
  return HtmlResponse(404, WriteServiceListing(interfaces_, base));
}

const SoapInterface* SoapDispatcher::Route(const HttpRequest& request) const {
  std::string_view action = TrimBlanks(request.Header("SOAPAction"));
  // An empty or "" SOAPAction means routing by path. Otherwise the value is unquoted and cut at
  // '#', so "\"urn:m-I#Op\"" gives "urn:m-I", which is compared exactly with each Namespace().
  // When nothing matches, the path is not tried.
  if (!action.empty() && action != "\"\"") {
    if (action.size() >= 2 && action.front() == '"' && action.back() == '"') action = action.substr(1, action.size() - 2);
    action = action.substr(0, action.find('#'));
    for (const auto& interface : interfaces_)
      if (interface.Namespace() == action) return &interface;
    return nullptr;
  }
  std::string_view path = request.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With no slash, rfind gives npos, and npos+1 wraps to 0, so the whole path is taken.
  // "/soap/IDadidiVUV/" gives "IDadidiVUV".
  std::string_view last = path.substr(path.rfind('/') + 1);
  for (const auto& interface : interfaces_)
    if (EqualIgnoreAsciiCase(interface.name, last)) return &interface;
  return nullptr;
}

HttpResponse SoapDispatcher::Invoke(const HttpRequest& request) const {
  try {
    const SoapInterface* interface = Route(request);
    if (!interface) {
      // The fault message names whichever routing was used, SOAPAction or path.
      std::string_view action = TrimBlanks(request.Header("SOAPAction"));
      if (!action.empty() && action != "\"\"")
        return FaultResponse("Client", "No interface is published for SOAPAction " + std::string(action));
      return FaultResponse("Client", "No interface is published at " + request.path);
    }
    SoapMessage message(request.body);
    // An operation element with no namespace is accepted for any interface. One with a namespace
    // must equal the routed interface's namespace.
    if (!message.Namespace().empty() && message.Namespace() != interface->Namespace()) {
      return FaultResponse("Client", "Operation " + message.Name() + " in namespace \"" + message.Namespace() +
                                         "\" is not part of " + interface->Namespace());
    }
    const SoapOperation* operation = interface->Find(message.Name());
    if (!operation) {
      return FaultResponse("Client", "No operation \"" + message.Name() + "\" in interface " + interface->name);
    }
    std::vector<SoapValue> in;
    in.reserve(operation->in.size());
    // Parameters are read by name in declaration order. A missing one gets its type's default. A
    // malformed one throws SoapFault, which the catch below answers as a Client fault.
    for (const auto& param : operation->in) in.push_back(message.Read(param.name, param.type));

    std::vector<SoapValue> results = operation->invoke(in);
    in.clear();
    // invoke must return the result plus one value per out-parameter. Any other count is answered
    // as a Server fault, which also keeps the indexing below within results.
    if (results.size() != operation->out.size() + 1)
      return FaultResponse("Server", "Operation " + operation->name + " gave a wrong number of results");
    std::vector<SoapField> fields;
    fields.reserve(results.size());
    // The fields view strings held in results, which stays alive until the body is written.
    fields.push_back(MakeSoapField("return", results[0]));
    for (std::size_t i = 0; i < operation->out.size(); ++i)
      fields.push_back(MakeSoapField(operation->out[i].name, results[i + 1]));

    HttpResponse r;
    r.content_type = std::string(kSoapContentType);
    r.body = WriteSoapCall(interface->Namespace(), operation->name + "Response", fields);
    return r;
  } catch (const SoapFault& fault) {
    // A SoapFault keeps its own code; any other exception becomes a Server fault carrying its
    // message.
    return FaultResponse(fault.Code(), fault.what());
  } catch (const std::exception& e) {
    return FaultResponse("Server", e.what());
  }
}

}  // namespace dct

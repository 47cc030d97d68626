// SoapDispatcher: the web module of the terminal service. It routes HTTP requests by path: POST /soap* to the
// SOAP invoker of the registered interfaces, /wsdl* to the WSDL publisher, anything else to the listing page.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http_listener.h"
#include "service/soap_envelope.h"

namespace dct {

inline constexpr std::string_view kSoapContentType = "text/xml; charset=\"utf-8\"";

struct SoapParam {
  std::string name;
  SoapType type;
};

// One operation of an invokable interface. invoke receives the in-values in declaration order and returns the
// result followed by the out-values in declaration order; a failure it raises is answered with a Server fault
// (a SoapFault with its own code).
struct SoapOperation {
  std::string name;
  std::vector<SoapParam> in;
  std::vector<SoapParam> out;
  SoapType result = SoapType::Boolean;
  std::function<std::vector<SoapValue>(std::vector<SoapValue>& in)> invoke;
};

struct SoapInterface {
  std::string name;    // "IDadidiVUV": the last path segment of its service address
  std::string module;  // the declaring module, part of the namespace
  std::vector<SoapOperation> operations;

  // "urn:" module "-" name.
  std::string Namespace() const { return "urn:" + module + "-" + name; }
  // The SOAPAction of an operation: namespace "#" operation.
  std::string SoapAction(std::string_view operation) const { return Namespace() + "#" + std::string(operation); }
  const SoapOperation* Find(std::string_view operation) const;
};

class SoapDispatcher {
 public:
  // Registration happens before the listener starts; afterwards the dispatcher is only read.
  void Register(SoapInterface interface);
  const std::vector<SoapInterface>& Interfaces() const noexcept { return interfaces_; }

  // The whole web module; safe to call from many connection threads at once.
  HttpResponse Handle(HttpRequest& request) const;

  // The SOAP invoker alone: the reply to one POSTed envelope (a response, or a fault with status 500).
  HttpResponse Invoke(const HttpRequest& request) const;

 private:
  const SoapInterface* Route(const HttpRequest& request) const;
  HttpResponse Publish(const HttpRequest& request) const;

  std::vector<SoapInterface> interfaces_;
};

// True when text matches the mask, where "*" stands for any characters and ASCII letter case is ignored.
bool MatchesMask(std::string_view text, std::string_view mask) noexcept;

// The "host[:port]" for service addresses: the request's Host header when it is a plausible host, else
// "localhost:<port>".
std::string ServiceHost(const HttpRequest& request);

}  // namespace dct

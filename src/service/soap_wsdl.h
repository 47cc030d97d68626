// The documents of the WSDL publisher: the WSDL 1.1 description of an interface (RPC/encoded) and the HTML
// page listing the published interfaces.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "service/soap_dispatcher.h"

namespace dct {

// Target namespace of the publisher's documents.
inline constexpr std::string_view kWsdlTargetNs = "http://dct-lomarmobile.local/wsdl/";

// The WSDL of the interface whose service lives at base_url + "/soap/" + name (base_url "http://host:port").
std::string WriteWsdl(const SoapInterface& interface, std::string_view base_url);
// The listing: each interface with its operations and links to its WSDL.
std::string WriteServiceListing(std::span<const SoapInterface> interfaces, std::string_view base_url);

}  // namespace dct

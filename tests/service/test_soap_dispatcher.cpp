// The web module over real loopback HTTP, with a stand-in implementation of the terminal interface, so that
// the envelope styles of the handheld SOAP libraries, the faults and the published documents are checked
// without the command processor.
#include "service/soap_dispatcher.h"

#include <gtest/gtest.h>

#include "service/soap_client.h"
#include "service/soap_wsdl.h"

namespace dct {
namespace {

// Must equal the xmlns of every operation element below, and the part of SOAPAction before '#'.
constexpr const char* kNs = "urn:uSvcIntf-IDadidiVUV";

// Builds the interface handed to the dispatcher, with two operations. Each operation lists inputs,
// outputs and a Boolean return type. Its invoke receives the inputs in declared order and returns
// the return value followed by the outputs.
SoapInterface StandIn() {
  SoapInterface i{"IDadidiVUV", "uSvcIntf", {}};
  SoapOperation execute{"ExecuteCommand",
                        {{"DeviceID", SoapType::String},
                         {"CommandName", SoapType::String},
                         {"InputParameters", SoapType::String}},
                        {{"OutputParameters", SoapType::String},
                         {"ResultCode", SoapType::Int},
                         {"ResultDescription", SoapType::String}},
                        SoapType::Boolean,
                        {}};
  // Joining all three inputs with "|" shows in one string that each parameter landed in its
  // declared slot, whatever order the envelope used.
  execute.invoke = [](std::vector<SoapValue>& in) -> std::vector<SoapValue> {
    std::string joined = std::get<std::string>(in[0]) + "|" + std::get<std::string>(in[1]) + "|" +
                         std::get<std::string>(in[2]);
    // A CommandName of "Fail" throws, which the dispatcher must turn into a Server fault carrying
    // "kaput".
    if (std::get<std::string>(in[1]) == "Fail") throw std::runtime_error("kaput");
    // First the return value, then the outputs in declared order. The non-ASCII text checks that
    // UTF-8 survives the round trip.
    return {true, joined, int32_t{7}, std::string("готово")};
  };
  SoapOperation flags{"SetSingleDeviceParams",
                      {{"OnLineMode", SoapType::Boolean}, {"AppName", SoapType::String}},
                      {{"ResultCode", SoapType::Int}, {"ResultDescription", SoapType::String}},
                      SoapType::Boolean,
                      {}};
  flags.invoke = [](std::vector<SoapValue>& in) -> std::vector<SoapValue> {
    // Echoes OnLineMode as the return value and AppName as ResultDescription, so one reply shows
    // both parsed inputs.
    return {std::get<bool>(in[0]), int32_t{0}, std::get<std::string>(in[1])};
  };
  i.operations = {execute, flags};
  return i;
}

class SoapDispatcherTest : public ::testing::Test {
 protected:
  // Register runs before Start, so the first request already finds the interface. The client is
  // made after Start, because only then is Port() known.
  SoapDispatcherTest() {
    dispatcher_.Register(StandIn());
    listener_.Start();
    client_ = std::make_unique<HttpClient>("127.0.0.1", listener_.Port());
  }

  HttpClientReply Post(std::string_view path, std::string_view body, const HttpFields& extra = {},
                       bool gzip = false) {
    // Content-Type comes first, and any extra fields from the caller are appended after it.
    HttpFields headers = {{"Content-Type", "text/xml; charset=utf-8"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return client_->Send("POST", path, body, headers, gzip);
  }
  HttpClientReply Get(std::string_view path) { return client_->Send("GET", path); }

  SoapDispatcher dispatcher_;
  // Declared after dispatcher_, so it is built after the dispatcher and destroyed before it.
  // Default limits apply.
  HttpListener listener_{0, [this](HttpRequest& r) { return dispatcher_.Handle(r); }};
  std::unique_ptr<HttpClient> client_;
};

// Envelopes as the handheld libraries and other SOAP stacks write them.
const std::string kStandard =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<NS1:ExecuteCommand xmlns:NS1=\"urn:uSvcIntf-IDadidiVUV\">"
    "<DeviceID xsi:type=\"xsd:string\">0</DeviceID><CommandName xsi:type=\"xsd:string\">Echo</CommandName>"
    "<InputParameters xsi:type=\"xsd:string\">&lt;sa&gt;&lt;elm t=\"S\"&gt;1&lt;/elm&gt;&lt;/sa&gt;</InputParameters>"
    "</NS1:ExecuteCommand></SOAP-ENV:Body></SOAP-ENV:Envelope>";
// Short prefixes, id and root attributes on the call, and an empty Header, as kSOAP2 writes them.
const std::string kKsoap =
    "<v:Envelope xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:d=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:c=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:v=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<v:Header /><v:Body><n0:ExecuteCommand id=\"o0\" c:root=\"1\" xmlns:n0=\"urn:uSvcIntf-IDadidiVUV\">"
    "<DeviceID i:type=\"d:string\">0</DeviceID><CommandName i:type=\"d:string\">Echo</CommandName>"
    "<InputParameters i:type=\"d:string\">&lt;sa&gt;&lt;elm t=\"S\"&gt;1&lt;/elm&gt;&lt;/sa&gt;</InputParameters>"
    "</n0:ExecuteCommand></v:Body></v:Envelope>";
// The call holds only href links, in reverse order. The values sit in sibling multiRef elements
// after the call, so the dispatcher must resolve each #id.
const std::string kMultiRef =
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
    "<soapenv:Body><ns1:ExecuteCommand soapenv:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:ns1=\"urn:uSvcIntf-IDadidiVUV\"><InputParameters href=\"#id2\"/><CommandName href=\"#id1\"/>"
    "<DeviceID href=\"#id0\"/></ns1:ExecuteCommand>"
    "<multiRef id=\"id0\" soapenc:root=\"0\" xsi:type=\"xsd:string\" "
    "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\">0</multiRef>"
    "<multiRef id=\"id1\" soapenc:root=\"0\" xsi:type=\"xsd:string\" "
    "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\">Echo</multiRef>"
    "<multiRef id=\"id2\" soapenc:root=\"0\" xsi:type=\"xsd:string\" "
    "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\">&lt;sa&gt;&lt;elm t=\"S\"&gt;1&lt;/elm&gt;&lt;/sa&gt;"
    "</multiRef></soapenv:Body></soapenv:Envelope>";
// No prefixes, no xsi:type, CommandName before DeviceID, and the XML text inside CDATA instead of
// escaped.
const std::string kDefaultNamespace =
    "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body>"
    "<ExecuteCommand xmlns=\"urn:uSvcIntf-IDadidiVUV\"><CommandName>Echo</CommandName><DeviceID>0</DeviceID>"
    "<InputParameters><![CDATA[<sa><elm t=\"S\">1</elm></sa>]]></InputParameters>"
    "</ExecuteCommand></Body></Envelope>";

TEST_F(SoapDispatcherTest, EveryEnvelopeStyleReachesTheOperation) {
  struct Case {
    const char* name;
    const std::string& body;
    const char* path;
    HttpFields headers;
  };
  // Routing variants: a full quoted SOAPAction, the namespace alone, no SOAPAction at all (so only
  // the path names the interface), and an empty quoted SOAPAction with the path in other letter
  // case.
  const Case cases[] = {
      {"standard with full SOAPAction", kStandard, "/soap/IDadidiVUV",
       {{"SOAPAction", "\"urn:uSvcIntf-IDadidiVUV#ExecuteCommand\""}}},
      {"SOAPAction with the namespace only", kStandard, "/soap", {{"SOAPAction", "urn:uSvcIntf-IDadidiVUV"}}},
      {"no SOAPAction, routed by the path", kStandard, "/soap/IDadidiVUV", {}},
      {"empty quoted SOAPAction, path in other letter case", kStandard, "/SOAP/idadidivuv", {{"SOAPAction", "\"\""}}},
      {"kSOAP2", kKsoap, "/soap/IDadidiVUV", {{"SOAPAction", "urn:uSvcIntf-IDadidiVUV#ExecuteCommand"}}},
      {"multi-reference values", kMultiRef, "/soap/IDadidiVUV", {{"SOAPAction", "\"\""}}},
      {"default namespaces and CDATA", kDefaultNamespace, "/soap/IDadidiVUV", {}},
  };
  for (const auto& c : cases) {
    auto reply = Post(c.path, c.body, c.headers);
    ASSERT_EQ(reply.status, 200u) << c.name << ": " << reply.body;
    // Replies carry the charset in quotes, unlike the request header.
    EXPECT_EQ(reply.Header("Content-Type"), "text/xml; charset=\"utf-8\"") << c.name;
    SoapMessage m(reply.body);
    EXPECT_EQ(m.Name(), "ExecuteCommandResponse") << c.name;
    EXPECT_EQ(m.Namespace(), kNs) << c.name;
    EXPECT_TRUE(m.Boolean("return")) << c.name;
    // "0|Echo|..." shows the escaped, CDATA and multiRef forms all decode to the same three values
    // in declared order.
    EXPECT_EQ(m.String("OutputParameters"), "0|Echo|<sa><elm t=\"S\">1</elm></sa>") << c.name;
    EXPECT_EQ(m.Int("ResultCode"), 7) << c.name;
    EXPECT_EQ(m.String("ResultDescription"), "готово") << c.name;
  }
}

TEST_F(SoapDispatcherTest, ResponseHoldsReturnThenOutParametersInOrder) {
  auto reply = Post("/soap/IDadidiVUV", kKsoap);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(reply.body.c_str()));
  // Envelope, then Body, then the response element.
  auto response = doc.document_element().first_child().first_child();
  std::vector<std::string> names;
  for (auto child : response.children()) names.push_back(child.name());
  // The return value comes first, then the outputs in the order the operation declares them.
  EXPECT_EQ(names, (std::vector<std::string>{"return", "OutputParameters", "ResultCode", "ResultDescription"}));
}

TEST_F(SoapDispatcherTest, BooleanParametersAndGzipRequests) {
  std::string body =
      "<v:Envelope xmlns:v=\"http://schemas.xmlsoap.org/soap/envelope/\"><v:Body>"
      "<n0:SetSingleDeviceParams xmlns:n0=\"urn:uSvcIntf-IDadidiVUV\"><OnLineMode>true</OnLineMode>"
      "<AppName>Склад</AppName></n0:SetSingleDeviceParams></v:Body></v:Envelope>";
  // Sent gzip-compressed. The "true" text must parse as a boolean, and the non-ASCII AppName must
  // come back unchanged.
  auto reply = Post("/soap/IDadidiVUV", body, {{"SOAPAction", "urn:uSvcIntf-IDadidiVUV#SetSingleDeviceParams"}}, true);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  SoapMessage m(reply.body);
  EXPECT_EQ(m.Name(), "SetSingleDeviceParamsResponse");
  EXPECT_TRUE(m.Boolean("return"));
  EXPECT_EQ(m.String("ResultDescription"), "Склад");
}

TEST_F(SoapDispatcherTest, FaultsForWhatCannotBeInvoked) {
  auto replace = [](std::string text, std::string_view from, std::string_view to) {
    // Replaces only the first occurrence. The trailing space in "n0:ExecuteCommand " below
    // therefore targets the opening tag, and "/n0:ExecuteCommand" the closing one.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string body;
    const char* path;
    HttpFields headers;
    const char* code;
    const char* text;  // part of the faultstring
  };
  const Case cases[] = {
      {"not XML", "hello", "/soap/IDadidiVUV", {}, "Client", "not well-formed"},
      {"SOAP 1.2 envelope",
       replace(kKsoap, "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/2003/05/soap-envelope"),
       "/soap/IDadidiVUV", {}, "VersionMismatch", "SOAP 1.1"},
      {"missing Body", replace(replace(kKsoap, "<v:Body>", "<v:Bodies>"), "</v:Body>", "</v:Bodies>"),
       "/soap/IDadidiVUV", {}, "Client", "no Body"},
      {"unknown operation", replace(replace(kKsoap, "n0:ExecuteCommand ", "n0:Launch "), "/n0:ExecuteCommand", "/n0:Launch"),
       "/soap/IDadidiVUV", {}, "Client", "Launch"},
      {"operation of another namespace", replace(kKsoap, "xmlns:n0=\"urn:uSvcIntf-IDadidiVUV\"", "xmlns:n0=\"urn:other\""),
       "/soap/IDadidiVUV", {}, "Client", "urn:other"},
      {"SOAPAction of no interface", kKsoap, "/soap/IDadidiVUV", {{"SOAPAction", "\"urn:other#ExecuteCommand\""}},
       "Client", "urn:other"},
      {"path of no interface", kKsoap, "/soap/IOther", {}, "Client", "/soap/IOther"},
      {"failure inside the operation", replace(kKsoap, ">Echo<", ">Fail<"), "/soap/IDadidiVUV", {}, "Server", "kaput"},
      {"unreadable boolean",
       "<v:Envelope xmlns:v=\"http://schemas.xmlsoap.org/soap/envelope/\"><v:Body><n0:SetSingleDeviceParams "
       "xmlns:n0=\"urn:uSvcIntf-IDadidiVUV\"><OnLineMode>maybe</OnLineMode></n0:SetSingleDeviceParams></v:Body>"
       "</v:Envelope>",
       "/soap/IDadidiVUV", {}, "Client", "maybe"},
  };
  for (const auto& c : cases) {
    auto reply = Post(c.path, c.body, c.headers);
    // Every fault, Client or Server, comes back with HTTP status 500.
    EXPECT_EQ(reply.status, 500u) << c.name;
    EXPECT_EQ(reply.Header("Content-Type"), "text/xml; charset=\"utf-8\"") << c.name;
    SoapMessage m(reply.body);
    ASSERT_TRUE(m.IsFault()) << c.name << ": " << reply.body;
    EXPECT_EQ(m.FaultCode(), c.code) << c.name;
    EXPECT_NE(m.FaultString().find(c.text), std::string::npos) << c.name << ": " << m.FaultString();
  }
  // A well-formed call still succeeds after all these faults.
  EXPECT_EQ(Post("/soap/IDadidiVUV", kKsoap).status, 200u);  // and the service goes on
}

TEST_F(SoapDispatcherTest, ListingPageForEverythingElse) {
  // Every GET other than a WSDL request for a known interface, including "/wsdl" with no name and
  // a SOAP path, gets the HTML listing page.
  for (const char* path : {"/", "/index.html", "/soap/IDadidiVUV", "/wsdl", "/WSDL/", "/anything/else?x=1"}) {
    auto reply = Get(path);
    EXPECT_EQ(reply.status, 200u) << path;
    EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(reply.body.find("<a href=\"/wsdl/IDadidiVUV\">"), std::string::npos) << path;
    EXPECT_NE(reply.body.find("ExecuteCommand"), std::string::npos) << path;
  }
  // A WSDL request naming no registered interface gets 404 instead of the listing.
  EXPECT_EQ(Get("/wsdl/INothing").status, 404u);
}

TEST_F(SoapDispatcherTest, WsdlDescribesTheInterface) {
  // The interface name matches regardless of letter case, and a trailing slash is allowed.
  for (const char* path : {"/wsdl/IDadidiVUV", "/Wsdl/idadidivuv/"}) {
    auto reply = Get(path);
    ASSERT_EQ(reply.status, 200u) << path;
    EXPECT_EQ(reply.Header("Content-Type"), "text/xml; charset=\"utf-8\"");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(reply.body.c_str())) << reply.body;
    auto definitions = doc.child("definitions");
    EXPECT_EQ(std::string(definitions.attribute("targetNamespace").value()), kWsdlTargetNs);

    // local-name() matches the address element whatever prefix the WSDL gives it.
    auto location = doc.select_node("//service/port/*[local-name()='address']/@location").attribute();
    // The location is built from the host and port the client connected to, followed by /soap/ and
    // the interface name.
    EXPECT_EQ(std::string(location.value()),
              "http://127.0.0.1:" + std::to_string(listener_.Port()) + "/soap/IDadidiVUV");
    for (const char* op : {"ExecuteCommand", "SetSingleDeviceParams"}) {
      std::string xpath = std::string("//binding/operation[@name='") + op + "']/*[local-name()='operation']";
      EXPECT_EQ(std::string(doc.select_node(xpath.c_str()).node().attribute("soapAction").value()),
                std::string(kNs) + "#" + op);
      xpath = std::string("//binding/operation[@name='") + op + "']/input/*[local-name()='body']";
      auto body = doc.select_node(xpath.c_str()).node();
      EXPECT_EQ(std::string(body.attribute("use").value()), "encoded");
      EXPECT_EQ(std::string(body.attribute("namespace").value()), kNs);
    }
    std::vector<std::string> parts;
    for (auto part : doc.select_nodes("//message[@name='ExecuteCommandResponse']/part"))
      parts.push_back(std::string(part.node().attribute("name").value()) + ":" +
                      part.node().attribute("type").value());
    // Parts use the xs: prefix and follow the same order as the response: the return value, then
    // the outputs.
    EXPECT_EQ(parts, (std::vector<std::string>{"return:xs:boolean", "OutputParameters:xs:string",
                                               "ResultCode:xs:int", "ResultDescription:xs:string"}));
  }
}

TEST(SoapDispatcher, MasksAndHosts) {
  // Matching ignores letter case and is anchored at both ends. * matches any run of characters,
  // including '/', so "/soapy" matches "/soap*" while "/x/soap" does not.
  EXPECT_TRUE(MatchesMask("/soap", "/soap*"));
  EXPECT_TRUE(MatchesMask("/SOAP/IDadidiVUV", "/soap*"));
  EXPECT_TRUE(MatchesMask("/soapy", "/soap*"));
  EXPECT_FALSE(MatchesMask("/so", "/soap*"));
  EXPECT_FALSE(MatchesMask("/x/soap", "/soap*"));
  EXPECT_TRUE(MatchesMask("/a/b/c", "/*/c"));
  EXPECT_FALSE(MatchesMask("/a/b/cd", "/*/c"));

  struct Case {
    const char* host;
    const char* expected;
  };
  // A Host with a port is kept as is. A missing port is filled from local_port, also after a
  // bracketed IPv6 address. An empty Host, or one holding quotes and angle brackets, becomes
  // localhost with the local port.
  const Case cases[] = {{"terminal.local:7211", "terminal.local:7211"},
                        {"192.168.0.5", "192.168.0.5:7211"},
                        {"[fe80::1]:7211", "[fe80::1]:7211"},
                        {"[fe80::1]", "[fe80::1]:7211"},
                        {"", "localhost:7211"},
                        {"evil\"><script>", "localhost:7211"}};
  for (const auto& c : cases) {
    HttpRequest request;
    request.local_port = 7211;
    // The empty case adds no Host header at all.
    if (*c.host) request.headers.emplace_back("Host", c.host);
    EXPECT_EQ(ServiceHost(request), c.expected) << c.host;
  }
}

}  // namespace
}  // namespace dct

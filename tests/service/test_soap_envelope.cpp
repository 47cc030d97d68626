/*
 * Checks the SOAP 1.1 envelope code in both directions. WriteSoapCall and WriteSoapFault produce
 * text that SoapMessage reads back with types and order intact. The SoapMessage constructor throws
 * SoapFault, with Client or VersionMismatch, for input that is not a SOAP 1.1 message. Reading
 * tolerates the prefixes, multi-references, nil forms and letter cases of other SOAP stacks. Typed
 * getters enforce strict boolean and 32-bit integer rules, and XmlEscaped differs between text and
 * attribute use.
 */
#include "service/soap_envelope.h"

#include <gtest/gtest.h>

namespace dct {
namespace {

// Wraps the content in a SOAP 1.1 Envelope and Body, with the s and xsi prefixes declared.
std::string Envelope(std::string_view body_content) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><s:Body>" +
         std::string(body_content) + "</s:Body></s:Envelope>";
}

TEST(SoapEnvelope, WrittenCallReadsBackWithTypesAndOrder) {
  // Holds CR LF, both kinds of quote, an ampersand and angle brackets, so every escape path is
  // used.
  std::string text = "<sa>\r\n<elm t=\"S\">a & b \"c\" 'd' > e</elm></sa>\r\n";
  const SoapField fields[] = {{"return", true}, {"Text", text}, {"Code", int32_t{-7}}, {"Empty", std::string_view()}};
  std::string xml = WriteSoapCall("urn:x-Y", "OpResponse", fields);

  SoapMessage message(xml);
  EXPECT_EQ(message.Name(), "OpResponse");
  EXPECT_EQ(message.Namespace(), "urn:x-Y");
  EXPECT_FALSE(message.IsFault());
  EXPECT_TRUE(message.Boolean("return"));
  EXPECT_EQ(message.String("Text"), text);  // CR LF and markup survive the envelope
  EXPECT_EQ(message.Int("Code"), -7);
  EXPECT_EQ(message.Text("Empty"), "");
  // Text tells an absent element (nullopt) from an empty one ("").
  EXPECT_EQ(message.Text("Absent"), std::nullopt);

  // Values are unqualified, typed, and in the given order.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str()));
  // Envelope, then Body, then the operation element.
  auto op = doc.document_element().first_child().first_child();
  std::vector<std::string> names, types;
  for (auto child : op.children()) {
    names.push_back(child.name());
    types.push_back(child.attribute("xsi:type").value());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"return", "Text", "Code", "Empty"}));
  EXPECT_EQ(types, (std::vector<std::string>{"xsd:boolean", "xsd:string", "xsd:int", "xsd:string"}));
}

TEST(SoapEnvelope, FaultReadsBack) {
  SoapMessage fault(WriteSoapFault("Client", "bad <thing> & more"));
  EXPECT_TRUE(fault.IsFault());
  EXPECT_EQ(fault.FaultCode(), "Client");
  EXPECT_EQ(fault.FaultString(), "bad <thing> & more");
}

TEST(SoapEnvelope, RejectsWhatIsNoSoap11Message) {
  struct Case {
    const char* name;
    std::string xml;
    const char* code;
  };
  const Case cases[] = {
      {"not XML", "this is text", "Client"},
      {"truncated", Envelope("<a:Op xmlns:a=\"urn:a\">").substr(0, 80), "Client"},
      {"empty", "", "Client"},
      {"no envelope", "<Op/>", "Client"},
      {"SOAP 1.2", "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><Op/></e:Body></e:Envelope>",
       "VersionMismatch"},
      {"envelope without namespace", "<Envelope><Body><Op/></Body></Envelope>", "VersionMismatch"},
      {"no Body", "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header/></s:Envelope>",
       "Client"},
      {"Body of another namespace",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><x:Body xmlns:x=\"urn:x\"><Op/></x:Body>"
       "</s:Envelope>",
       "Client"},
      {"empty Body", Envelope("  "), "Client"},
  };
  for (const auto& c : cases) {
    try {
      SoapMessage message(c.xml);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const SoapFault& fault) {
      // Each case must throw SoapFault already while the message is being constructed.
      EXPECT_EQ(fault.Code(), c.code) << c.name << ": " << fault.what();
    }
  }
}

TEST(SoapEnvelope, ReadsTolerantly) {
  // Prefixes of any name, stray declarations, parameters in any order and letter case, CDATA, nil in both
  // schema generations, and multi-reference values that come before or after the call.
  std::string xml =
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:junk=\"urn:junk\" "
      "xmlns:enc=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<soapenv:Header><junk:Token>t</junk:Token></soapenv:Header>"
      "<soapenv:Body>"
      "<multiRef id=\"id1\" enc:root=\"0\">from &amp; ref</multiRef>"
      "<ns7:Op xmlns:ns7=\"urn:op\" xmlns:other=\"urn:other\">"
      "<Z>last</Z><a>  spaced  </a><B><![CDATA[<raw>]]> and text</B>"
      "<Ref href=\"#id1\"/><Chain href=\"#id2\"/><Loop href=\"#id3\"/><Lost href=\"#nowhere\"/>"
      "<Nil1 xsi:nil=\"true\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">x</Nil1>"
      "<Nil2 i:null=\"1\" xmlns:i=\"http://www.w3.org/1999/XMLSchema-instance\"/>"
      "<Typed xsi:type=\"xsd:int\" xmlns:xsi=\"urn:whatever\">5</Typed>"
      "</ns7:Op>"
      "<multiRef id=\"id2\" enc:root=\"0\" href=\"#id1\"/>"
      "<multiRef id=\"id3\" enc:root=\"0\" href=\"#id3\"/>"
      "</soapenv:Body></soapenv:Envelope>";
  // The multiRef placed before the call must not be taken as the call. Lookup ignores letter case
  // ("A" finds <a>). Chain resolves through id2 to id1. A self-referencing or dangling href yields
  // nullopt. xsi:nil drops even present text. An xsi prefix bound to an unrelated namespace still
  // reads as an int. Missing values read as "", false and 0.
  SoapMessage m(xml);
  EXPECT_EQ(m.Name(), "Op");
  EXPECT_EQ(m.Namespace(), "urn:op");
  EXPECT_EQ(m.String("Z"), "last");
  EXPECT_EQ(m.String("A"), "  spaced  ");
  EXPECT_EQ(m.String("b"), "<raw> and text");
  EXPECT_EQ(m.String("Ref"), "from & ref");
  EXPECT_EQ(m.String("Chain"), "from & ref");
  EXPECT_EQ(m.Text("Loop"), std::nullopt);
  EXPECT_EQ(m.Text("Lost"), std::nullopt);
  EXPECT_EQ(m.Text("Nil1"), std::nullopt);
  EXPECT_EQ(m.Text("Nil2"), std::nullopt);
  EXPECT_EQ(m.Int("Typed"), 5);
  EXPECT_EQ(m.String("Missing"), "");
  EXPECT_FALSE(m.Boolean("Missing"));
  EXPECT_EQ(m.Int("Missing"), 0);
}

TEST(SoapEnvelope, RootMarkedCallWinsOverEarlierElements) {
  // Other comes first, but root="1" makes Call the operation.
  SoapMessage m(Envelope("<x:Other xmlns:x=\"urn:x\"/><x:Call xmlns:x=\"urn:x\" "
                         "c:root=\"1\" xmlns:c=\"http://schemas.xmlsoap.org/soap/encoding/\"/>"));
  EXPECT_EQ(m.Name(), "Call");
}

TEST(SoapEnvelope, TypedValues) {
  struct Case {
    const char* text;
    std::optional<bool> boolean;
    std::optional<int32_t> integer;
  };
  // Boolean accepts true, false, 1 and 0, ignoring case and surrounding spaces. Int accepts a sign
  // and the whole int32 range, and rejects 2147483648 and fractions. Empty text reads as false and
  // 0.
  const Case cases[] = {
      {"true", true, std::nullopt},   {" TRUE ", true, std::nullopt}, {"1", true, 1},
      {"false", false, std::nullopt}, {"0", false, 0},                {"", false, 0},
      {"yes", std::nullopt, std::nullopt}, {"-2147483648", std::nullopt, INT32_MIN},
      {"+12", std::nullopt, 12},      {"2147483648", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SoapMessage m(Envelope("<Op><V>" + std::string(c.text) + "</V></Op>"));
    if (c.boolean) EXPECT_EQ(m.Boolean("V"), *c.boolean) << c.text;
    else EXPECT_THROW(m.Boolean("V"), SoapFault) << c.text;
    if (c.integer) EXPECT_EQ(m.Int("V"), *c.integer) << c.text;
    else EXPECT_THROW(m.Int("V"), SoapFault) << c.text;
  }
}

TEST(SoapEnvelope, EscapesForTextAndAttributes) {
  // Text mode leaves quotes, LF and tab as they are but writes CR as &#13;.
  EXPECT_EQ(XmlEscaped("a<b>&\"c\"\r\n\t"), "a&lt;b&gt;&amp;\"c\"&#13;\n\t");
  // Attribute mode also escapes quotes, LF and tab.
  EXPECT_EQ(XmlEscaped("a<b>&\"c\"\r\n\t", true), "a&lt;b&gt;&amp;&quot;c&quot;&#13;&#10;&#9;");
  // Non-ASCII text passes through unchanged.
  EXPECT_EQ(XmlEscaped("Привет"), "Привет");
}

}  // namespace
}  // namespace dct

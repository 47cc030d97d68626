/*
 * Blocking HTTP/1.1 client and SOAP caller. HttpClient::Send builds one request, and its Impl runs
 * each asynchronous Beast step to completion on a private io_context, with a fresh deadline for
 * every step. The connection stays in stream_ between calls and is dropped when the server says it
 * will close, so the next Send reconnects. DadidiVUVClient::Post adds the SOAP headers to an
 * envelope and checks the reply's status and Content-Type. ExecuteCommand and
 * SetSingleDeviceParams build their envelopes with WriteSoapCall and read the reply fields through
 * SoapMessage, raising SoapFault when the reply is a fault.
 */
#include "service/soap_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <limits>

#include "platform/errors.h"
#include "platform/text.h"
#include "service/http_listener.h"
#include "service/soap_dispatcher.h"
#include "service/soap_envelope.h"

namespace dct {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Used both as the call namespace and as the SOAPAction prefix. It has the "urn:" module "-" name
// shape that SoapInterface::Namespace builds, so a server routing by SOAPAction can match it.
constexpr std::string_view kNamespace = "urn:uSvcIntf-IDadidiVUV";

}  // namespace

// Linear search with ASCII case ignored, as HTTP field names require. The first match wins when a
// name repeats. A missing header gives an empty view, which callers treat like an empty value. The
// view points into headers, so it is valid only while the reply lives.
std::string_view HttpClientReply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (EqualIgnoreAsciiCase(key, name)) return value;
  return {};
}

class HttpClient::Impl {
 public:
  Impl(std::string host, uint16_t port, std::chrono::milliseconds timeout)
      : host_(std::move(host)), port_(port), timeout_(timeout) {}

  // Runs one asynchronous operation to completion on the calling thread. start gets a handler that
  // records the error code, and run() returns once no work is left. would_block remains only if
  // the handler never ran. restart() is needed because the previous run() left the context
  // stopped.
  template <class Start>
  error_code RunOp(Start&& start) {
    error_code result = net::error::would_block;
    start([&result](error_code ec, auto&&...) { result = ec; });
    ioc_.restart();
    ioc_.run();
    return result;
  }

  // Drops the old stream before building a new one, so a reconnect never reuses the previous
  // socket. The buffer is cleared because leftover bytes belong to the old connection. Resolving
  // is synchronous and has no deadline. Connecting goes through RunOp, so the expires_after
  // deadline applies to it.
  void Connect() {
    stream_.reset();
    stream_.emplace(ioc_);
    buffer_.clear();
    tcp::resolver resolver(ioc_);
    error_code ec;
    auto endpoints = resolver.resolve(host_, std::to_string(port_), ec);
    if (ec) throw IoError("Cannot resolve " + host_ + ": " + ec.message());
    stream_->expires_after(timeout_);
    ec = RunOp([&](auto handler) { stream_->async_connect(endpoints, handler); });
    if (ec) throw IoError("Cannot connect to " + host_ + ":" + std::to_string(port_) + ": " + ec.message());
    // Turns off Nagle's algorithm so a small request goes out at once. Any error from setting the
    // option lands in ec and is not checked.
    stream_->socket().set_option(tcp::no_delay(true), ec);
  }

  // False when the connection turned out closed before any byte of the reply came (worth one retry).
  bool Exchange(http::request<http::string_body>& request, HttpClientReply& reply, bool& got_bytes) {
    got_bytes = false;
    stream_->expires_after(timeout_);
    error_code ec = RunOp([&](auto handler) { http::async_write(*stream_, request, handler); });
    // A failed write is treated like a closed connection: Send drops the stream and may retry on a
    // new one.
    if (ec) return false;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // "none" misreads in this Beast
    // Caps the header block at 64 KiB. A larger one fails the read, and that failure throws below.
    parser.header_limit(64 * 1024);
    // Every read gets its own deadline, so timeout_ limits the gap between pieces rather than the
    // whole reply.
    while (!parser.is_done()) {
      stream_->expires_after(timeout_);
      ec = RunOp([&](auto handler) { http::async_read_some(*stream_, buffer_, parser, handler); });
      if (ec) {
        // Returns false only for a close seen before the parser got any byte, which is how a
        // server dropping an idle kept-alive connection looks. A failure after part of the reply
        // has arrived, or a timeout, throws instead.
        if (!parser.got_some() && (ec == http::error::end_of_stream || ec == net::error::connection_reset ||
                                   ec == net::error::eof || ec == net::error::broken_pipe))
          return false;
        got_bytes = true;
        throw IoError("HTTP exchange with " + host_ + ":" + std::to_string(port_) + " failed: " + ec.message());
      }
    }
    got_bytes = true;
    auto& message = parser.get();
    reply.status = message.result_int();
    for (const auto& field : message)
      reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // Keeps the body size before inflating, so callers can compare it with body.size() to see how
    // well the reply compressed.
    reply.wire_bytes = message.body().size();
    std::string_view coding = reply.Header("Content-Encoding");
    // Both gzip spellings are accepted. With any other coding, or when SetInflate turned inflating
    // off, the body is handed over as received.
    if (inflate_ && (EqualIgnoreAsciiCase(coding, "gzip") || EqualIgnoreAsciiCase(coding, "x-gzip"))) {
      // A limit of half the address space leaves the size unbounded in practice. An empty result
      // is reported as a damaged body.
      auto plain = GzipDecompress(message.body(), SIZE_MAX / 2);
      if (!plain) throw IoError("The reply's gzip body is damaged");
      reply.body = std::move(*plain);
    } else {
      reply.body = std::move(message.body());
    }
    // When the reply says the connection will close, the stream is dropped so the next Send
    // connects anew instead of writing to a closed socket.
    if (!message.keep_alive()) stream_.reset();
    return true;
  }

  // The concurrency hint of 1 fits this context, which is only run by the thread calling Send.
  net::io_context ioc_{1};
  std::string host_;
  uint16_t port_;
  std::chrono::milliseconds timeout_;
  // Empty while no connection is open; Send checks this to decide whether to connect.
  std::optional<beast::tcp_stream> stream_;
  // Holds bytes read past one reply for the next reply on the same connection.
  beast::flat_buffer buffer_;
  bool inflate_ = true;
};

HttpClient::HttpClient(std::string host, uint16_t port, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(std::move(host), port, timeout)) {}

HttpClient::~HttpClient() = default;

// Only drops the connection; the next Send reconnects.
void HttpClient::Close() { impl_->stream_.reset(); }

void HttpClient::SetInflate(bool on) { impl_->inflate_ = on; }

HttpClientReply HttpClient::Send(std::string_view method, std::string_view target, std::string_view body,
                                 const HttpFields& headers, bool gzip_body) {
  const beast::string_view verb(method.data(), method.size());
  // 11 is HTTP/1.1 in Beast's version encoding.
  http::request<http::string_body> request{http::string_to_verb(verb), std::string(target), 11};
  // A method Beast does not know is still sent, under the text the caller gave.
  if (request.method() == http::verb::unknown) request.method_string(verb);
  // A host with ':' is an IPv6 literal and is bracketed. For example, ::1 with port 8080 gives the
  // Host "[::1]:8080".
  std::string host = impl_->host_.find(':') != std::string::npos ? "[" + impl_->host_ + "]" : impl_->host_;
  request.set(http::field::host, host + ":" + std::to_string(impl_->port_));
  request.set(http::field::user_agent, "dct_client");
  // Caller headers come after the defaults and replace them through set, so a caller can override
  // Host or User-Agent.
  for (const auto& [name, value] : headers) request.set(name, value);
  if (gzip_body) {
    request.body() = GzipCompress(body);
    request.set(http::field::content_encoding, "gzip");
  } else {
    request.body() = std::string(body);
  }
  request.keep_alive(true);
  // Sets Content-Length from the final body, that is, after compression.
  request.prepare_payload();

  // At most two attempts. The second happens only when the first used a kept-alive connection that
  // turned out closed. With a freshly opened connection, a failed exchange is final.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool fresh = !impl_->stream_;
    if (fresh) impl_->Connect();
    HttpClientReply reply;
    bool got_bytes = false;
    if (impl_->Exchange(request, reply, got_bytes)) return reply;
    impl_->stream_.reset();
    if (fresh) break;
  }
  throw IoError("The connection to " + impl_->host_ + ":" + std::to_string(impl_->port_) +
                " closed without a reply");
}

std::optional<HttpUrl> ParseHttpUrl(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !EqualIgnoreAsciiCase(url.substr(0, scheme.size()), scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  HttpUrl result;
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  // The path keeps everything from the first slash, query included.
  result.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The host is stored without brackets; Send adds them back for the Host header.
    result.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    result.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (result.host.empty()) return std::nullopt;
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
      return std::nullopt;
    result.port = static_cast<uint16_t>(port);
  }
  return result;
}

DadidiVUVClient::DadidiVUVClient(const HttpUrl& url, std::chrono::milliseconds timeout)
    : url_(url), http_(url.host, url.port, timeout) {}

std::string DadidiVUVClient::Post(std::string_view operation, const std::string& envelope) {
  // The SOAPAction is the quoted namespace "#" operation, which is the form SoapDispatcher::Route
  // unquotes and cuts at '#'.
  HttpFields headers = {{"Content-Type", std::string(kSoapContentType)},
                        {"SOAPAction", "\"" + std::string(kNamespace) + "#" + std::string(operation) + "\""}};
  // gzip_ controls both asking for gzip replies and compressing the request body.
  if (gzip_) headers.emplace_back("Accept-Encoding", "gzip");
  HttpClientReply reply = http_.Send("POST", url_.path, envelope, headers, gzip_);
  // Status 500 passes because SOAP faults arrive with it and the callers read them as faults. Any
  // other status throws with at most 200 bytes of the body.
  if (reply.status != 200 && reply.status != 500)
    throw IoError("HTTP " + std::to_string(reply.status) + " from the service: " + reply.body.substr(0, 200));
  // Any Content-Type containing "xml" passes, for example text/xml or application/soap+xml. A
  // missing header gives an empty view and fails.
  if (reply.Header("Content-Type").find("xml") == std::string_view::npos) {
    throw IoError("The answer from " + url_.path + " is not a SOAP reply (Content-Type: " +
                  std::string(reply.Header("Content-Type")) + ")");
  }
  return std::move(reply.body);
}

DadidiVUVClient::ExecuteReply DadidiVUVClient::ExecuteCommand(std::string_view device_id, std::string_view command,
                                                              std::string_view input) {
  const SoapField fields[] = {{"DeviceID", device_id}, {"CommandName", command}, {"InputParameters", input}};
  std::string body = Post("ExecuteCommand", WriteSoapCall(kNamespace, "ExecuteCommand", fields));
  SoapMessage message(body);
  // Checked before the reads, since a fault body lacks these fields and the reads would quietly
  // give false, 0 and empty strings.
  if (message.IsFault()) throw SoapFault(message.FaultCode(), message.FaultString());
  ExecuteReply reply;
  // A missing element reads as false, 0 or an empty string. A malformed boolean or int throws
  // SoapFault.
  reply.result = message.Boolean("return");
  reply.output = message.String("OutputParameters");
  reply.code = message.Int("ResultCode");
  reply.description = message.String("ResultDescription");
  return reply;
}

DadidiVUVClient::ParamsReply DadidiVUVClient::SetSingleDeviceParams(bool online, bool demo, bool auto_clear_docs,
                                                                    bool auto_clear_items,
                                                                    std::string_view license_id,
                                                                    std::string_view device_id,
                                                                    std::string_view app_version,
                                                                    std::string_view app_name) {
  // The bool values are written as "true" or "false" with type xsd:boolean.
  const SoapField fields[] = {{"OnLineMode", online},           {"DemoMode", demo},
                              {"AutoClearDocs", auto_clear_docs}, {"AutoClearItems", auto_clear_items},
                              {"LicenseID", license_id},        {"DeviceID", device_id},
                              {"AppVersion", app_version},      {"AppName", app_name}};
  std::string body = Post("SetSingleDeviceParams", WriteSoapCall(kNamespace, "SetSingleDeviceParams", fields));
  SoapMessage message(body);
  if (message.IsFault()) throw SoapFault(message.FaultCode(), message.FaultString());
  ParamsReply reply;
  reply.result = message.Boolean("return");
  reply.code = message.Int("ResultCode");
  reply.description = message.String("ResultDescription");
  return reply;
}

}  // namespace dct

// The terminal's side of the service: a small blocking HTTP/1.1 client with keep-alive and deadlines, and a SOAP
// client of IDadidiVUV on top of it. Used by the command-line client, the tests and the benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dct {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpClientReply {
  unsigned status = 0;
  HttpFields headers;
  std::string body;            // inflated when it came gzip-compressed
  std::size_t wire_bytes = 0;  // body bytes as received
  std::string_view Header(std::string_view name) const;
};

class HttpClient {
 public:
  HttpClient(std::string host, uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request on the kept-alive connection (connecting, or reconnecting once when the server had closed it);
  // gzip_body compresses the body and says so. Raises IoError on network failure or when a wait runs out.
  HttpClientReply Send(std::string_view method, std::string_view target, std::string_view body = {},
                       const HttpFields& headers = {}, bool gzip_body = false);
  void Close();
  // With false, a gzip reply body is handed over as received (wire_bytes == body.size()).
  void SetInflate(bool on);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpUrl {
  std::string host;
  uint16_t port = 80;
  std::string path = "/";
};
// "http://host[:port][/path]" (IPv6 hosts in brackets); nothing for anything else.
std::optional<HttpUrl> ParseHttpUrl(std::string_view url);

// Calls of IDadidiVUV. A fault reply raises SoapFault, a network failure IoError.
class DadidiVUVClient {
 public:
  explicit DadidiVUVClient(const HttpUrl& url, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  struct ExecuteReply {
    bool result = false;
    std::string output;
    int32_t code = 0;
    std::string description;
  };
  struct ParamsReply {
    bool result = false;
    int32_t code = 0;
    std::string description;
  };

  ExecuteReply ExecuteCommand(std::string_view device_id, std::string_view command, std::string_view input);
  ParamsReply SetSingleDeviceParams(bool online, bool demo, bool auto_clear_docs, bool auto_clear_items,
                                    std::string_view license_id, std::string_view device_id,
                                    std::string_view app_version, std::string_view app_name);

  // Ask for gzip replies and send gzip requests.
  void UseGzip(bool on) { gzip_ = on; }
  HttpClient& Http() { return http_; }

 private:
  std::string Post(std::string_view operation, const std::string& envelope);

  HttpUrl url_;
  HttpClient http_;
  bool gzip_ = false;
};

}  // namespace dct

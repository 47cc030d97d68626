// HttpListener: an HTTP/1.1 server on one TCP port of all local addresses, serving each connection on a thread
// of its own with keep-alive, and handing every complete request to one handler. Limits keep a bad or slow
// client from hurting the others; gzip is spoken both ways.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dct {

// The limits of one listener; the defaults are those of the terminal service (docs/service.md).
struct HttpLimits {
  std::size_t max_connections = 256;              // more are answered 503 and closed
  std::size_t max_header_bytes = 16 * 1024;       // request line and header fields; beyond: 431
  std::size_t max_body_bytes = 64 * 1024 * 1024;  // body as sent and after gunzip; beyond: 413
  std::chrono::milliseconds idle_timeout{30'000};  // waiting for the next request on an open connection
  std::chrono::milliseconds read_timeout{30'000};  // silence inside a request being received; then 408
  std::chrono::milliseconds request_timeout{600'000};  // whole request, however steadily it trickles in
  std::chrono::milliseconds write_timeout{30'000};     // the client reading nothing of the response
  std::size_t gzip_min_bytes = 4096;  // smaller responses are sent plain even when gzip is accepted
};

struct HttpRequest {
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // as sent, with the query
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // after any Content-Encoding was undone
  uint16_t local_port = 0;

  // The first field of that name (letter case ignored), empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra fields
};

// Called on the connection's thread, one request at a time per connection. Failures it raises become 500.
using HttpHandler = std::function<HttpResponse(HttpRequest& request)>;

class HttpListener {
 public:
  // Port 0 takes an ephemeral port (see Port()).
  HttpListener(uint16_t port, HttpHandler handler, HttpLimits limits = {});
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds every local IPv4 and IPv6 address and starts accepting; nothing when already active. Raises
  // dct::Error naming the port when it cannot bind (for instance another program holds it).
  void Start();
  // Stops accepting, closes idle connections at once, waits for requests in progress; nothing when inactive.
  // Never called from inside the handler.
  void Stop();
  bool Active() const noexcept { return active_.load(); }
  // The bound port while active (the ephemeral one for port 0), else the configured one.
  uint16_t Port() const noexcept { return bound_port_.load(); }
  // Connections currently served on their own threads.
  std::size_t ConnectionCount() const;
  const HttpLimits& Limits() const noexcept { return limits_; }

  class Impl;  // the bound sockets and threads of one active period

 private:
  const uint16_t port_;
  const HttpHandler handler_;
  const HttpLimits limits_;
  mutable std::mutex lifecycle_mutex_;  // serialises Start and Stop
  std::unique_ptr<Impl> impl_;  // while active; guarded by lifecycle_mutex_
  std::atomic<bool> active_{false};
  std::atomic<uint16_t> bound_port_;
};

// gzip of data (zlib, fastest level: responses are big and the network is slow but not that slow).
std::string GzipCompress(std::string_view data);
// Inflates gzip or zlib data; nothing when it is damaged or would exceed max_size bytes (then *too_large).
std::optional<std::string> GzipDecompress(std::string_view data, std::size_t max_size, bool* too_large = nullptr);
// True when an Accept-Encoding value admits gzip (q above 0 for "gzip", "x-gzip" or "*").
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace dct

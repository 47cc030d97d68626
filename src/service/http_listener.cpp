/*
 * Serves HTTP/1.1 on one TCP port: an asio acceptor on a single background thread takes
 * connections, and each accepted socket moves to a Connection that serves requests on its own
 * thread with blocking reads and writes. A connection parses each request with Beast, undoes a
 * gzip body, calls the shared handler, and writes the reply, gzipping it when the client allows.
 * Past the connection cap, sockets get a fixed 503 from the acceptor thread instead. The stopping_
 * flag is shared by all threads and ends both loops. Shutdown stops the acceptor first and then
 * closes and joins every connection thread.
 */
#include "service/http_listener.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/text.h"

namespace dct {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The most a closing connection reads and throws away while lingering, so that a client still
// sending cannot hold it open.
constexpr std::size_t kLingerDrainBytes = 1024 * 1024;
// Bounds both the drain after an error reply and the life of a 503 rejection.
constexpr std::chrono::milliseconds kLingerTime{1000};
// Pause before accepting again after a failed accept, so that an error that repeats at once does
// not spin the acceptor thread.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string PathOf(std::string_view target) {
  if (target.size() > 7 && (EqualIgnoreAsciiCase(target.substr(0, 7), "http://") ||
                            EqualIgnoreAsciiCase(target.substr(0, 8), "https://"))) {
    auto scheme_end = target.find("//") + 2;
    auto slash = target.find('/', scheme_end);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto end = target.find_first_of("?#");
  return std::string(target.substr(0, end));
}

// Every plain-text reply ends in a newline, so "Request timeout" is sent as 16 bytes.
HttpResponse PlainResponse(unsigned status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::string(text) + "\n";
  return r;
}

}  // namespace

// Returns the first match in header order, so a field sent twice yields only its first value.
std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (EqualIgnoreAsciiCase(key, name)) return value;
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& field) { return EqualIgnoreAsciiCase(field.first, name); });
}

// ---- gzip ----------------------------------------------------------------------------------------------

std::string GzipCompress(std::string_view data) {
  // windowBits 15 + 16 makes zlib write a gzip wrapper rather than a zlib one.
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Error("zlib: deflateInit2 failed");
  std::string out;
  // The first guess is at least 64 KiB; the inner loop doubles the string whenever deflate has
  // filled it.
  out.resize(std::max<std::size_t>(64 * 1024, data.size() / 8));  // grows by doubling; text packs well
  std::size_t in_pos = 0;
  int rc = Z_OK;
  do {
    // Input is fed in slices of at most 1 GiB, because zlib's avail_in and avail_out are 32-bit.
    std::size_t in_chunk = std::min<std::size_t>(data.size() - in_pos, 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
    z.avail_in = static_cast<uInt>(in_chunk);
    in_pos += in_chunk;
    // Z_FINISH goes only with the last slice. Empty data gets one pass with Z_FINISH, which still
    // writes a valid gzip stream.
    int flush = in_pos == data.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      // total_out is also the write offset into out, because each pass appends straight after the
      // bytes already produced.
      if (z.total_out == out.size()) out.resize(out.size() * 2);
      std::size_t room = std::min<std::size_t>(out.size() - z.total_out, 1u << 30);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
      z.avail_out = static_cast<uInt>(room);
      rc = deflate(&z, flush);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc == Z_OK));
  } while (in_pos < data.size());
  // Cuts the string back from its doubled capacity to the bytes actually written.
  out.resize(z.total_out);
  deflateEnd(&z);
  // rc is checked only after deflateEnd, so the stream is freed on failure too.
  if (rc != Z_STREAM_END) throw Error("zlib: deflate failed");
  return out;
}

std::optional<std::string> GzipDecompress(std::string_view data, std::size_t max_size, bool* too_large) {
  if (too_large) *too_large = false;
  z_stream z{};
  // windowBits 15 + 32 lets zlib detect a gzip or zlib header by itself, so either wrapper
  // inflates.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return std::nullopt;
  std::string out;
  std::array<char, 64 * 1024> chunk;
  std::size_t in_pos = 0;
  int rc = Z_OK;
  bool ok = true;
  // Each round inflates into a fixed 64 KiB chunk. Input is refilled only when zlib has used up
  // the previous slice.
  while (ok) {
    if (z.avail_in == 0) {
      std::size_t n = std::min<std::size_t>(data.size() - in_pos, 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
      z.avail_in = static_cast<uInt>(n);
      in_pos += n;
    }
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = chunk.size() - z.avail_out;
    // Checked before appending, so out never grows past max_size. With max_size 64 MiB, one chunk
    // that would cross the limit fails the whole call.
    if (out.size() + produced > max_size) {
      if (too_large) *too_large = true;
      ok = false;
      break;
    }
    out.append(chunk.data(), produced);
    // Stream end with input left means another gzip member follows. Its output is appended after a
    // reset.
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0 && in_pos == data.size()) break;
      if (inflateReset(&z) != Z_OK) ok = false;  // a further gzip member follows
      continue;
    }
    // No progress, with all input used and no stream end, means the data was cut short. Empty data
    // fails this way too.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && in_pos == data.size()) ok = false;  // truncated
    else if (rc != Z_OK && rc != Z_BUF_ERROR) ok = false;
  }
  inflateEnd(&z);
  if (!ok) return std::nullopt;
  return out;
}

// Splits the value at commas into codings, reading only a q parameter. An explicit gzip or x-gzip
// decides over "*": "gzip;q=0, *" gives false, while "br, *;q=0.5" gives true. Missing or empty
// input gives false.
bool AcceptsGzip(std::string_view accept_encoding) {
  std::optional<bool> gzip, star;
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view coding = TrimBlanks(item.substr(0, semi));
    bool allowed = true;
    if (semi != std::string_view::npos) {
      std::string_view param = TrimBlanks(item.substr(semi + 1));
      // Parameters other than q leave the coding allowed.
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        std::string_view text = TrimBlanks(param.substr(2));
        double q = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), q);
        // Only a fully numeric q above zero allows the coding. "q=0.0", "q=abc" and "q=" all
        // refuse it.
        allowed = ec == std::errc() && end == text.data() + text.size() && q > 0;
      }
    }
    if (EqualIgnoreAsciiCase(coding, "gzip") || EqualIgnoreAsciiCase(coding, "x-gzip"))
      gzip = gzip.value_or(false) || allowed;
    else if (coding == "*")
      star = allowed;
  }
  return gzip ? *gzip : star.value_or(false);
}

// ---- connections ---------------------------------------------------------------------------------------

class Connection;

// Holds one active period's sockets and threads. Connections read handler_, limits_, stopping_ and
// port_ through their owner reference, so the Impl must outlive every Connection. Shutdown ensures
// this by joining them all.
class HttpListener::Impl {
 public:
  Impl(const HttpHandler& handler, const HttpLimits& limits) : handler_(handler), limits_(limits) {}
  // Shutdown is idempotent, so this is harmless after HttpListener::Stop has already called it.
  ~Impl() { Shutdown(); }

  uint16_t Bind(uint16_t port);
  void Run();
  void Shutdown();
  std::size_t ConnectionCount() const;

  const HttpHandler& handler_;
  const HttpLimits& limits_;
  // Set once by Shutdown and polled by the connection threads between requests and while
  // lingering.
  std::atomic<bool> stopping_{false};
  // Filled by Bind and copied into each request's local_port.
  uint16_t port_ = 0;

 private:
  void Accept();
  void OnAccept(error_code ec, tcp::socket socket);
  void Reject(tcp::socket socket);
  void Reap();

  // Declared before the objects whose handlers it holds, so that it outlives them.
  std::size_t rejecting_ = 0;  // sockets being answered 503; acceptor thread only; outlives ioc_
  // Concurrency hint 1, since only thread_ ever runs it. All accept, back-off and rejection
  // handlers therefore run on that one thread.
  net::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  net::steady_timer backoff_{ioc_};
  std::thread thread_;
  mutable std::mutex mutex_;   // guards connections_ (acceptor thread adds, Stop and the counter read)
  std::list<std::unique_ptr<Connection>> connections_;
  // Plain bool because Shutdown is reached only through Stop under the lifecycle mutex, or from
  // the destructor.
  bool shut_down_ = false;
};

// One accepted connection, served on its own thread with blocking socket calls whose waits are bounded by the
// socket's receive and send time-outs: one system call per read or write, no event loop.
class Connection {
 public:
  explicit Connection(HttpListener::Impl& owner) : owner_(owner) {}
  // Joins before closing, so the descriptor is never closed under a thread that is still using it.
  ~Connection() {
    Join();
    CloseSocket();
  }

  // Takes the accepted socket's descriptor over, in blocking mode.
  void Adopt(tcp::socket& accepted) {
    // release() detaches the descriptor from asio, so the socket object no longer closes it.
    fd_ = accepted.release();
    int flags = ::fcntl(fd_, F_GETFL, 0);
    // Makes reads and writes block up to the SO_RCVTIMEO and SO_SNDTIMEO limits, instead of
    // returning EAGAIN at once.
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  }
  void StartThread() {
    // The thread captures this. The destructor's Join keeps the object alive until Run returns.
    thread_ = std::thread([this] { Run(); });
  }
  // Set by Run only after the socket is closed, so a Finished connection is safe to join and
  // destroy.
  bool Finished() const noexcept { return finished_.load(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // From any thread: ends the connection at once unless a request is being answered; then it ends after the
  // reply.
  void RequestClose() {
    std::lock_guard lock(mutex_);
    // Uses shutdown, not close: a blocked recv then returns at once, and the connection's own
    // thread still closes the descriptor. A busy connection finishes its reply first, after which
    // Serve sees stopping_ and returns.
    if (!busy_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  using Parser = http::request_parser<http::string_body>;

  // The blocking socket as Beast's synchronous writers want it; a send that makes no progress within the send
  // time-out fails with beast::error::timeout.
  struct WriteStream {
    int fd;
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
      // At most 16 non-empty buffers go into one sendmsg. net::write calls again for whatever
      // remains after a short write.
      std::array<iovec, 16> iov;
      std::size_t count = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < iov.size();
           ++it) {
        net::const_buffer b(*it);
        if (b.size() == 0) continue;
        iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
      }
      msghdr message{};
      message.msg_iov = iov.data();
      message.msg_iovlen = count;
      for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE rather than a SIGPIPE signal.
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent >= 0) {
          ec = {};
          return static_cast<std::size_t>(sent);
        }
        if (errno == EINTR) continue;
        // With a blocking socket, EAGAIN means SO_SNDTIMEO passed with nothing sent.
        ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? error_code(beast::error::timeout)
                                                       : error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    // The throwing overload is what Beast's SyncWriteStream requirements ask for beside the
    // error_code one.
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
      error_code ec;
      std::size_t n = write_some(buffers, ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }
  };

  void SetTimeout(int option, std::chrono::milliseconds timeout, std::chrono::milliseconds& current) {
    // Also clamps negative values. Example: 1500 ms gives a timeval of 1 s and 500000 us.
    timeout = std::max(timeout, std::chrono::milliseconds(1));  // 0 would mean "wait for ever"
    // The last value set is cached in current, so repeated calls with the same time-out cost no
    // system call.
    if (timeout == current) return;
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, option, &tv, sizeof tv);
    current = timeout;
  }

  // Waits at most timeout for bytes and appends them to buffer_.
  error_code Receive(std::chrono::milliseconds timeout) {
    SetTimeout(SO_RCVTIMEO, timeout, receive_timeout_);
    // Reserves up to 64 KiB of writable space. One recv fills what it can and commits only the
    // bytes received.
    auto space = buffer_.prepare(64 * 1024);
    for (;;) {
      ssize_t got = ::recv(fd_, space.data(), space.size(), 0);
      if (got > 0) {
        buffer_.commit(static_cast<std::size_t>(got));
        return {};
      }
      // recv returns 0 only on the peer's orderly shutdown.
      if (got == 0) return net::error::eof;
      if (errno == EINTR) continue;
      // EAGAIN here means SO_RCVTIMEO elapsed with no bytes.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return beast::error::timeout;
      return error_code(errno, boost::system::system_category());
    }
  }

  error_code SendText(std::string_view text) {
    SetTimeout(SO_SNDTIMEO, owner_.limits_.write_timeout, send_timeout_);
    WriteStream stream{fd_};
    error_code ec;
    net::write(stream, net::buffer(text.data(), text.size()), ec);
    return ec;
  }

  void SetBusy(bool busy) {
    std::lock_guard lock(mutex_);
    busy_ = busy;
  }

  void CloseSocket() {
    std::lock_guard lock(mutex_);
    // Held under mutex_ so RequestClose never calls shutdown on a descriptor number already closed
    // and possibly reused.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Any exception from Serve, including a throwing write or allocation, ends only this connection.
  // The socket is still closed before finished_ is set.
  void Run() {
    try {
      Serve();
    } catch (...) {
      // A connection's failure ends that connection only.
    }
    CloseSocket();
    finished_ = true;
  }

  void Serve();
  void Respond(Parser& parser);
  error_code Write(http::response<http::string_body>& response, bool head_only);
  void SendError(unsigned status, std::string_view text, unsigned version);
  void LingerClose();

  HttpListener::Impl& owner_;
  // Shared with RequestClose on other threads; every other member is used only on the connection
  // thread.
  std::mutex mutex_;  // guards fd_ against closing while another thread shuts it down, and busy_
  int fd_ = -1;
  bool busy_ = false;  // a request is being answered
  // Touched only on the connection's thread.
  beast::flat_buffer buffer_;
  std::chrono::milliseconds receive_timeout_{0};
  std::chrono::milliseconds send_timeout_{0};
  // Set by Respond for each reply; Serve loops only while it is true.
  bool keep_open_ = false;
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

// Reads requests and answers them until the client or the listener ends the connection.
void Connection::Serve() {
  // One parser per request. Bytes left in buffer_ after a request, such as a pipelined next
  // request, are fed to the next parser first.
  const HttpLimits& limits = owner_.limits_;
  while (!owner_.stopping_) {
    Parser parser;
    // Beast takes the header limit as 32 bits, so larger settings are clamped.
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_header_bytes, UINT32_MAX)));
    parser.body_limit(limits.max_body_bytes);
    // Eager parsing lets one put consume the header and as much body as is buffered, instead of
    // stopping after the header.
    parser.eager(true);
    bool continue_sent = false;
    std::optional<Clock::time_point> deadline;
    error_code ec;

    for (;;) {
      if (buffer_.size() > 0) {
        std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        // need_more just means the parser used all buffered bytes and wants more.
        if (ec == http::error::need_more) ec.clear();
        if (ec || parser.is_done()) break;
      }
      // The request counts as started once any of its bytes has arrived. From then on,
      // request_timeout gives a fixed deadline that trickling data cannot extend.
      const bool started = parser.got_some() || buffer_.size() > 0;
      if (started && !deadline) deadline = Clock::now() + limits.request_timeout;
      // 100 Continue goes at most once per request, once the header is done and only for HTTP/1.1
      // or later with a matching Expect field.
      if (parser.is_header_done() && !continue_sent) {
        continue_sent = true;
        auto expect = parser.get()[http::field::expect];
        if (EqualIgnoreAsciiCase(TrimBlanks(std::string_view(expect.data(), expect.size())), "100-continue") &&
            parser.get().version() >= 11) {
          ec = SendText(kContinue);
          if (ec) break;
        }
      }
      // Between requests the wait is idle_timeout. Inside one it is the smaller of read_timeout
      // and the time left to the deadline: with 30 s and 10 s remaining, recv waits 10 s.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(limits.idle_timeout);
      if (started) {
        auto now = Clock::now();
        if (now >= *deadline) {
          ec = beast::error::timeout;
          break;
        }
        wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(limits.read_timeout),
                        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now));
      }
      ec = Receive(wait);
      if (ec) {
        // A close before any byte is a normal end of stream; a close mid-request is a partial
        // message.
        if (ec == net::error::eof) ec = started ? http::error::partial_message : http::error::end_of_stream;
        break;
      }
    }

    // Beast parse errors, limits and mid-request time-outs get a reply. An idle time-out, a clean
    // or partial close and socket errors end the connection silently. The version falls back to
    // 1.1 when no header was parsed.
    if (ec) {
      const bool started = parser.got_some() || buffer_.size() > 0;
      unsigned version = parser.is_header_done() ? parser.get().version() : 11;
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        SendError(431, "Request header too large", version);
      else if (ec == http::error::body_limit)
        SendError(413, "Request body too large", version);
      else if (ec == beast::error::timeout && started)
        SendError(408, "Request timeout", version);
      else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message)
        SendError(400, "Bad request", version);
      return;
    }
    // Only a fully parsed request reaches the handler.
    Respond(parser);
    if (!keep_open_) return;
  }
}

void Connection::Respond(Parser& parser) {
  const HttpLimits& limits = owner_.limits_;
  auto& message = parser.get();
  const unsigned version = message.version();
  const bool head_only = message.method() == http::verb::head;

  // The request is copied out of Beast's message so that the handler sees only plain strings.
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.path = PathOf(request.target);
  request.local_port = owner_.port_;
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.body = std::move(message.body());

  // Cleared first, so every early return below closes the connection.
  keep_open_ = false;
  // Busy from here to the end of the write, so RequestClose cannot cut off a request being
  // answered.
  SetBusy(true);
  HttpResponse reply;
  std::string_view coding = TrimBlanks(request.Header("Content-Encoding"));
  // Both gzip and deflate labels go through GzipDecompress, whose automatic header detection
  // accepts gzip or zlib wrappers. Any other coding except identity is refused with 415.
  if (!coding.empty() && !EqualIgnoreAsciiCase(coding, "identity")) {
    if (EqualIgnoreAsciiCase(coding, "gzip") || EqualIgnoreAsciiCase(coding, "x-gzip") ||
        EqualIgnoreAsciiCase(coding, "deflate")) {
      bool too_large = false;
      // The decoded body has the same max_body_bytes cap as the body as sent, so a small
      // compressed body cannot grow without bound.
      auto plain = GzipDecompress(request.body, limits.max_body_bytes, &too_large);
      if (!plain) {
        SendError(too_large ? 413 : 400, too_large ? "Request body too large" : "Damaged compressed body", version);
        return;
      }
      request.body = std::move(*plain);
    } else {
      SendError(415, "Unsupported Content-Encoding", version);
      return;
    }
  }

  try {
    reply = owner_.handler_(request);
  } catch (const std::exception& e) {
    // The exception text goes to the client in the 500 body.
    reply = PlainResponse(500, std::string("Internal server error: ") + e.what());
  } catch (...) {
    reply = PlainResponse(500, "Internal server error");
  }

  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  response.set(http::field::server, "dct_lomarmobile");
  if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
  // Beast's set replaces a field of the same name, so handler headers can override the Server and
  // Content-Type fields set above.
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  // Compressed only when the body is at least gzip_min_bytes (4096 by default) and Accept-Encoding
  // admits gzip. HEAD replies are compressed too, so their headers match those of the GET reply.
  if (reply.body.size() >= limits.gzip_min_bytes && AcceptsGzip(request.Header("Accept-Encoding"))) {
    std::string packed = GzipCompress(reply.body);
    reply.body = std::string();  // give the plain text back before the packed one is sent
    response.body() = std::move(packed);
    response.set(http::field::content_encoding, "gzip");
    response.set(http::field::vary, "Accept-Encoding");
  } else {
    response.body() = std::move(reply.body);
  }
  // The connection stays open only when the client asked for keep-alive and the listener is not
  // stopping.
  keep_open_ = message.keep_alive() && !owner_.stopping_;
  response.keep_alive(keep_open_);
  // Sets Content-Length from the final, possibly compressed, body.
  response.prepare_payload();
  // Frees the request and its body before a possibly long write.
  request = HttpRequest();
  error_code ec = Write(response, head_only);
  SetBusy(false);
  if (ec) keep_open_ = false;
  // After a successful last reply, the send side is half-closed so the client sees the end. Run
  // closes the descriptor once Serve returns.
  if (!keep_open_ && !ec) ::shutdown(fd_, SHUT_WR);
}

// For HEAD only the header is sent, while Content-Length still gives the full body size.
error_code Connection::Write(http::response<http::string_body>& response, bool head_only) {
  SetTimeout(SO_SNDTIMEO, owner_.limits_.write_timeout, send_timeout_);
  http::response_serializer<http::string_body> serializer{response};
  WriteStream stream{fd_};
  error_code ec;
  if (head_only) http::write_header(stream, serializer, ec);
  else http::write(stream, serializer, ec);
  return ec;
}

void Connection::SendError(unsigned status, std::string_view text, unsigned version) {
  HttpResponse reply = PlainResponse(status, text);
  http::response<http::string_body> response{static_cast<http::status>(status), version};
  response.set(http::field::server, "dct_lomarmobile");
  response.set(http::field::content_type, reply.content_type);
  response.body() = std::move(reply.body);
  response.keep_alive(false);
  response.prepare_payload();
  // Busy during the write, so a concurrent RequestClose lets the error reply finish.
  SetBusy(true);
  error_code ec = Write(response, false);
  SetBusy(false);
  keep_open_ = false;
  // Lingers only after a complete write; a failed write just closes.
  if (!ec) LingerClose();
}

// Half-closes and reads what the client still sends for a moment, so that it sees the answer and not a reset.
void Connection::LingerClose() {
  // The half-close tells the client the reply is complete while its remaining bytes can still be
  // read, so its stack sees no reset.
  if (::shutdown(fd_, SHUT_WR) != 0) return;
  const auto until = Clock::now() + kLingerTime;
  std::size_t drained = 0;
  while (drained < kLingerDrainBytes && !owner_.stopping_ && Clock::now() < until) {
    const std::size_t before = buffer_.size();
    // Each wait is the time left to the one-second limit. Any error, timeout or end of stream ends
    // the drain.
    if (Receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()))) break;
    drained += buffer_.size() - before;
    // Drained bytes are discarded; only their count matters.
    buffer_.clear();
  }
}

// ---- the acceptor ----------------------------------------------------------------------------------------

uint16_t HttpListener::Impl::Bind(uint16_t port) {
  error_code ec;
  // Each attempt closes any earlier socket before reopening, so a failed IPv6 try leaves nothing
  // behind for the IPv4 one.
  auto open_and_bind = [&](const tcp& protocol, const net::ip::address& any) {
    ec.clear();
    error_code ignored;
    acceptor_.close(ignored);
    acceptor_.open(protocol, ec);
    // One dual-stack IPv6 socket takes IPv4 clients too.
    if (!ec && protocol == tcp::v6()) acceptor_.set_option(net::ip::v6_only(false), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(tcp::endpoint(any, port), ec);
  };
  open_and_bind(tcp::v6(), net::ip::address_v6::any());
  const int no_ipv6[] = {EAFNOSUPPORT, EADDRNOTAVAIL, EPROTONOSUPPORT, EOPNOTSUPP, EINVAL, ENOPROTOOPT};
  // Falls back to IPv4 only when the error says IPv6 is unavailable. Other errors, such as the
  // port being taken, are reported as they are.
  if (ec.category() == boost::system::system_category() &&
      std::find(std::begin(no_ipv6), std::end(no_ipv6), ec.value()) != std::end(no_ipv6)) {
    open_and_bind(tcp::v4(), net::ip::address_v4::any());
  }
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    // A port already taken gets its own message, so the operator can tell it apart from other
    // failures.
    if (ec == net::error::address_in_use)
      throw Error("TCP-порт " + std::to_string(port) +
                  " уже занят другой программой; служба терминалов не запущена");
    throw Error("Не удалось открыть TCP-порт " + std::to_string(port) + " для службы терминалов: " + ec.message());
  }
  // Read back from the socket, so port 0 reports the ephemeral port the system chose.
  port_ = acceptor_.local_endpoint().port();
  return port_;
}

void HttpListener::Impl::Run() {
  // The first accept is queued before the thread starts, so run() has work and does not return at
  // once.
  Accept();
  thread_ = std::thread([this] {
    // run() returns normally only when stopped or out of work; an exception escaping a handler
    // just restarts it.
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (...) {
        // A failure in one connection's hand-over must not stop the listener.
      }
    }
  });
}

void HttpListener::Impl::Accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void HttpListener::Impl::OnAccept(error_code ec, tcp::socket socket) {
  // After Shutdown or a cancelled accept, no further accept is queued and the loop ends.
  if (stopping_ || !acceptor_.is_open() || ec == net::error::operation_aborted) return;
  if (ec) {  // out of descriptors or a connection aborted while queued: pause briefly, go on
    // Other accept errors retry after kAcceptBackoff rather than at once.
    backoff_.expires_after(kAcceptBackoff);
    backoff_.async_wait([this](error_code wait_ec) {
      if (!wait_ec && !stopping_) Accept();
    });
    return;
  }
  // Joins finished connections first, so the count below covers only live ones.
  Reap();
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (ConnectionCount() >= limits_.max_connections) {
    Reject(std::move(socket));
  } else {
    try {
      // The Connection takes the descriptor before its thread starts. It is added to the list only
      // after the thread is running, so Shutdown never joins a thread that was not started.
      auto connection = std::make_unique<Connection>(*this);
      connection->Adopt(socket);
      connection->StartThread();
      std::lock_guard lock(mutex_);
      connections_.push_back(std::move(connection));
    } catch (...) {
      // No thread to be had: the socket closed with whichever object owned it.
    }
  }
  // Re-armed after every handled socket, whether it was served or rejected.
  Accept();
}

// A connection beyond the cap: answered 503 on the acceptor's thread, then closed once the client has had a
// moment to read the answer.
class Rejected : public std::enable_shared_from_this<Rejected> {
 public:
  // The counter counts live Rejected objects. All of its changes happen on the acceptor thread,
  // because every handler that owns one runs there.
  Rejected(tcp::socket socket, std::size_t& counter)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), counter_(counter) {
    ++counter_;
  }
  ~Rejected() { --counter_; }

  void Start() {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nServer: dct_lomarmobile\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 21\r\nRetry-After: 1\r\nConnection: close\r\n\r\nToo many connections\n";
    // The timer bounds the whole rejection. Whichever of write failure, read end or timer comes
    // first closes the socket.
    timer_.expires_after(kLingerTime);
    // Each handler holds a shared_ptr, so the object lives until its last pending handler has run.
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->Close();
    });
    net::async_write(socket_, net::buffer(kBusy), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->Close();
      error_code ignored;
      // After the 503 is out, the send side is half-closed and incoming bytes are read away, so
      // the client sees the answer and not a reset.
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->Drain();
    });
  }

 private:
  void Drain() {
    socket_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }
  void Close() {
    error_code ignored;
    socket_.close(ignored);
    // Cancelling the timer makes its handler run with an error and drop its reference.
    timer_.cancel();
  }

  tcp::socket socket_;
  net::steady_timer timer_;
  std::size_t& counter_;  // acceptor thread only
  std::array<char, 4096> scratch_{};
};

void HttpListener::Impl::Reject(tcp::socket socket) {
  // Rejections in progress are capped at max_connections too. Beyond that, the socket is
  // destroyed, and so closed, when this returns.
  if (rejecting_ >= limits_.max_connections) return;  // a flood: the socket just closes
  std::make_shared<Rejected>(std::move(socket), rejecting_)->Start();
}

void HttpListener::Impl::Reap() {
  // Finished connections are moved out under the lock and joined outside it, so ConnectionCount
  // never waits on a join. They are destroyed when done leaves scope.
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->Finished()) {
        auto next = std::next(it);
        done.splice(done.end(), connections_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) c->Join();
}

// Counts only connections whose threads have not finished, so ones not yet reaped do not count
// against the cap.
std::size_t HttpListener::Impl::ConnectionCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return !c->Finished(); }));
}

void HttpListener::Impl::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // Set before anything else, so accept handlers and connection threads see it as they stop.
  stopping_ = true;
  // Joining the acceptor thread before taking the list means no OnAccept can add a connection
  // afterwards.
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
  error_code ignored;
  acceptor_.close(ignored);
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  // Every connection is asked to close before any is joined, so idle ones all end at once. Busy
  // ones finish their reply first.
  for (auto& c : connections) c->RequestClose();
  for (auto& c : connections) c->Join();
}

// ---- HttpListener --------------------------------------------------------------------------------------

HttpListener::HttpListener(uint16_t port, HttpHandler handler, HttpLimits limits)
    : port_(port), handler_(std::move(handler)), limits_(limits), bound_port_(port) {}

HttpListener::~HttpListener() { Stop(); }

void HttpListener::Start() {
  std::lock_guard lock(lifecycle_mutex_);
  // Starting an already active listener does nothing.
  if (impl_) return;
  // impl_ is set only after Bind and Run succeed. If Bind throws, the local Impl is destroyed and
  // the listener stays inactive.
  auto impl = std::make_unique<Impl>(handler_, limits_);
  bound_port_ = impl->Bind(port_);
  impl->Run();
  impl_ = std::move(impl);
  active_ = true;
}

void HttpListener::Stop() {
  std::lock_guard lock(lifecycle_mutex_);
  if (!impl_) return;
  // Waits for every connection thread, so Stop blocks until requests in progress are answered.
  impl_->Shutdown();
  impl_.reset();
  active_ = false;
  // Port() falls back to the configured port once inactive.
  bound_port_ = port_;
}

// Holds the lifecycle lock so impl_ cannot be reset during the count.
std::size_t HttpListener::ConnectionCount() const {
  std::lock_guard lock(lifecycle_mutex_);
  return impl_ ? impl_->ConnectionCount() : 0;
}

}  // namespace dct

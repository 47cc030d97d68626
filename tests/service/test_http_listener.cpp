/*
 * Tests an HTTP listener by starting it on port 0 (the OS picks the port) with a handler that
 * echoes the request. Each test then drives the listener through one of two clients: HttpClient
 * for ordinary request/reply exchanges, or RawClient when it must send exact, partial or malformed
 * bytes and watch when the server closes. The fixture starts a listener with tight limits before
 * each test. Tests that need other limits, or that need to control Start and Stop themselves,
 * build their own listener. The last two tests call the gzip helpers directly.
 */
#include "service/http_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <future>
#include <thread>

#include "platform/errors.h"
#include "service/soap_client.h"

namespace dct {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Joins method, path, the X-Tag header and the body with single spaces, so a missing tag or an
// empty body leaves doubled or trailing spaces. For example, GET /a with neither gives "GET /a  ".
// The path arrives without its query, so "/soap/x?y=1" echoes as "/soap/x".
HttpResponse Echo(HttpRequest& request) {
  HttpResponse r;
  r.content_type = "text/plain";
  r.body = request.method + " " + request.path + " " + std::string(request.Header("X-Tag")) + " " + request.body;
  return r;
}

// Each limit is set so that some test can cross it. Four connections is the cap the 503 test
// fills. 2048 header bytes is below the 4000-byte X-Big header. 64 KiB of body is below both the
// declared 100000 bytes and the 200 KiB that the gzip bomb inflates to. The 300 ms read timeout
// makes stalled clients get 408 quickly, while the 5 s idle and write timeouts stay out of the
// way.
HttpLimits TestLimits() {
  HttpLimits limits;
  limits.max_connections = 4;
  limits.max_header_bytes = 2048;
  limits.max_body_bytes = 64 * 1024;
  limits.idle_timeout = 5s;
  limits.read_timeout = 300ms;
  limits.write_timeout = 5s;
  return limits;
}

// A plain blocking socket with a receive deadline, for talking HTTP byte by byte.
class RawClient {
 public:
  // ioc_ is declared before socket_, so it is built first, as the socket needs it. A refused
  // connect throws boost::system::system_error, which the Stop test expects.
  explicit RawClient(uint16_t port, const char* address = "127.0.0.1") : socket_(ioc_) {
    socket_.connect(tcp::endpoint(net::ip::make_address(address), port));
    timeval tv{10, 0};  // no test waits this long unless the server hangs
    // With this receive deadline, a read that gets nothing for 10 s fails with would_block or
    // try_again instead of blocking forever, and ReadToClose reports that case as timed_out.
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // net::write keeps writing until every byte is sent, or throws.
  void Send(std::string_view bytes) { net::write(socket_, net::buffer(bytes)); }
  // Everything until the server closes (or the deadline passes: then timed_out).
  std::string ReadToClose(bool* timed_out = nullptr) {
    std::string all;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(net::buffer(buf), ec);
      // Bytes are appended before the error check, so data from a final read that also reports an
      // error is kept.
      all.append(buf, n);
      if (ec) {
        // Only the receive deadline counts as timed_out. End of stream or a reset sets it to
        // false, which is why tests preset it to true: a false result then proves the server
        // closed the connection.
        if (timed_out) *timed_out = ec == net::error::would_block || ec == net::error::try_again;
        return all;
      }
    }
  }
  // Reads until the text contains needle.
  std::string ReadUntil(std::string_view needle) {
    std::string all;
    char buf[4096];
    // The whole accumulated text is searched on each pass, so a needle split across two reads
    // still matches. The result may also hold bytes after the needle.
    while (all.find(needle) == std::string::npos) {
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(net::buffer(buf), ec);
      all.append(buf, n);
      // Any error, including end of stream, ends the loop and returns what has arrived, so the
      // caller's comparison fails instead of hanging.
      if (ec) break;
    }
    return all;
  }

 private:
  net::io_context ioc_;
  tcp::socket socket_;
};

// Builds a raw HTTP/1.1 POST whose Content-Length is body.size(). Each line in extra must end in
// \r\n, because extra goes just before the blank line. For example, Post("/a", "1") gives "POST /a
// HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n1".
std::string Post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

class HttpListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { listener_.Start(); }
  uint16_t Port() const { return listener_.Port(); }
  // Polls up to 500 times, 10 ms apart (about 5 s), because the listener's count can lag behind a
  // client's connect or close. Only an exact match counts.
  bool WaitForConnections(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (listener_.ConnectionCount() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Built before SetUp runs. Port 0 binds a free port, which Port() then reports.
  HttpListener listener_{0, Echo, TestLimits()};
};

TEST_F(HttpListenerTest, AnswersRequestsOnOneKeptAliveConnection) {
  ASSERT_NE(Port(), 0);
  HttpClient client("127.0.0.1", Port());
  for (int i = 0; i < 3; ++i) {
    auto reply = client.Send("POST", "/soap/x?y=1", "body" + std::to_string(i), {{"X-Tag", "t"}});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "POST /soap/x t body" + std::to_string(i));
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain");
  }
  // Three replies with one open connection at the end show that the listener kept a single
  // connection alive for all of them.
  EXPECT_EQ(listener_.ConnectionCount(), 1u);
}

TEST_F(HttpListenerTest, ServesIpv6LoopbackToo) {
  boost::system::error_code ec;
  net::io_context ioc;
  tcp::socket probe(ioc);
  // The probe connects without throwing, so a host without IPv6 loopback skips the test instead of
  // failing it.
  probe.connect(tcp::endpoint(net::ip::make_address("::1"), Port()), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  HttpClient client("::1", Port());
  EXPECT_EQ(client.Send("GET", "/a").body, "GET /a  ");
}

TEST_F(HttpListenerTest, GzipBothWays) {
  std::string big(20000, 'a');
  // Every seventh character is varied, so the body is not one repeated byte but still compresses
  // far below a third of its size.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  HttpClient client("127.0.0.1", Port());

  // The listener must answer with gzip even though deflate is listed first. The body check shows
  // the packed reply decodes to the full echo.
  auto packed = client.Send("POST", "/p", big, {{"Accept-Encoding", "deflate, gzip;q=0.8"}}, true);
  EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
  EXPECT_LT(packed.wire_bytes, packed.body.size() / 3);
  EXPECT_EQ(packed.body, "POST /p  " + big);

  // gzip;q=0 forbids gzip, so the reply must come back uncompressed.
  auto refused = client.Send("POST", "/p", big, {{"Accept-Encoding", "gzip;q=0, identity"}});
  EXPECT_EQ(refused.Header("Content-Encoding"), "");
  EXPECT_EQ(refused.body, "POST /p  " + big);

  // A 13-byte echo is sent unencoded even though the client accepts gzip.
  auto small = client.Send("POST", "/p", "tiny", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(small.Header("Content-Encoding"), "");
  EXPECT_EQ(small.body, "POST /p  tiny");
}

TEST_F(HttpListenerTest, RejectsBadRequestBodies) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  // The compressed request is small on the wire, so the 413 has to come from the size after
  // decoding, not from Content-Length.
  std::string bomb = GzipCompress(std::string(200 * 1024, 'z'));  // inflates beyond the 64 KiB limit
  // The oversized case declares 100000 bytes but sends only 1000, so a 413 rather than a 408 shows
  // the listener refuses on the declared length alone. The "not HTTP" line has no method, path and
  // version.
  const Case cases[] = {
      {"oversized", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'),
       "HTTP/1.1 413"},
      {"gzip bomb", Post("/p", bomb, "Content-Encoding: gzip\r\n"), "HTTP/1.1 413"},
      {"damaged gzip", Post("/p", "not gzip at all", "Content-Encoding: gzip\r\n"), "HTTP/1.1 400"},
      {"unknown coding", Post("/p", "x", "Content-Encoding: br\r\n"), "HTTP/1.1 415"},
      {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'h') + "\r\n\r\n", "HTTP/1.1 431"},
      {"not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    // A new connection for each case, since every one of these replies closes its connection.
    RawClient raw(Port());
    raw.Send(c.request);
    std::string reply = raw.ReadToClose();
    // The first 12 characters are "HTTP/1.1 " plus the three-digit status.
    EXPECT_EQ(reply.substr(0, 12), c.status) << c.name << ": " << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name;
  }
  // The listener still serves afterwards.
  HttpClient client("127.0.0.1", Port());
  EXPECT_EQ(client.Send("GET", "/ok").status, 200u);
}

TEST_F(HttpListenerTest, StalledClientsAreDropped) {
  RawClient half(Port());
  // Content-Length is 100, but only 9 body bytes follow. After the 300 ms read timeout the
  // listener must answer 408 and close, well before the client's 10 s deadline.
  half.Send("POST /soap HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part");
  bool timed_out = false;
  std::string reply = half.ReadToClose(&timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 408");

  RawClient header_only(Port());
  // The header block stops inside a field, with no blank line, which must also end in 408.
  header_only.Send("GET / HTTP/1.1\r\nHost:");
  reply = header_only.ReadToClose(&timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 408");
}

// With a 200 ms idle timeout, the kept-alive connection must be closed after the 200 reply without
// any 408 being written. timed_out starts true, so only a real close passes.
TEST(HttpListener, IdleConnectionsCloseSilentlyAfterTheIdleTimeout) {
  HttpLimits limits = TestLimits();
  limits.idle_timeout = 200ms;
  HttpListener listener(0, Echo, limits);
  listener.Start();
  RawClient raw(listener.Port());
  raw.Send(Post("/a", "1"));
  bool timed_out = true;
  std::string reply = raw.ReadToClose(&timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(reply.find("HTTP/1.1 408"), std::string::npos);
}

TEST_F(HttpListenerTest, AnswersExpectContinueBeforeTheBody) {
  RawClient raw(Port());
  raw.Send("POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // Only the interim reply is read here, so the body is sent only after the listener has asked for
  // it.
  std::string interim = raw.ReadUntil("\r\n\r\n");
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  raw.Send("hello");
  std::string reply = raw.ReadUntil("hello");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(reply.find("POST /p  hello"), std::string::npos);
}

TEST_F(HttpListenerTest, HeadGetsHeadersOnly) {
  RawClient raw(Port());
  raw.Send("HEAD /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string reply = raw.ReadToClose();
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
  // 9 is the length of the body GET would have, "HEAD /h  ". The reply must end right after the
  // header block, with no body bytes.
  EXPECT_NE(reply.find("Content-Length: 9\r\n"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n");
}

TEST_F(HttpListenerTest, HttpOneZeroClosesAfterTheReply) {
  RawClient raw(Port());
  // An HTTP/1.0 request without a Connection header must be answered in 1.0 and then closed, so
  // ReadToClose ends. The last 10 bytes are the echo "GET /old  ".
  raw.Send("GET /old HTTP/1.0\r\n\r\n");
  std::string reply = raw.ReadToClose();
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.0 200");
  EXPECT_EQ(reply.substr(reply.size() - 10), "GET /old  ");
}

TEST(HttpListener, HandlerFailureIsAnswered500) {
  HttpListener listener(0, [](HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); }, TestLimits());
  listener.Start();
  HttpClient client("127.0.0.1", listener.Port());
  auto reply = client.Send("GET", "/");
  EXPECT_EQ(reply.status, 500u);
  // The exception text must reach the 500 body.
  EXPECT_NE(reply.body.find("boom"), std::string::npos);
}

TEST_F(HttpListenerTest, ConnectionsBeyondTheCapAreAnswered503) {
  std::vector<std::unique_ptr<RawClient>> held;
  // Four raw connections that send nothing fill max_connections.
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawClient>(Port()));
  ASSERT_TRUE(WaitForConnections(4));
  RawClient extra(Port());
  bool timed_out = true;
  // The fifth connection sends nothing and must still get a 503 and be closed.
  std::string reply = extra.ReadToClose(&timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 503");

  // Destroying the last RawClient closes its socket, and the count must drop to 3 before a new
  // client is served.
  held.pop_back();  // a freed place is served again
  ASSERT_TRUE(WaitForConnections(3));
  HttpClient client("127.0.0.1", Port());
  EXPECT_EQ(client.Send("GET", "/again").status, 200u);
}

TEST(HttpListener, PortHeldByAnotherProgramFailsWithItsNumber) {
  // Runs once with a plain holder socket and once with one that sets SO_REUSEPORT. The listener's
  // Start must throw in both cases, with the port number in the message, and must leave the
  // listener inactive.
  for (bool holder_reuses_port : {false, true}) {
    net::io_context ioc;
    tcp::acceptor holder(ioc);
    holder.open(tcp::v4());
    if (holder_reuses_port) {
      int one = 1;
      setsockopt(holder.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    holder.set_option(net::socket_base::reuse_address(true));
    holder.bind(tcp::endpoint(net::ip::address_v4::any(), 0));
    holder.listen();
    uint16_t port = holder.local_endpoint().port();

    // Two-argument form: this listener uses its default limits.
    HttpListener listener(port, Echo);
    try {
      listener.Start();
      ADD_FAILURE() << "bound beside another program, SO_REUSEPORT on the holder: " << holder_reuses_port;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(std::to_string(port)), std::string::npos) << e.what();
    }
    EXPECT_FALSE(listener.Active());
  }
}

TEST(HttpListener, SecondListenerOnTheSamePortFails) {
  HttpListener first(0, Echo);
  first.Start();
  HttpListener second(first.Port(), Echo);
  // The failed second Start must not disturb the first listener, which still answers.
  EXPECT_THROW(second.Start(), Error);
  HttpClient client("127.0.0.1", first.Port());
  EXPECT_EQ(client.Send("GET", "/").status, 200u);
}

TEST(HttpListener, StopClosesIdleConnectionsAtOnceAndRestarts) {
  HttpLimits limits = TestLimits();
  // A 60 s idle timeout means only Stop itself can close the idle connections within the 5 s bound
  // checked below.
  limits.idle_timeout = 60s;
  HttpListener listener(0, Echo, limits);
  listener.Start();
  uint16_t port = listener.Port();
  HttpClient client("127.0.0.1", port);
  ASSERT_EQ(client.Send("GET", "/").status, 200u);
  // Connected but never sends a request, unlike the kept-alive HttpClient connection above.
  RawClient silent(port);

  auto start = std::chrono::steady_clock::now();
  listener.Stop();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s);  // an idle connection would otherwise hold it for the 60 s idle timeout
  EXPECT_FALSE(listener.Active());
  bool timed_out = true;
  // The silent connection must see an immediate end of stream with no bytes, not a deadline. After
  // that, new connects must be refused.
  EXPECT_EQ(silent.ReadToClose(&timed_out), "");
  EXPECT_FALSE(timed_out);
  EXPECT_THROW(RawClient refused(port), boost::system::system_error);

  HttpListener again(port, Echo, limits);  // the port is free for a restart at once
  again.Start();
  HttpClient fresh("127.0.0.1", port);
  EXPECT_EQ(fresh.Send("GET", "/b").body, "GET /b  ");
}

TEST(HttpListener, StopWaitsForRequestsInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  HttpListener listener(
      0,
      [&](HttpRequest& request) {
        // Tells the test thread that the handler is running, so Stop is called only while a
        // request is in progress.
        entered.set_value();
        // A shared_future, so the handler blocks here until the test releases it.
        released.wait();
        return Echo(request);
      },
      TestLimits());
  listener.Start();
  auto reply = std::async(std::launch::async, [port = listener.Port()] {
    HttpClient client("127.0.0.1", port);
    return client.Send("POST", "/slow", "work");
  });
  entered.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { listener.Stop(); });
  // Stop must still be blocked 200 ms later, while the handler waits.
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  stopping.get();
  auto r = reply.get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "POST /slow  work");
  // A reply finished during Stop must carry Connection: close.
  EXPECT_EQ(r.Header("Connection"), "close");
}

TEST(Gzip, RoundTripAndLimits) {
  std::string text(100000, 'q');
  auto packed = GzipCompress(text);
  // A limit equal to the decoded size succeeds, so the limit is inclusive.
  EXPECT_EQ(GzipDecompress(packed, text.size()).value(), text);
  bool too_large = false;
  // One byte under the limit fails with too_large set.
  EXPECT_FALSE(GzipDecompress(packed, text.size() - 1, &too_large));
  EXPECT_TRUE(too_large);
  // SIZE_MAX takes the limit out, so this failure comes only from the truncated input and leaves
  // too_large false. This lets callers tell an oversized body (413) from a damaged one (400).
  EXPECT_FALSE(GzipDecompress(packed.substr(0, packed.size() / 2), SIZE_MAX, &too_large));
  EXPECT_FALSE(too_large);
  EXPECT_EQ(GzipDecompress(GzipCompress(""), 10).value(), "");
}

TEST(Gzip, AcceptEncodingValues) {
  struct Case {
    const char* value;
    bool gzip;
  };
  // Tokens match regardless of case, and x-gzip counts as gzip. * accepts gzip unless its q is 0.
  // An explicit gzip;q=0 wins over a later *.
  const Case cases[] = {{"gzip", true},         {"GZIP, deflate", true}, {"deflate", false}, {"", false},
                        {"gzip;q=0", false},    {"*", true},             {"*;q=0", false},   {"x-gzip", true},
                        {"gzip;q=0, *", false}, {"identity, *;q=0.5", true}};
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.value), c.gzip) << c.value;
}

}  // namespace
}  // namespace dct

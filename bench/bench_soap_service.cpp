// The terminal service against a bare Beast server measured in the same run.
//
// 1. "Echo" of a small parameter text over 1, 8 and 64 keep-alive connections: requests per second of the
//    service as a ratio of the bare server's (which answers every POST with a fixed 300-byte body).
// 2. "DownloadItems" of a 100,000-item catalogue, plain and gzip: time to the last byte against the sum of its
//    raw parts (raw SQLite reading the same rows with one prepared statement, a plain loop appending the same
//    reply bytes to a string, the bare server sending a reply of that size), and the growth of the service's
//    peak memory against the reply size.
//
// The service runs in a child process (this program started again with --serve), so that its peak memory can
// be read from /proc without the client's share.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "buffer/sqlite_database.h"
#include "service/dadidi_vuv.h"
#include "service/device.h"
#include "service/http_listener.h"
#include "service/soap_client.h"

extern char** environ;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using dct::HttpClient;
using dct::HttpFields;

constexpr int kCatalogueItems = 100'000;
constexpr const char* kPath = "/soap/IDadidiVUV";

// ---- the bare server ---------------------------------------------------------------------------------------

// Thread per connection, keep-alive, every request answered with the same body.
class BareServer {
 public:
  BareServer() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.set_option(net::socket_base::reuse_address(true));
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~BareServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket wake(ioc_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : connections_) t.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // Set only while no request is in flight.
  void SetBody(std::string body, bool gzip) {
    body_ = std::move(body);
    gzip_ = gzip;
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) break;
      socket.set_option(tcp::no_delay(true), ec);
      connections_.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }
  void Serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      http::response<http::span_body<const char>> res{http::status::ok, parser.get().version()};
      res.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
      if (gzip_) res.set(http::field::content_encoding, "gzip");
      res.body() = beast::span<const char>(body_.data(), body_.size());
      res.keep_alive(parser.get().keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> connections_;  // accept thread only; joined at the end
  std::atomic<bool> stopping_{false};
  std::string body_ = std::string(300, 'x');
  bool gzip_ = false;
};

// ---- the service in a child process ---------------------------------------------------------------------

int ServeChild(const char* folder) {
  setenv("DCT_COMMON_APPDATA", folder, 1);
  dct::TDevice device;
  if (device.Enable() != 0) return 1;
  dct::HttpListener listener(0, [](dct::HttpRequest& r) { return dct::TerminalServiceDispatcher().Handle(r); });
  listener.Start();
  std::cout << listener.Port() << " " << device.DatabaseFile() << std::endl;
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  listener.Stop();
  return 0;
}

// This program started again in a child mode; its first output line is "port [database file]". Ends when its
// standard input closes.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args) {
    int to_child[2], from_child[2];
    // Close-on-exec, so that later children do not keep this one's standard input open.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    args.insert(args.begin(), self);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    FILE* out = fdopen(from_child[0], "r");
    char line[4096] = {};
    if (!fgets(line, sizeof line, out)) throw std::runtime_error("the child process did not start");
    fclose(out);
    std::istringstream words(line);
    words >> port_;
    std::getline(words >> std::ws, database_);
  }
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)), stdin_(std::exchange(other.stdin_, -1)), port_(other.port_),
        database_(std::move(other.database_)) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() {
    if (pid_ == 0) return;
    close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  uint16_t Port() const { return port_; }
  const std::string& Database() const { return database_; }
  // Resets the peak resident size and returns the current one (bytes).
  long ResetPeak() const {
    std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
    return Status("VmRSS");
  }
  long Peak() const { return Status("VmHWM"); }

 private:
  long Status(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string name;
    long kb = 0;
    while (in >> name) {
      if (name == key + ":") {
        in >> kb;
        return kb * 1024;
      }
      std::string rest;
      std::getline(in, rest);
    }
    return 0;
  }

  pid_t pid_ = 0;
  int stdin_ = -1;
  uint16_t port_ = 0;
  std::string database_;
};

ChildProcess StartService(const std::string& folder) { return ChildProcess({"--serve", folder}); }

// The bare server in a process of its own, like the service, answering with the bytes of body_file ("-": 300
// bytes), gzip-labelled when gzip is "1".
int BareChild(const char* body_file, const char* gzip) {
  BareServer server;
  if (std::string(body_file) != "-") {
    std::ifstream in(body_file, std::ios::binary);
    server.SetBody(std::string(std::istreambuf_iterator<char>(in), {}), std::string(gzip) == "1");
  }
  std::cout << server.Port() << std::endl;
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

ChildProcess StartBare(const std::string& body_file, bool gzip) {
  return ChildProcess({"--bare", body_file, gzip ? "1" : "0"});
}

// ---- shared state --------------------------------------------------------------------------------------

struct World {
  std::string folder;
  std::unique_ptr<ChildProcess> service;
  std::unique_ptr<ChildProcess> bare;  // the 300-byte one
  std::string echo_request;
  std::string download_request;
  std::string reply_plain;  // the DownloadItems reply as the service sends it
  std::string reply_gzip;
  std::map<std::string, double> figures;  // name -> requests/s or seconds or bytes
};
std::unique_ptr<World> world;

std::string Envelope(std::string_view command, std::string_view input) {
  const dct::SoapField fields[] = {{"DeviceID", "0"}, {"CommandName", command}, {"InputParameters", input}};
  return dct::WriteSoapCall("urn:uSvcIntf-IDadidiVUV", "ExecuteCommand", fields);
}

HttpFields SoapHeaders(bool gzip) {
  HttpFields h = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                  {"SOAPAction", "urn:uSvcIntf-IDadidiVUV#ExecuteCommand"}};
  if (gzip) h.emplace_back("Accept-Encoding", "gzip");
  return h;
}

dct::Variant Catalogue() {
  dct::Variant table = dct::Variant::Array2(kCatalogueItems, 11);
  for (int r = 0; r < kCatalogueItems; ++r) {
    table.Put(r, 0, dct::Variant(std::to_string(4600000000000LL + r)));
    table.Put(r, 1, dct::Variant("Товар " + std::to_string(r)));
    table.Put(r, 2, dct::Variant("шт"));
    table.Put(r, 3, dct::Variant(""));
    table.Put(r, 4, dct::Variant(""));
    table.Put(r, 5, dct::Variant(""));
    table.Put(r, 6, dct::Variant(10.0 + r % 1000 * 0.25));
    table.Put(r, 7, dct::Variant(static_cast<double>(r % 50)));
    table.Put(r, 8, dct::Variant(false));
    table.Put(r, 9, dct::Variant(r % 7 == 0));
    table.Put(r, 10, dct::Variant(false));
  }
  return table;
}

void Setup() {
  world = std::make_unique<World>();
  char pattern[] = "/tmp/dct-bench-XXXXXX";
  world->folder = mkdtemp(pattern);
  world->service = std::make_unique<ChildProcess>(StartService(world->folder));
  world->bare = std::make_unique<ChildProcess>(StartBare("-", false));

  dct::TXMLEncoder codec;
  world->echo_request = Envelope("Echo", codec.Encode(dct::Variant::ArrayOf({dct::Variant("4600000000017")})));
  world->download_request = Envelope("DownloadItems", "");

}

// Saves the catalogue through the service and keeps its reply, once, before the first benchmark that needs it.
void EnsureCatalogue() {
  if (!world->reply_plain.empty()) return;
  dct::TXMLEncoder codec;
  HttpClient client("127.0.0.1", world->service->Port(), std::chrono::seconds(600));
  std::string save =
      Envelope("SaveItemsToBuff", codec.Encode(dct::Variant::ArrayOf({dct::Variant(0), Catalogue()})));
  auto saved = client.Send("POST", kPath, save, SoapHeaders(false), true);
  if (saved.status != 200 || saved.body.find("<ResultCode xsi:type=\"xsd:int\">0<") == std::string::npos)
    throw std::runtime_error("SaveItemsToBuff failed: " + saved.body.substr(0, 400));
  world->reply_plain = client.Send("POST", kPath, world->download_request, SoapHeaders(false)).body;
  client.SetInflate(false);
  world->reply_gzip = client.Send("POST", kPath, world->download_request, SoapHeaders(true)).body;
}

// ---- 1. Echo -------------------------------------------------------------------------------------------

// One round: every connection sends its share of the requests on a thread of its own; requests per second.
double EchoRound(std::vector<std::unique_ptr<HttpClient>>& clients, int per_connection, std::atomic<int>& failures) {
  const HttpFields headers = SoapHeaders(false);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&, c = client.get()] {
      for (int i = 0; i < per_connection; ++i)
        if (c->Send("POST", kPath, world->echo_request, headers).status != 200) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(per_connection) * static_cast<double>(clients.size()) / seconds;
}

// Rounds against the bare server and the service alternate, so that both see the same load of the (shared)
// machine; the best round of each counts.
void BM_Echo(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const int per_connection = std::max(8, 2048 / connections);
  std::vector<std::unique_ptr<HttpClient>> bare, service;
  for (int c = 0; c < connections; ++c) {
    bare.push_back(std::make_unique<HttpClient>("127.0.0.1", world->bare->Port()));
    service.push_back(std::make_unique<HttpClient>("127.0.0.1", world->service->Port()));
  }
  std::atomic<int> failures{0};
  double best_bare = 0, best_service = 0;
  for (auto _ : state) {
    best_bare = std::max(best_bare, EchoRound(bare, per_connection, failures));
    best_service = std::max(best_service, EchoRound(service, per_connection, failures));
  }
  if (failures) state.SkipWithError("requests failed");
  state.counters["bare_rps"] = best_bare;
  state.counters["service_rps"] = best_service;
  state.counters["ratio"] = best_service / best_bare;
  world->figures["echo.bare/" + std::to_string(connections)] = best_bare;
  world->figures["echo.service/" + std::to_string(connections)] = best_service;
}
BENCHMARK(BM_Echo)->Arg(1)->Arg(8)->Arg(64)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- 2. DownloadItems ----------------------------------------------------------------------------------

void Record(const std::string& name, double seconds) {
  auto& best = world->figures[name];
  if (best == 0 || seconds < best) best = seconds;
}

void BM_DownloadItems(benchmark::State& state) {
  EnsureCatalogue();
  const bool gzip = state.range(0) != 0;
  HttpClient client("127.0.0.1", world->service->Port(), std::chrono::seconds(600));
  client.SetInflate(false);
  for (auto _ : state) {
    auto start = Clock::now();
    auto reply = client.Send("POST", kPath, world->download_request, SoapHeaders(gzip));
    Record(gzip ? "download.gzip" : "download.plain", std::chrono::duration<double>(Clock::now() - start).count());
    if (reply.status != 200) state.SkipWithError("DownloadItems failed");
  }
  // Peak memory: a fresh service process over the same buffer file answers once. (A process that answered
  // before keeps its freed heap and would hide the growth.)
  ChildProcess fresh = StartService(world->folder);
  HttpClient once("127.0.0.1", fresh.Port(), std::chrono::seconds(600));
  once.SetInflate(false);
  const long base = fresh.ResetPeak();
  once.Send("POST", kPath, world->download_request, SoapHeaders(gzip));
  world->figures[gzip ? "memory.gzip" : "memory.plain"] = static_cast<double>(fresh.Peak() - base);
}
BENCHMARK(BM_DownloadItems)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawSqliteRead(benchmark::State& state) {
  EnsureCatalogue();
  for (auto _ : state) {
    auto start = Clock::now();
    dct::SqliteDatabase db;
    db.Open(world->service->Database());
    auto stmt = db.Prepare("SELECT * FROM items ORDER BY rowid");
    std::size_t bytes = 0;
    int rows = 0;
    while (stmt.Step()) {
      for (int c = 0; c < 6; ++c) bytes += stmt.TextView(c).size();
      for (int c = 6; c < 11; ++c) bytes += static_cast<std::size_t>(stmt.Int64(c) & 1);
      ++rows;
    }
    benchmark::DoNotOptimize(bytes);
    Record("raw.sqlite", std::chrono::duration<double>(Clock::now() - start).count());
    if (rows != kCatalogueItems) state.SkipWithError("wrong row count");
  }
}
BENCHMARK(BM_RawSqliteRead)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawAppend(benchmark::State& state) {
  EnsureCatalogue();
  // The reply cut into pieces of the size of one value, appended one by one.
  const std::string& reply = world->reply_plain;
  const std::size_t piece = std::max<std::size_t>(1, reply.size() / (kCatalogueItems * 11));
  for (auto _ : state) {
    auto start = Clock::now();
    std::string out;
    for (std::size_t pos = 0; pos < reply.size(); pos += piece) out.append(reply, pos, piece);
    benchmark::DoNotOptimize(out.data());
    Record("raw.append", std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_RawAppend)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareLargeReply(benchmark::State& state) {
  EnsureCatalogue();
  const bool gzip = state.range(0) != 0;
  const std::string body_file = world->folder + (gzip ? "/reply.gz" : "/reply.xml");
  std::ofstream(body_file, std::ios::binary) << (gzip ? world->reply_gzip : world->reply_plain);
  ChildProcess bare = StartBare(body_file, gzip);
  HttpClient client("127.0.0.1", bare.Port(), std::chrono::seconds(600));
  client.SetInflate(false);
  for (auto _ : state) {
    auto start = Clock::now();
    auto reply = client.Send("POST", kPath, world->download_request, SoapHeaders(gzip));
    Record(gzip ? "bare.gzip" : "bare.plain", std::chrono::duration<double>(Clock::now() - start).count());
    benchmark::DoNotOptimize(reply.body.data());
  }
  client.Close();
}
BENCHMARK(BM_BareLargeReply)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void Summary() {
  auto& f = world->figures;
  std::printf("\nSummary (same run)\n");
  for (int c : {1, 8, 64}) {
    double service = f["echo.service/" + std::to_string(c)], bare = f["echo.bare/" + std::to_string(c)];
    if (bare > 0)
      std::printf("  Echo, %2d connections: service %8.0f req/s, bare %8.0f req/s, ratio %.2f\n", c, service, bare,
                  service / bare);
  }
  std::printf("  DownloadItems reply: %zu bytes plain, %zu bytes gzip (%d items)\n", world->reply_plain.size(),
              world->reply_gzip.size(), kCatalogueItems);
  for (const char* kind : {"plain", "gzip"}) {
    double ours = f[std::string("download.") + kind];
    double parts = f["raw.sqlite"] + f["raw.append"] + f[std::string("bare.") + kind];
    double memory = f[std::string("memory.") + kind];
    if (parts > 0)
      std::printf(
          "  DownloadItems %-5s: %.3f s to the last byte; raw parts %.3f s (sqlite %.3f + append %.3f + bare %.3f); "
          "ratio %.2f; peak memory growth %.1f MiB = %.2f x the plain reply\n",
          kind, ours, parts, f["raw.sqlite"], f["raw.append"], f[std::string("bare.") + kind], ours / parts,
          memory / (1024.0 * 1024.0), memory / static_cast<double>(world->reply_plain.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return ServeChild(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--bare") return BareChild(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  signal(SIGPIPE, SIG_IGN);
  int status = 0;
  try {
    Setup();
    benchmark::RunSpecifiedBenchmarks();
    Summary();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_soap_service: %s\n", e.what());
    status = 1;
  }
  if (world) {
    world->service.reset();
    world->bare.reset();
    std::error_code ignored;
    std::filesystem::remove_all(world->folder, ignored);
  }
  benchmark::Shutdown();
  return status;
}

// IDadidiVUV end to end: SOAP over loopback HTTP to a real command processor with its buffer in a temporary
// folder. Most cases use a listener on an ephemeral port; the process-wide service on port 7211 is checked at
// the end (these tests hold the fixed-port lock).
#include "service/dadidi_vuv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <future>
#include <thread>

#include "service/device.h"
#include "service/soap_client.h"
#include "support/temp_dir.h"

namespace dct {
namespace {

using namespace std::chrono_literals;

// Builds a count-by-11 table. Row r has a barcode ending in 10000 + r, a name ending in r, text
// columns 2 to 5, 12.5 + r in column 6, r in column 7, and in column 9 true for even rows; row 3
// column 6 is therefore 15.5.
Variant ItemsTable(int count) {
  Variant table = Variant::Array2(static_cast<uint32_t>(count), 11);
  for (int r = 0; r < count; ++r) {
    const Variant row[] = {Variant("46000000" + std::to_string(10000 + r)), Variant("Товар №" + std::to_string(r)),
                           Variant("шт"), Variant("доп."), Variant(""), Variant(""), Variant(12.5 + r),
                           Variant(1.0 * r), Variant(false), Variant(r % 2 == 0), Variant(false)};
    for (int c = 0; c < 11; ++c) table.Put(r, c, row[c]);
  }
  return table;
}

class DadidiVUVTest : public ::testing::Test {
 protected:
  // The device must enable with code 0 before the listener starts, and its ID is what every
  // request names.
  void SetUp() override {
    setenv("DCT_COMMON_APPDATA", dir_.Path().c_str(), 1);
    device_ = std::make_unique<TDevice>();
    ASSERT_EQ(device_->Enable(), 0) << device_->ResultDescription();
    id_ = device_->DeviceID();
    // The listener was built with port 0, so the system picks a free port; Port() reports the one
    // bound, which the client targets.
    listener_.Start();
    client_ = std::make_unique<DadidiVUVClient>(HttpUrl{"127.0.0.1", listener_.Port(), "/soap/IDadidiVUV"});
  }
  // The listener stops before the device is destroyed, so no new request reaches a processor that
  // is going away.
  void TearDown() override {
    listener_.Stop();
    device_.reset();
  }

  // Encodes input with the shared codec and sends it under the current id_, which a test may
  // change.
  DadidiVUVClient::ExecuteReply Run(std::string_view command, const Variant& input) {
    return client_->ExecuteCommand(id_, command, codec_.Encode(input));
  }

  test::TempDir dir_;
  std::unique_ptr<TDevice> device_;
  std::string id_;
  // Every request is handled by a TerminalServiceDispatcher built for that request.
  HttpListener listener_{0, [](HttpRequest& r) { return TerminalServiceDispatcher().Handle(r); }};
  std::unique_ptr<DadidiVUVClient> client_;
  TXMLEncoder codec_;
};

TEST_F(DadidiVUVTest, EchoReturnsItsInput) {
  // The text with <, & and > checks that the XML codec escapes markup characters and restores
  // them.
  auto reply = Run("echo", Variant::ArrayOf({Variant(1), Variant("a <&> b"), Variant(true)}));
  EXPECT_TRUE(reply.result);
  EXPECT_EQ(reply.code, 0);
  EXPECT_EQ(reply.description, "Нет ошибок");
  Variant out = codec_.Decode(reply.output);
  ASSERT_EQ(out.Count(), 3u);
  EXPECT_EQ(out.At(0).ToDouble(), 1.0);
  EXPECT_EQ(out.At(1).ToString(), "a <&> b");
  EXPECT_TRUE(out.At(2).ToBool());
}

TEST_F(DadidiVUVTest, ResultCodesAndTexts) {
  struct Case {
    const char* name;
    std::string device;
    const char* command;
    std::string input;
    int32_t code;
    const char* description;  // empty: not checked
  };
  const std::string sa_mode0 = TXMLEncoder().Encode(Variant::ArrayOf({Variant(0)}));
  // A device ID with an extra leading character is not found (1013). A missing or malformed
  // parameter, and a numeric element written with a comma, are input errors (1004). A name with a
  // trailing space is an unknown command (1002), while Echo in mixed case is accepted. ClearData
  // with mode 0 succeeds, and DownloadItems here fails with 6501.
  const Case cases[] = {
      {"device ID in another letter case", "X" + id_, "Echo", "", 1013, "Устройство не найдено"},
      {"Echo without parameters", id_, "Echo", "", 0, "Нет ошибок"},
      {"ClearData without parameters", id_, "ClearData", "", 1004, "Ошибка входных параметров команды"},
      {"parameters that are not XML", id_, "Echo", "<sa><elm", 1004, "Ошибка входных параметров команды"},
      {"a number that is none", id_, "Echo", "<sa><elm t=\"N\">2,5</elm></sa>", 1004, ""},
      {"unknown command", id_, "Echo ", "", 1002, ""},
      {"successful ClearData", id_, "ClearData", sa_mode0, 0, "Нет ошибок"},
      {"failing DownloadItems", id_, "DownloadItems", "", 6501, ""},
  };
  for (const auto& c : cases) {
    auto reply = client_->ExecuteCommand(c.device, c.command, c.input);
    EXPECT_EQ(reply.code, c.code) << c.name << ": " << reply.description;
    // result is true exactly when code is 0; every reply here has empty output and a non-empty
    // description.
    EXPECT_EQ(reply.result, c.code == 0) << c.name;
    EXPECT_EQ(reply.output, "") << c.name;
    EXPECT_FALSE(reply.description.empty()) << c.name;
    if (*c.description) {
      EXPECT_EQ(reply.description, c.description) << c.name;
    }
  }
}

TEST_F(DadidiVUVTest, DisabledProcessorAnswers70) {
  // This second device is never enabled, so requests naming it get 70 even though the fixture's
  // device is enabled.
  TDevice second;  // another processor keeps the listener, this one is not enabled
  auto reply = client_->ExecuteCommand(second.DeviceID(), "Echo", "");
  EXPECT_EQ(reply.code, 70);
  EXPECT_EQ(reply.description, "Устройство не включено");
  EXPECT_FALSE(reply.result);
}

TEST_F(DadidiVUVTest, FailedCommandSendsNoOutput) {
  // GetItemInfo off-line for an unknown barcode: 6501, whatever the command had prepared.
  auto reply = Run("GetItemInfo", Variant::ArrayOf({Variant(0), Variant("123")}));
  EXPECT_EQ(reply.code, 6501);
  EXPECT_FALSE(reply.result);
  EXPECT_EQ(reply.output, "");
}

TEST_F(DadidiVUVTest, CatalogueUpAndDownPlainAndGzip) {
  // 300 rows are saved first so both downloads below have data to return.
  ASSERT_EQ(Run("SaveItemsToBuff", Variant::ArrayOf({Variant(0), ItemsTable(300)})).code, 0);
  for (bool gzip : {false, true}) {
    client_->UseGzip(gzip);
    auto reply = Run("DownloadItems", Variant());
    ASSERT_EQ(reply.code, 0) << reply.description;
    Variant out = codec_.Decode(reply.output);
    Variant table = out.At(0);
    ASSERT_EQ(table.Dims(), 2u);
    EXPECT_EQ(table.Count(1), 300u);
    EXPECT_EQ(table.At(299, 1).ToString(), "Товар №299");
    EXPECT_EQ(table.At(3, 6).ToDouble(), 15.5);
  }
  // The reply really travelled compressed.
  HttpFields headers = {{"SOAPAction", "urn:uSvcIntf-IDadidiVUV#ExecuteCommand"}, {"Accept-Encoding", "gzip"}};
  // Sends the same call by hand so the raw response headers and sizes can be inspected.
  const SoapField fields[] = {{"DeviceID", id_}, {"CommandName", "DownloadItems"}, {"InputParameters", ""}};
  auto raw = client_->Http().Send("POST", "/soap/IDadidiVUV",
                                  WriteSoapCall("urn:uSvcIntf-IDadidiVUV", "ExecuteCommand", fields), headers);
  EXPECT_EQ(raw.Header("Content-Encoding"), "gzip");
  // The body must be more than four times the wire byte count, meaning gzip shrank the reply at
  // least fourfold.
  EXPECT_LT(raw.wire_bytes * 4, raw.body.size());
}

TEST_F(DadidiVUVTest, SetSingleDeviceParamsRenamesTheFirstProcessor) {
  // After renaming, the old ID is no longer found and T1 is; CheckIn returns the values given here
  // at positions 0, 1 and 3, and a 12-element list at position 2.
  auto reply = client_->SetSingleDeviceParams(true, false, true, true, "LIC-1", "T1", "2.0", "Склад");
  EXPECT_TRUE(reply.result);
  EXPECT_EQ(reply.code, 0);
  EXPECT_EQ(reply.description, "Нет ошибок");

  EXPECT_EQ(client_->ExecuteCommand(id_, "Echo", "").code, 1013);
  auto checkin = client_->ExecuteCommand("T1", "CheckIn", "");
  ASSERT_EQ(checkin.code, 0);
  Variant info = codec_.Decode(checkin.output);
  EXPECT_EQ(info.At(0).ToString(), "Склад");
  EXPECT_EQ(info.At(1).ToString(), "2.0");
  EXPECT_EQ(info.At(2).Count(), 12u);
  EXPECT_EQ(info.At(3).ToString(), "LIC-1");

  // AutoClearItems came along: the catalogue goes down once.
  id_ = "T1";
  ASSERT_EQ(Run("SaveItemsToBuff", Variant::ArrayOf({Variant(0), ItemsTable(2)})).code, 0);
  EXPECT_EQ(Run("DownloadItems", Variant()).code, 0);
  EXPECT_EQ(Run("DownloadItems", Variant()).code, 6501);
}

TEST_F(DadidiVUVTest, NoProcessorAtAllGives1013) {
  // With the fixture's device destroyed no processor exists, so both calls get 1013 whatever ID
  // they name.
  device_.reset();
  auto params = client_->SetSingleDeviceParams(false, false, false, false, "", "T9", "", "");
  EXPECT_EQ(params.code, 1013);
  EXPECT_EQ(params.description, "Устройство не найдено");
  EXPECT_FALSE(params.result);
  EXPECT_EQ(client_->ExecuteCommand("0", "Echo", "").code, 1013);
}

TEST_F(DadidiVUVTest, ConcurrentTerminalsAllGetTheirAnswers) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 20;
  std::vector<std::future<int>> done;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has its own client and codec, so only the listener and the processor are shared;
    // a tag made of thread and call number proves each reply answers its own request.
    done.push_back(std::async(std::launch::async, [this, t] {
      DadidiVUVClient client(HttpUrl{"127.0.0.1", listener_.Port(), "/soap/IDadidiVUV"});
      TXMLEncoder codec;
      int good = 0;
      for (int i = 0; i < kCalls; ++i) {
        std::string tag = std::to_string(t) + "/" + std::to_string(i);
        auto reply = client.ExecuteCommand(id_, "Echo", codec.Encode(Variant::ArrayOf({Variant(tag)})));
        if (reply.code == 0 && codec.Decode(reply.output).At(0).ToString() == tag) ++good;
      }
      return good;
    }));
  }
  // get() waits for each thread; all 20 echoes of every thread must come back intact.
  for (auto& d : done) EXPECT_EQ(d.get(), kCalls);
}

// ---- The process-wide service on port 7211 ------------------------------------------------------------------

bool PortAnswers(uint16_t port) {
  // A successful TCP connect on loopback means something listens on the port; the error_code
  // overload reports failure without throwing.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Port 7211 is one per machine: test runs of other checkouts on this machine take the same file lock, and a
// program outside the tests that holds the port makes these cases skip rather than fail.
class TerminalService : public ::testing::Test {
 protected:
  void SetUp() override {
    // flock locks belong to the open file description, so closing lock_fd_ in TearDown releases
    // the lock; O_CLOEXEC keeps child processes from inheriting it.
    lock_fd_ = ::open("/tmp/dct-port-7211.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(lock_fd_, 0);
    bool locked = false;
    // 1200 tries spaced 100 ms apart make the two-minute limit.
    for (int i = 0; i < 1200 && !locked; ++i) {  // at most two minutes
      locked = ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0;
      if (!locked) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(locked) << "another test run kept port 7211 for two minutes";
    // Checked only once the lock is held, so a port still answered by another test run is not
    // mistaken for an outside program.
    if (PortAnswers(kTerminalServicePort)) GTEST_SKIP() << "a program outside the tests listens on port 7211";
    setenv("DCT_COMMON_APPDATA", dir_.Path().c_str(), 1);
    InstallTerminalService();
  }
  void TearDown() override {
    if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
  }

  test::TempDir dir_;
  int lock_fd_ = -1;
};

// The inner block ends the device's lifetime within the test; the WSDL must name the fixed port,
// and disabling the device must close it.
TEST_F(TerminalService, ListensOnPort7211WhileAProcessorIsEnabled) {
  {
    TDevice device;
    ASSERT_EQ(device.Enable(), 0);
    HttpClient http("127.0.0.1", kTerminalServicePort);
    auto page = http.Send("GET", "/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("/wsdl/IDadidiVUV"), std::string::npos);
    auto wsdl = http.Send("GET", "/wsdl/IDadidiVUV");
    EXPECT_NE(wsdl.body.find("http://127.0.0.1:7211/soap/IDadidiVUV"), std::string::npos);

    DadidiVUVClient client(HttpUrl{"127.0.0.1", kTerminalServicePort, "/soap/IDadidiVUV"});
    EXPECT_EQ(client.ExecuteCommand(device.DeviceID(), "Echo", "").code, 0);
    device.Disable();
    EXPECT_FALSE(PortAnswers(kTerminalServicePort));
  }
}

TEST_F(TerminalService, PortHeldElsewhereFailsTheEnable) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor holder(ioc);
  boost::system::error_code ec;
  holder.open(boost::asio::ip::tcp::v4(), ec);
  // Errors from each step collect in ec, and listen runs only after a successful bind.
  holder.set_option(boost::asio::socket_base::reuse_address(true), ec);  // past TIME_WAIT of earlier tests
  holder.bind({boost::asio::ip::address_v4::any(), kTerminalServicePort}, ec);
  if (!ec) holder.listen(8, ec);
  ASSERT_FALSE(ec) << "port 7211 is taken already: " << ec.message();

  // Enable is expected to throw an Error whose text names the port; getting past Enable fails the
  // test, and either way the device must end up not enabled.
  TDevice device;
  try {
    device.Enable();
    ADD_FAILURE() << "enabled beside another program on port 7211";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("7211"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(device.Enabled());
}

}  // namespace
}  // namespace dct

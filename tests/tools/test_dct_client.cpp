// The command-line terminal client, run as a program against a service on an ephemeral loopback port.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "service/dadidi_vuv.h"
#include "service/device.h"
#include "support/temp_dir.h"

namespace dct {
namespace {

using nlohmann::json;

// Runs the built dct_client program through the shell against a terminal service started inside
// the test on an ephemeral loopback port, and captures its exit code and combined output. SetUp
// points the application data folder at a temporary directory, enables a TDevice, then starts the
// listener, whose handler passes each request to a TerminalServiceDispatcher. TearDown stops the
// listener before the device is destroyed. Client builds the command line from the bound port and
// the device's ID, and Answer also checks the exit code and parses the output as JSON. When
// DCT_CLIENT_PATH is not defined, SetUp skips every test.
struct ToolRun {
  int exit_code = -1;
  std::string out;  // standard output and error
};

// Wraps an argument in single quotes for the shell, turning each embedded quote into '\'' (close,
// escaped quote, reopen), so it's becomes 'it'\''s'.
std::string Quoted(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class ClientToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef DCT_CLIENT_PATH
    GTEST_SKIP() << "the tools are not built";
#else
    // Set before the device is created so that its buffer lands in the temporary directory; the
    // final 1 overwrites any value already in the environment.
    setenv("DCT_COMMON_APPDATA", dir_.Path().c_str(), 1);
    device_ = std::make_unique<TDevice>();
    ASSERT_EQ(device_->Enable(), 0);
    // The listener was built with port 0, so the port is chosen here, and Client reads the bound
    // one through Port().
    listener_.Start();
#endif
  }
  void TearDown() override {
    // The listener is stopped first so that no request reaches the dispatcher while the device is
    // being torn down.
    listener_.Stop();
    device_.reset();
  }

  ToolRun Client(const std::vector<std::string>& args, const std::string& path = "/soap/IDadidiVUV") {
    ToolRun run;
#ifdef DCT_CLIENT_PATH
    std::string command = std::string(DCT_CLIENT_PATH) + " --timeout 60 --url http://127.0.0.1:" +
                          std::to_string(listener_.Port()) + path + " --device " + Quoted(device_->DeviceID());
    for (const auto& a : args) command += " " + Quoted(a);
    // Merges standard error into the pipe so that error messages land in out next to the JSON.
    command += " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) run.out.append(buf, n);
    int status = pclose(pipe);
    // A child ended by a signal reports -1, the same as a popen failure.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#else
    (void)args;
    (void)path;
#endif
    return run;
  }
  // A wrong exit code is recorded without stopping the test, and the output is still parsed;
  // output that is not JSON yields a null value, so the checks that follow fail instead of
  // throwing.
  json Answer(const std::vector<std::string>& args, int expected_exit = 0) {
    ToolRun run = Client(args);
    EXPECT_EQ(run.exit_code, expected_exit) << run.out;
    try {
      return json::parse(run.out);
    } catch (const json::exception&) {
      ADD_FAILURE() << "not JSON: " << run.out;
      return json();
    }
  }

  test::TempDir dir_;
  std::unique_ptr<TDevice> device_;
  // A fresh dispatcher is built for every request.
  HttpListener listener_{0, [](HttpRequest& r) { return TerminalServiceDispatcher().Handle(r); }};
};

TEST_F(ClientToolTest, FirstSession) {
  json checkin = Answer({"CheckIn"});
  EXPECT_EQ(checkin["ResultCode"], 0);
  EXPECT_EQ(checkin["OutputParameters"][2].size(), 12u);

  json saved = Answer({"SaveItemsToBuff", R"([0, {"table": [
      ["4600000000017", "Молоко 1 л", "шт", "", "", "", 89.9, 0, false, false, false],
      ["4600000000024", "Хлеб", "шт", "", "", "", 45, 0, false, true, false]]}])"});
  EXPECT_EQ(saved["ResultCode"], 0);
  EXPECT_EQ(saved["ResultDescription"], "Нет ошибок");
  EXPECT_TRUE(saved["result"].get<bool>());

  json items = Answer({"--gzip", "DownloadItems"});
  ASSERT_EQ(items["ResultCode"], 0);
  const json& table = items["OutputParameters"][0]["table"];
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0][1], "Молоко 1 л");
  EXPECT_EQ(table[0][6], 89.9);
  EXPECT_EQ(table[1][9], true);
}

TEST_F(ClientToolTest, ParametersAsJsonOrCodecText) {
  // Every number comes back as a double because the client maps every JSON number to double; dates
  // round-trip in the same text form.
  json echo = Answer({"Echo", R"([1, "a", true, null, [2, ["x"]], {"date": "07.03.2026 14:05:09"}])"});
  EXPECT_EQ(echo["OutputParameters"],
            json::parse(R"([1.0, "a", true, null, [2.0, ["x"]], {"date": "07.03.2026 14:05:09"}])"));

  // With --raw, text starting with '<' is sent unchanged and OutputParameters is printed as the
  // codec's XML string.
  json raw = Answer({"--raw", "Echo", "<sa><elm t=\"S\">as is</elm></sa>"});
  EXPECT_NE(raw["OutputParameters"].get<std::string>().find("<elm t=\"S\">as is</elm>"), std::string::npos);

  // An unknown command is still a well-formed reply, so the client exits with 1 rather than 2.
  json unknown = Answer({"Launch"}, 1);
  EXPECT_EQ(unknown["ResultCode"], 1002);
  EXPECT_FALSE(unknown["result"].get<bool>());
}

TEST_F(ClientToolTest, SetSingleDeviceParamsTakesAnObject) {
  json params = Answer({"SetSingleDeviceParams", R"({"DeviceID": "T7", "AppName": "Склад", "AppVersion": "3"})"});
  EXPECT_EQ(params["ResultCode"], 0);
  // The command changes the same device object that the service uses, so the new ID is visible
  // here directly.
  EXPECT_EQ(device_->DeviceID(), "T7");
  EXPECT_EQ(device_->AppName(), "Склад");
}

TEST_F(ClientToolTest, UsageAndTransportErrorsExitWith2) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    const char* says;
  };
  // Each case names a text expected in the output: a truncated array, an object that is neither a
  // table nor a date, no command, a double-dash option the client does not know, and a path that
  // does not answer with SOAP.
  const Case cases[] = {
      {{"Echo", "[1"}, "/soap/IDadidiVUV", "not valid JSON"},
      {{"Echo", R"([{"x": 1}])"}, "/soap/IDadidiVUV", "table"},
      {{}, "/soap/IDadidiVUV", "usage"},
      {{"--bogus", "Echo"}, "/soap/IDadidiVUV", "unknown option"},
      {{"Echo"}, "/listing", "not a SOAP reply"},
  };
  for (const auto& c : cases) {
    ToolRun run = Client(c.args, c.path);
    EXPECT_EQ(run.exit_code, 2) << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace dct

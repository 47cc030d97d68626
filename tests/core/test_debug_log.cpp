// The debug log file's name, line layout and appending.
#include "core/debug_log.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/errors.h"
#include "support/temp_dir.h"

namespace dct {
namespace {

// The file name uses only the date, zero-padded, and exactly one slash joins folder and name
// whether or not the folder already ends in one. A line is the date, the time with milliseconds,
// "Inst.: " with the instance, a tab, and then either the bare tag when the last flag is true,
// which drops the text, or the tag, ": ", a tab and the text.
TEST(DebugLog, FileNameAndLineLayout) {
  const LocalTime when{2015, 3, 13, 9, 5, 7, 42};
  EXPECT_EQ(DebugLogFilePath("/var/log", when), "/var/log/Debug_2015.03.13.log");
  EXPECT_EQ(DebugLogFilePath("/var/log/", when), "/var/log/Debug_2015.03.13.log");
  EXPECT_EQ(FormatDebugLogLine(when, "{ID}", "device ID", "", false),
            "2015.03.13 09:05:07.042 Inst.: {ID}\tdevice ID: \t\r\n");
  EXPECT_EQ(FormatDebugLogLine(when, "{ID}", "tag", "ignored", true), "2015.03.13 09:05:07.042 Inst.: {ID}\ttag\r\n");
  EXPECT_EQ(FormatDebugLogLine(when, "{ID}", "> Init", "Params: [()]", false),
            "2015.03.13 09:05:07.042 Inst.: {ID}\t> Init: \tParams: [()]\r\n");
}

// Two threads each append 200 lines of 3002 bytes to one file; every one of the 400 lines read
// back must be whole, all 'a' or all 'b'.
TEST(DebugLog, LinesOfConcurrentWritersNeverInterleave) {
  test::TempDir dir;
  const std::string path = dir.Path() + "/log";
  const std::string a = std::string(3000, 'a') + "\r\n", b = std::string(3000, 'b') + "\r\n";
  std::thread first([&] {
    for (int i = 0; i < 200; ++i) AppendDebugLogLine(path, a);
  });
  for (int i = 0; i < 200; ++i) AppendDebugLogLine(path, b);
  first.join();
  auto lines = test::SplitCrLf(test::ReadFileText(path));
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& line : lines) EXPECT_TRUE(line == a.substr(0, 3000) || line == b.substr(0, 3000));
}

// A path whose folder does not exist cannot be opened for appending, and AppendDebugLogLine
// reports that as IoError.
TEST(DebugLog, UnopenableFileRaisesIoError) {
  test::TempDir dir;
  EXPECT_THROW(AppendDebugLogLine(dir.Path() + "/missing/log", "x\r\n"), IoError);
}

}  // namespace
}  // namespace dct

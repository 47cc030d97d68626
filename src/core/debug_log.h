// The daily debug log file: one file "Debug_yyyy.mm.dd.log" per local day and folder, shared by every component
// instance logging there. Lines are UTF-8, end with CR LF and are appended with one write call each, so lines
// of concurrent writers (threads or processes) never interleave.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace dct {

// Local calendar time with milliseconds.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};
LocalTime ToLocalTime(std::chrono::system_clock::time_point when);

// folder + "/" (unless it ends with one) + "Debug_yyyy.mm.dd.log".
std::string DebugLogFilePath(const std::string& folder, const LocalTime& when);
// "yyyy.mm.dd hh:nn:ss.zzz Inst.: " + instance + TAB + tag [+ ": " + TAB + text] + CR LF.
std::string FormatDebugLogLine(const LocalTime& when, std::string_view instance, std::string_view tag,
                               std::string_view text, bool no_text);
// Appends line to the file (created when missing) with one write; raises IoError when it cannot.
void AppendDebugLogLine(const std::string& path, std::string_view line);

}  // namespace dct

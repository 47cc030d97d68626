/*
 * Builds and writes the daily debug log. ToLocalTime splits a clock reading into local calendar
 * fields with milliseconds. DebugLogFilePath and FormatDebugLogLine turn those fields into the
 * file path and one formatted line. AppendDebugLogLine then opens the file in append mode, writes
 * the line and closes it again. Nothing stays open between calls; AppendFile ties the close to
 * scope, so a thrown error cannot leave the descriptor open.
 */
#include "core/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/errors.h"

namespace dct {
namespace {

std::string ErrnoText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

class AppendFile {
 public:
  // fd_ is negative when open fails, so callers check Fd() before use, and the destructor then
  // closes nothing.
  explicit AppendFile(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)) {}
  ~AppendFile() {
    if (fd_ >= 0) close(fd_);
  }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  int Fd() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

LocalTime ToLocalTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Truncating division gives a negative remainder before the epoch, so it is borrowed from the
  // seconds: -1500 ms gives -1 s and -500, corrected to -2 s and 500 ms.
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  int millisecond = static_cast<int>(ms % 1000);
  if (millisecond < 0) {
    millisecond += 1000;
    --seconds;
  }
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millisecond};
}

std::string DebugLogFilePath(const std::string& folder, const LocalTime& when) {
  char name[40];
  std::snprintf(name, sizeof name, "Debug_%04d.%02d.%02d.log", when.year, when.month, when.day);
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

std::string FormatDebugLogLine(const LocalTime& when, std::string_view instance, std::string_view tag,
                               std::string_view text, bool no_text) {
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d.%02d.%02d %02d:%02d:%02d.%03d", when.year, when.month, when.day,
                when.hour, when.minute, when.second, when.millisecond);
  std::string line;
  line.reserve(64 + instance.size() + tag.size() + text.size());
  line += stamp;
  line += " Inst.: ";
  line += instance;
  line += '\t';
  line += tag;
  if (!no_text) {
    line += ": \t";
    line += text;
  }
  line += "\r\n";
  return line;
}

void AppendDebugLogLine(const std::string& path, std::string_view line) {
  AppendFile file(path);
  if (file.Fd() < 0) {
    int error = errno;
    throw IoError("Не удалось открыть файл отладочного лога \"" + path + "\": " + ErrnoText(error));
  }
  // The write is repeated only when a signal interrupts it. A short write is not continued, so one
  // line never turns into two writes.
  ssize_t written;
  do {
    written = write(file.Fd(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0 || static_cast<std::size_t>(written) != line.size()) {
    // A short write sets no errno, so it is reported as ENOSPC.
    int error = written < 0 ? errno : ENOSPC;
    throw IoError("Ошибка записи в файл отладочного лога \"" + path + "\": " + ErrnoText(error));
  }
}

}  // namespace dct

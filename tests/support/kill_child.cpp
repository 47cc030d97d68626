/*
 * Implements RunAndKill with fork and a pipe. The child signals readiness by writing one byte, and
 * the parent waits for it, optionally sleeps and polls, then kills with SIGKILL and reaps.
 * ExpectIntact runs SQLite's integrity check on an open database.
 */
#include "support/kill_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace dct::testing {

bool RunAndKill(const std::function<void(const std::function<void()>& ready)>& write_forever,
                std::chrono::milliseconds delay, int* exit_code, const std::function<bool()>& kill_when) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  // In the child, exit code 120 means the ready write failed and 121 means write_forever returned.
  // _exit skips the exit handlers of the test process it copies.
  if (child == 0) {
    close(pipe_fds[0]);
    write_forever([&] {
      if (write(pipe_fds[1], "r", 1) != 1) _exit(120);
    });
    _exit(121);
  }
  // The parent closes its write end so that read returns end of file, instead of blocking, when
  // the child exits without calling ready.
  close(pipe_fds[1]);
  char byte = 0;
  const bool said_ready = read(pipe_fds[0], &byte, 1) == 1;
  close(pipe_fds[0]);
  if (said_ready) {
    std::this_thread::sleep_for(delay);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // kill_when is polled every 100 microseconds until it is true or five seconds pass; the child
    // is killed either way.
    while (kill_when && !kill_when() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Success needs both the ready byte and death by a signal. The exit code is -1 whenever the
  // child did not exit on its own.
  return said_ready && WIFSIGNALED(status);
}

void ExpectIntact(SqliteDatabase& db) {
  SqliteStatement check = db.Prepare("PRAGMA integrity_check");
  // integrity_check returns a single row "ok" when it finds no problem.
  ASSERT_TRUE(check.Step());
  EXPECT_EQ(check.Text(0), "ok");
}

}  // namespace dct::testing

// Kills a writing process at a chosen moment, for tests of what a crash leaves behind.
#pragma once

#include <chrono>
#include <functional>

#include "buffer/sqlite_database.h"

namespace dct::testing {

// Forks a child that runs write_forever(ready): it must call ready() once after its first complete write and
// never return. `delay` after it called ready(), the child is killed with SIGKILL as soon as kill_when() is true
// (polled for up to five seconds; an empty kill_when kills at once) and is reaped. Returns true when the kill
// ended it; false when it ended on its own (a failure of the child; its exit code in *exit_code).
bool RunAndKill(const std::function<void(const std::function<void()>& ready)>& write_forever,
                std::chrono::milliseconds delay, int* exit_code = nullptr,
                const std::function<bool()>& kill_when = {});

// Adds a test failure unless the open database passes SQLite's integrity check.
void ExpectIntact(SqliteDatabase& db);

}  // namespace dct::testing

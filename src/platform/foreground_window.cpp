/*
 * Keeps the process-wide ForegroundWindows implementation behind a mutex. Callers get a shared_ptr
 * copy, so an implementation replaced meanwhile stays alive while they use it.
 */
#include "platform/foreground_window.h"

#include <mutex>

namespace dct {
namespace {

// The default, which reports no foreground window and ignores each request.
class NoWindows final : public ForegroundWindows {
 public:
  WindowHandle Foreground() override { return 0; }
  void EnableInput(WindowHandle, bool) override {}
  void BringToFront(WindowHandle) override {}
  void GiveFocus(WindowHandle) override {}
};

// mutex guards current.
struct Current {
  std::mutex mutex;
  std::shared_ptr<ForegroundWindows> current = std::make_shared<NoWindows>();
};

Current& State() {
  static Current state;
  return state;
}

}  // namespace

std::shared_ptr<ForegroundWindows> CurrentForegroundWindows() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  return state.current;
}

void SetForegroundWindows(std::shared_ptr<ForegroundWindows> windows) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  // Null installs a fresh default, so the current implementation is never null.
  state.current = windows ? std::move(windows) : std::make_shared<NoWindows>();
}

}  // namespace dct

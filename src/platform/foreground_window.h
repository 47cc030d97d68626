// The foreground-window operations that put the host's window aside around a dialog and bring it back. A
// process without windows uses the default, which reports no foreground window; a windowing layer installs
// its own implementation at start-up.
#pragma once

#include <memory>

#include "platform/message_queue.h"

namespace dct {

class ForegroundWindows {
 public:
  virtual ~ForegroundWindows() = default;
  // The window in front, or 0 when there is none.
  virtual WindowHandle Foreground() = 0;
  // Enables or disables the window for keyboard and mouse input.
  virtual void EnableInput(WindowHandle window, bool enable) = 0;
  // Brings the window to the front.
  virtual void BringToFront(WindowHandle window) = 0;
  // Gives the window the keyboard focus (the set-focus message, both parameters 0).
  virtual void GiveFocus(WindowHandle window) = 0;
};

// The implementation in use (never null); the default one for a process without windows.
std::shared_ptr<ForegroundWindows> CurrentForegroundWindows();
// Installs an implementation; nullptr puts the default back. Safe from any thread.
void SetForegroundWindows(std::shared_ptr<ForegroundWindows> windows);

}  // namespace dct

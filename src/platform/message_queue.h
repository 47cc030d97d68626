// Per-thread window messages: a hidden message window belongs to the thread that created it; messages posted
// to it from any thread wait in that thread's queue until the thread processes its waiting messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace dct {

// An opaque window handle; 0 is "no window".
using WindowHandle = std::uintptr_t;

struct WindowMessage {
  WindowHandle window = 0;
  uint32_t message = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
  std::intptr_t result = 0;  // the handler's answer
};

// Message numbers the driver itself uses.
enum : uint32_t { kWmSetFocus = 0x0007, kWmUser = 0x0400 };

// A hidden window whose messages go to its handler, on the creating thread. Destroying it drops the messages
// still waiting for it.
class MessageWindow {
 public:
  using Handler = std::function<void(WindowMessage&)>;
  explicit MessageWindow(Handler handler);
  ~MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  WindowHandle Handle() const noexcept { return handle_; }

 private:
  WindowHandle handle_;
};

// Queues a message for the window's thread; false when no such window exists. Safe from any thread.
bool PostWindowMessage(WindowHandle window, uint32_t message, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);
// Delivers the messages waiting in the calling thread's queue (those posted before the call) to their windows'
// handlers on this thread; returns how many were delivered.
std::size_t ProcessThreadMessages();

}  // namespace dct

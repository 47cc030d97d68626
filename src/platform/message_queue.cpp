/*
 * Implements per-thread message windows with a process-wide registry that maps each handle to the
 * creating thread's queue and handler. PostWindowMessage finds the queue under the registry lock,
 * then appends under the queue's own lock. ProcessThreadMessages empties the calling thread's
 * queue in one swap and looks up each handler again before calling it. Messages for windows
 * destroyed in between are therefore dropped.
 */
#include "platform/message_queue.h"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace dct {
namespace {

struct ThreadQueue {
  std::mutex mutex;  // guards messages
  std::deque<WindowMessage> messages;
};

struct WindowEntry {
  std::shared_ptr<ThreadQueue> queue;
  std::shared_ptr<MessageWindow::Handler> handler;
};

// The windows of the process. mutex guards windows and next_handle.
struct Registry {
  std::mutex mutex;
  std::unordered_map<WindowHandle, WindowEntry> windows;
  // Handles count up from 1, so 0 stays free for "no window".
  WindowHandle next_handle = 1;
};

Registry& Windows() {
  static Registry registry;
  return registry;
}

std::shared_ptr<ThreadQueue>& CurrentQueue() {
  // Each thread gets its own queue on first use. Registry entries share ownership of it, so the
  // queue object outlives the thread while a window still refers to it.
  thread_local std::shared_ptr<ThreadQueue> queue = std::make_shared<ThreadQueue>();
  return queue;
}

}  // namespace

MessageWindow::MessageWindow(Handler handler) {
  auto& registry = Windows();
  std::lock_guard lock(registry.mutex);
  handle_ = registry.next_handle++;
  registry.windows.emplace(handle_,
                           WindowEntry{CurrentQueue(), std::make_shared<Handler>(std::move(handler))});
}

MessageWindow::~MessageWindow() {
  auto& registry = Windows();
  std::lock_guard lock(registry.mutex);
  registry.windows.erase(handle_);
}

bool PostWindowMessage(WindowHandle window, uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  std::shared_ptr<ThreadQueue> queue;
  {
    auto& registry = Windows();
    std::lock_guard lock(registry.mutex);
    auto it = registry.windows.find(window);
    if (it == registry.windows.end()) return false;
    queue = it->second.queue;
  }
  std::lock_guard lock(queue->mutex);
  queue->messages.push_back(WindowMessage{window, message, wparam, lparam, 0});
  return true;
}

std::size_t ProcessThreadMessages() {
  auto& queue = *CurrentQueue();
  std::deque<WindowMessage> waiting;
  {
    std::lock_guard lock(queue.mutex);
    // Because the queue is swapped out, messages posted while handlers run wait for the next call.
    waiting.swap(queue.messages);
  }
  std::size_t delivered = 0;
  for (auto& message : waiting) {
    std::shared_ptr<MessageWindow::Handler> handler;
    {
      auto& registry = Windows();
      std::lock_guard lock(registry.mutex);
      auto it = registry.windows.find(message.window);
      if (it == registry.windows.end()) continue;
      // The handler is copied out and called without the registry lock. It may therefore post,
      // create or destroy windows, its own included, without deadlock, and the shared_ptr keeps it
      // alive during the call.
      handler = it->second.handler;
    }
    (*handler)(message);
    ++delivered;
  }
  return delivered;
}

}  // namespace dct

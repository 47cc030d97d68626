// Per-thread window messages: posted from any thread, delivered on the window's own thread.
#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>


namespace dct {
namespace {

// A message posted from another thread waits for the window's own thread: a round on the posting
// thread handles nothing, and the next round on the owning thread delivers both messages in
// posting order.
TEST(MessageQueue, PostedMessagesWaitForTheirThread) {
  std::vector<uint32_t> seen;
  std::thread::id handled_on;
  MessageWindow window([&](WindowMessage& m) {
    seen.push_back(m.message);
    handled_on = std::this_thread::get_id();
    m.result = 1;
  });
  ASSERT_NE(window.Handle(), 0u);
  std::thread other([&] {
    EXPECT_TRUE(PostWindowMessage(window.Handle(), kWmUser + 1, 2, 3));
    EXPECT_EQ(ProcessThreadMessages(), 0u);  // not this thread's window
  });
  other.join();
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(PostWindowMessage(window.Handle(), kWmUser + 2));
  EXPECT_EQ(ProcessThreadMessages(), 2u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{kWmUser + 1, kWmUser + 2}));
  EXPECT_EQ(handled_on, std::this_thread::get_id());
  // The queue is drained, so a further round handles nothing and returns 0.
  EXPECT_EQ(ProcessThreadMessages(), 0u);
}

// Destroying the window discards what was still queued for it; later posts to its handle, or to
// handle 0, report failure.
TEST(MessageQueue, MessagesOfADestroyedWindowAreDropped) {
  int calls = 0;
  WindowHandle handle;
  {
    MessageWindow window([&](WindowMessage&) { ++calls; });
    handle = window.Handle();
    EXPECT_TRUE(PostWindowMessage(handle, kWmUser));
  }
  EXPECT_FALSE(PostWindowMessage(handle, kWmUser));
  EXPECT_EQ(ProcessThreadMessages(), 0u);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(PostWindowMessage(0, kWmUser));
}

// A post made inside the handler is queued after the current round, so each ProcessThreadMessages
// call delivers one message and the handler runs exactly twice.
TEST(MessageQueue, AHandlerMayPostToItself) {
  int calls = 0;
  WindowHandle self = 0;
  MessageWindow window([&](WindowMessage&) {
    if (++calls == 1) PostWindowMessage(self, kWmUser);
  });
  self = window.Handle();
  PostWindowMessage(self, kWmUser);
  EXPECT_EQ(ProcessThreadMessages(), 1u);  // the re-posted one waits for the next round
  EXPECT_EQ(ProcessThreadMessages(), 1u);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace dct

// The millisecond tick counter.
#include "platform/tick_count.h"

#include <gtest/gtest.h>

namespace dct {
namespace {

TEST(TickCount, NeverGoesBackwards) {
  uint64_t last = TickCount();
  for (int i = 0; i < 1000; ++i) {
    uint64_t now = TickCount();
    EXPECT_GE(now, last);
    last = now;
  }
}

}  // namespace
}  // namespace dct

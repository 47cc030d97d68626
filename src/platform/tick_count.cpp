/*
 * Reads the steady clock and returns its time since that clock's epoch in whole milliseconds.
 */
#include "platform/tick_count.h"

#include <chrono>

namespace dct {

uint64_t TickCount() noexcept {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace dct

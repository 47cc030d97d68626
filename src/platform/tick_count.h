// The millisecond tick counter that time-outs are measured with: monotonic, unaffected by clock changes.
#pragma once

#include <cstdint>

namespace dct {

// Milliseconds since an arbitrary fixed point (the system's monotonic clock); never goes backwards.
uint64_t TickCount() noexcept;

}  // namespace dct

// Operations wait with the runtime's wakers: one-shot callbacks called from whichever thread
// ends a wait, after that thread has released its own locks.
#pragma once

#include "runtime/waker.hpp"

namespace solvane::py {
using Waker = runtime::Waker;
}  // namespace solvane::py

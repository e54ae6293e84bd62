#include "python/client_shared.hpp"

#include "python/ref.hpp"

namespace solvane::py {

void SessionRuntime::release() {
  if (!rt_) return;
  GilRelease no_gil;
  rt_.reset();
}

}  // namespace solvane::py

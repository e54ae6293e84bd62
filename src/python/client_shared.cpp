#include "python/client_shared.hpp"

#include "python/ref.hpp"
#include "python/wake_fence.hpp"

namespace solvane::py {

void SessionRuntime::release() {
  if (!rt_) return;
  std::shared_ptr<runtime::Runtime> rt = std::move(rt_);
  // Off the interpreter (on a runtime's thread: a release task that held the last reference),
  // nothing here holds the interpreter lock: the runtime joins, or detaches from its own thread.
  if (runtime::on_runtime_thread() || PyGILState_Check() == 0) return;
  // The join waits for threads that may be waiting for the lock: give it up meanwhile, unless
  // the interpreter is on its way out. Then taking the lock back would end this thread inside
  // a destructor (an abort), so the threads are left to finish on their own instead.
  if (run_without_gil([&] { rt.reset(); })) return;
  rt->stop_detached();
}

}  // namespace solvane::py

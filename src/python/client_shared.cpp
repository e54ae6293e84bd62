#include "python/client_shared.hpp"

#include "python/ref.hpp"
#include "python/solvane_error.hpp"
#include "python/wake_fence.hpp"
#include "runtime/fork.hpp"

namespace solvane::py {

void SessionRuntime::release() {
  if (!rt_) return;
  std::shared_ptr<runtime::Runtime> rt = std::move(rt_);
  // Without the interpreter lock (a release task on a runtime's thread that held the last
  // reference, say), the runtime joins, or detaches from its own thread.
  if (PyGILState_Check() == 0) return;
  // A runtime's thread holding the lock: a collection, run by Python code that a wake-up
  // called there (a loop's call_soon_threadsafe written in Python), freed the last reference,
  // perhaps of another session. Its threads may be waiting for the lock this thread holds, and
  // giving it up here would let Python run under a wake-up half done: they are left to finish
  // on their own, as at the exit (each is counted until it has left).
  if (runtime::on_runtime_thread()) {
    rt->stop_detached();
    return;
  }
  // The join waits for threads that may be waiting for the lock: give it up meanwhile, unless
  // the interpreter is on its way out. Then taking the lock back would end this thread inside
  // a destructor (an abort), so the threads are left to finish on their own instead. Neither
  // way waits for a thread inside a blocking call: a slow name resolution holds up neither the
  // caller nor the exit's fence.
  if (run_without_gil([&] { rt.reset(); })) return;
  rt->stop_detached();
}

std::shared_ptr<ClientShared> ClientShared::make(std::string use_case, connection::ProtocolClient client,
                                                SessionRuntime runtime) {
  auto made = std::make_unique<ClientShared>(std::move(use_case), std::move(client), std::move(runtime));
  return std::shared_ptr<ClientShared>(made.release(), [](ClientShared* session) {
    std::unique_ptr<ClientShared> owned(session);
    // Its connection's end would wake tasks of a runtime that has no threads here, under locks
    // those threads may have held when the process forked.
    if (owned->inherited()) runtime::abandon(std::move(owned));
  });
}

PyUnit usable_here(const ClientShared& session) {
  if (session.inherited()) return Err{inherited_session_error()};
  return {};
}

}  // namespace solvane::py

// The session runtime: an io_context run by a few worker threads for tasks and socket
// work, and a second one run by a few threads for blocking calls (name resolution).
//
// Shutdown. Releasing the Runtime aborts its live tasks, stops both contexts (no blocking call
// starts after that) and then
//  - on any other thread: joins the I/O workers and the blocking-work threads that are not
//    inside a blocking call (they leave once the handler under way ends), and detaches a
//    thread that is: a name resolution takes as long as the resolver likes, and whoever gives
//    up a connection must get control back at once. That thread finishes its call in the
//    background, for a task nobody waits for any more;
//  - on one of its own threads (a task or waker held the last reference): cannot join
//    itself, so it detaches every thread instead. stop_detached does the same from any
//    thread.
// Each thread owns a share of the runtime's core, so the last one to leave destroys it, with
// what the tasks left behind; a thread left inside a blocking call can still complete its task
// into a live (stopped) context.
// A thread that releases the runtime must not hold anything that a waker of this runtime
// may wait for (for example the Python interpreter lock): the join waits for the workers.
//
// The process's exit. A runtime whose session is never released (held by a thread that the
// interpreter freezes on its way out) would go on running while the process's exit handlers
// tear down what its threads use (the crypto library, static objects): stop_all_for_exit stops
// every runtime first, waits a while for their threads, and leaves those still inside a
// blocking call behind, however they got there. A thread that leaves after that keeps its share
// of the core for good instead of letting it go: destroying the core (TLS streams and the
// crypto library under them) could run into the exit handlers' teardown. The tasks' frames stay
// with it, never to run again: a task whose frame holds what others wait for lets go of it when
// aborted, not when the frame goes (the connection's writer releases its callers so).
//
// Forked children (see fork.hpp). A runtime belongs to the process that started it: in a child
// it is never stopped, joined or given work (spawns are refused there, wakers dropped), and its
// release abandons it. The child's exit waits only for threads of its own runtimes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pthread.h>

#include "runtime/coroutine.hpp"
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "codec/result.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/fork.hpp"
#include "runtime/task.hpp"

namespace solvane::runtime {

struct RuntimeOptions {
  unsigned workers = 3;
  unsigned blocking_threads = 2;
};

using IoExecutor = asio::io_context::executor_type;
using Strand = asio::strand<IoExecutor>;

namespace detail {

class Core {
 public:
  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The hint of one thread keeps work that a handler posts (the next step of a coroutine, a
  // completion of the connection's reader or writer) on the worker that posted it, instead of
  // waking another worker for each: a burst of requests and replies then costs a few
  // wake-ups rather than one or two per message. Every worker still runs the context, and
  // it stays fully thread-safe.
  asio::io_context io{1};
  asio::io_context blocking;
  std::optional<asio::executor_work_guard<IoExecutor>> io_work;
  std::optional<asio::executor_work_guard<IoExecutor>> blocking_work;
  std::vector<std::thread> threads;
  // The process generation that started the threads.
  const std::uint64_t generation = process_generation();

  // Made in a parent process: its threads do not exist here.
  bool inherited() const { return runtime::inherited(generation); }

  // Registers a live task so that shutdown can abort it; nullopt once shutting down.
  std::optional<std::uint64_t> add_task(const CancellationToken& abort);
  void remove_task(std::uint64_t id);
  // Aborts every live task and stops both contexts; refuses new tasks and blocking calls from
  // now on.
  void shut_down();

  // Runs `call` on the calling blocking-work thread, which counts as inside a blocking call
  // until it returns; its result, or nullopt when the runtime is shutting down (`call` is then
  // not run at all).
  template <class Call>
  std::optional<std::invoke_result_t<Call&>> run_blocking_call(Call& call) {
    if (!enter_call()) return std::nullopt;
    CallExit exit{*this};
    return call();
  }

  // Detaches `thread` if it is inside a blocking call, and says whether it did. After shut_down
  // no thread enters one, so a thread found outside leaves as soon as its handler ends.
  bool detach_if_in_call(std::thread& thread);

 private:
  struct CallExit {
    Core& core;
    ~CallExit() { core.leave_call(); }
  };
  bool enter_call();
  void leave_call();

  std::mutex m_;
  bool shutting_down_ = false;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, CancellationToken> live_;
  std::unordered_set<std::thread::id> in_call_;  // blocking-work threads inside a blocking call
};

// The core whose thread the caller runs on, if any.
const Core* current_core();

// The blocking-work context of the runtime whose I/O worker the caller is; null on every
// other thread (blocking-work threads included).
asio::io_context* current_worker_blocking_context();

template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, Unit, T>;

template <class F>
using TaskAwaitable = std::invoke_result_t<F&, AbortSignal>;

template <class F>
using TaskResult = TaskValue<typename TaskAwaitable<F>::value_type>;

// Unregisters the task from its core when the task's frame goes, however it goes.
struct Registration {
  std::weak_ptr<Core> core;
  std::uint64_t id;
  Registration(std::weak_ptr<Core> c, std::uint64_t i) : core(std::move(c)), id(i) {}
  Registration(Registration&& o) noexcept : core(std::move(o.core)), id(o.id) {}
  Registration& operator=(Registration&&) = delete;
  ~Registration() {
    if (auto c = core.lock()) c->remove_task(id);
  }
};

// The frame that owns the task's factory (so a capturing coroutine lambda stays valid)
// and records the outcome. The guard is a parameter, not a local, so that it belongs to
// the frame from its creation: a task dropped before its first step still completes.
template <class F, class T>
asio::awaitable<void> run_task(F make, FinishGuard<T> guard, Registration registration) {
  auto& state = *guard.state;
  try {
    if constexpr (std::is_same_v<typename TaskAwaitable<F>::value_type, void>) {
      co_await make(state.abort);
      state.complete(JoinResult<T>(Unit{}));
    } else {
      state.complete(JoinResult<T>(co_await make(state.abort)));
    }
  } catch (...) {
    state.complete(Err{fault_of(std::current_exception())});
  }
  (void)registration;
}

}  // namespace detail

// A non-owning handle: spawns on the runtime while it lives, refuses afterwards (the task
// then reports Aborted at once).
class RuntimeHandle {
 public:
  RuntimeHandle() = default;
  explicit RuntimeHandle(std::weak_ptr<detail::Core> core) : core_(std::move(core)) {}

  // Spawns `make(abort_signal)` (returning asio::awaitable<T>) on a strand of its own.
  template <class F>
  JoinHandle<detail::TaskResult<F>> spawn(F make) const {
    auto core = core_.lock();
    if (!core) return refused<detail::TaskResult<F>>();
    return spawn_on(asio::make_strand(core->io), std::move(make));
  }

  // Spawns on the given executor (tasks that share a socket share its strand).
  template <class Executor, class F>
  JoinHandle<detail::TaskResult<F>> spawn_on(Executor ex, F make) const {
    using T = detail::TaskResult<F>;
    auto core = core_.lock();
    if (!core || core->inherited()) return refused<T>();
    auto state = std::make_shared<detail::TaskState<T>>();
    auto id = core->add_task(state->abort);
    if (!id) {
      state->abort_unfinished();
      return JoinHandle<T>(state);
    }
    asio::co_spawn(ex, detail::run_task<F, T>(std::move(make), detail::FinishGuard<T>(state), detail::Registration(core_, *id)),
                   [state](std::exception_ptr) {});
    return JoinHandle<T>(state);
  }

  // Runs `f()` on a blocking-work thread. A release of the runtime while `f` runs does not wait
  // for it (the thread finishes it in the background); once the runtime is stopping, `f` no
  // longer starts and the task reports Aborted.
  template <class F>
  JoinHandle<detail::TaskValue<std::invoke_result_t<F&>>> spawn_blocking(F f) const {
    using R = std::invoke_result_t<F&>;
    using T = detail::TaskValue<R>;
    auto core = core_.lock();
    if (!core || core->inherited()) return refused<T>();
    auto state = std::make_shared<detail::TaskState<T>>();
    // The job belongs to the core's blocking context, which goes only after the job: the
    // core's address is enough. Refused by a runtime that is shutting down, the job is
    // destroyed uncalled, and the guard reports it aborted.
    asio::post(core->blocking, [core = core.get(), f = std::move(f), guard = detail::FinishGuard<T>(state)]() mutable {
      auto call = [&f]() -> JoinResult<T> {
        try {
          if constexpr (std::is_void_v<R>) {
            f();
            return Unit{};
          } else {
            return f();
          }
        } catch (...) {
          return Err{detail::fault_of(std::current_exception())};
        }
      };
      if (auto result = core->run_blocking_call(call)) guard.state->complete(std::move(*result));
    });
    return JoinHandle<T>(state);
  }

  // The io_context's executor, while the runtime lives (and not in a forked child).
  std::optional<IoExecutor> executor() const {
    if (auto core = core_.lock(); core && !core->inherited()) return core->io.get_executor();
    return std::nullopt;
  }

 private:
  template <class T>
  static JoinHandle<T> refused() {
    auto state = std::make_shared<detail::TaskState<T>>();
    state->abort_unfinished();
    return JoinHandle<T>(state);
  }

  std::weak_ptr<detail::Core> core_;
};

// Stops every runtime of the process, as a release does, and refuses to start new ones from
// now on; then waits until their I/O workers have left, for at most `io_limit`, and until
// every thread has left, for at most `grace` from the start (a thread stuck in a blocking
// call is left behind). Called once, when the process is about to exit.
void stop_all_for_exit(std::chrono::milliseconds grace, std::chrono::milliseconds io_limit);

// True once stop_all_for_exit has run: the runtimes were stopped for the process's exit, and
// what fails now fails because of it.
bool stopped_for_exit();

// True on a runtime's I/O worker threads, where nothing may wait for long: the connection's
// reader and writer run there.
bool on_io_worker();

// True on any thread of any runtime (I/O workers and blocking-work threads).
bool on_runtime_thread();

// True for a thread of any runtime of this process, from its start until it has ended, the
// destructors of its thread-local objects included (unlike on_runtime_thread, asked of another
// thread). Its id may be another thread's once it has ended.
bool is_runtime_thread(pthread_t thread);

// Runs `w` on the blocking-work threads of the runtime whose I/O worker calls this (call it
// only there, see on_io_worker). A runtime that shuts down first destroys `w` uncalled.
void post_to_own_blocking(Waker w);

class Runtime {
 public:
  // Starts the threads; the text says why that failed.
  static Result<std::shared_ptr<Runtime>, std::string> create(RuntimeOptions options = {});

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  RuntimeHandle handle() const { return RuntimeHandle(core_); }
  IoExecutor executor() const { return core_->io.get_executor(); }

  template <class F>
  auto spawn(F make) const {
    return handle().spawn(std::move(make));
  }
  template <class F>
  auto spawn_blocking(F f) const {
    return handle().spawn_blocking(std::move(f));
  }

  // True on this runtime's worker and blocking-work threads.
  bool is_own_thread() const { return detail::current_core() == core_.get(); }

  // True in a forked child of the process that started this runtime (see fork.hpp).
  bool inherited() const { return core_->inherited(); }

  // Stops the runtime as its release does, but lets its threads finish on their own instead of
  // joining them: for a caller that must not wait for them (it holds a lock that one of them
  // may be waiting for, and cannot give it up). The last thread out frees what they share.
  void stop_detached();

  // A waker that runs `inner` on a blocking-work thread instead of the completing thread:
  // for wakers that may wait (for the interpreter lock, say), so that a worker never
  // stalls behind them. Dropped uncalled if the runtime has shut down.
  Waker deferred(Waker inner) const;

 private:
  explicit Runtime(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

}  // namespace solvane::runtime

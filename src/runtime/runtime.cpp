#include "runtime/runtime.hpp"

#include <condition_variable>
#include <system_error>

#include <pthread.h>

namespace solvane::runtime {

namespace detail {

namespace {
thread_local const Core* tl_core = nullptr;
thread_local asio::io_context* tl_worker_blocking = nullptr;

// Every runtime of the process and how many of their threads are running, for the exit.
// Never destroyed: threads left behind at the exit may still report leaving.
struct Registry {
  std::mutex mutex;
  std::condition_variable left;
  std::vector<std::weak_ptr<Core>> cores;  // in a forked child, the parent's too (never stopped)
  std::size_t running = 0;     // every thread
  std::size_t running_io = 0;  // of those, the I/O workers
  std::unordered_set<pthread_t> threads;  // the running threads, to their very end
  bool closed = false;  // the process is exiting: no runtime starts any more

  // The parent's threads are not in a forked child: they never leave, and the child's exit
  // must not wait for them.
  void forked_child() {
    running = running_io = 0;
    threads.clear();
  }
};

Registry& registry() { return process_static<Registry>(); }

// Counts a thread as running before it starts, so that the exit's wait cannot miss it.
class RunningThread {
 public:
  explicit RunningThread(bool io_worker) : io_worker_(io_worker) {
    std::lock_guard lk(registry().mutex);
    ++registry().running;
    if (io_worker_) ++registry().running_io;
  }
  RunningThread(RunningThread&& o) noexcept
      : counted_(std::exchange(o.counted_, false)), io_worker_(o.io_worker_) {}
  RunningThread& operator=(RunningThread&&) = delete;
  ~RunningThread() {
    if (!counted_) return;
    Registry& r = registry();
    std::lock_guard lk(r.mutex);
    if (io_worker_) --r.running_io;
    --r.running;
    r.left.notify_all();
  }

 private:
  bool counted_ = true;
  bool io_worker_ = false;
};

// Records the calling thread among the runtimes' threads until it has ended, its thread-local
// objects' destructors included: the first such object a runtime thread makes, so the last
// destroyed. One of the others may hold a Python thread state, which the interpreter then lists
// until that destructor runs, and which must be told from a Python thread's (see
// is_runtime_thread).
class ThreadMark {
 public:
  ThreadMark() {
    std::lock_guard lk(registry().mutex);
    registry().threads.insert(pthread_self());
  }
  ~ThreadMark() {
    std::lock_guard lk(registry().mutex);
    registry().threads.erase(pthread_self());
  }
  ThreadMark(const ThreadMark&) = delete;
  ThreadMark& operator=(const ThreadMark&) = delete;
};

// A thread's share of the core, let go as the thread leaves. Once the process's exit has begun,
// its exit handlers may be tearing down what freeing the core would touch (TLS streams and the
// crypto library under them): the share is kept for good instead, and with it the core.
void let_go(std::shared_ptr<Core> share) {
  if (stopped_for_exit()) abandon(std::move(share));
}

// Each thread owns a share of the core, so that a runtime released while some of its threads
// cannot be joined (the releasing thread is one of them, or they are inside a blocking call)
// can detach them, and the last one out frees the core. The thread counts as left only once its
// share is gone (freeing the core may run what the tasks left behind): `counted` goes after the
// body.
void run_thread([[maybe_unused]] RunningThread counted, std::shared_ptr<Core> core, asio::io_context& context) {
  {
    thread_local const ThreadMark mark;
    std::shared_ptr<Core> held = std::move(core);
    tl_core = held.get();
    const bool io_worker = &context == &held->io;
    if (io_worker) tl_worker_blocking = &held->blocking;
    // Named (at most 15 characters) so that a profiler or debugger tells the session's threads
    // from the caller's.
    pthread_setname_np(pthread_self(), io_worker ? "solvane-io" : "solvane-block");
    context.run();
    tl_worker_blocking = nullptr;
    tl_core = nullptr;
    let_go(std::move(held));
  }
}

// Records a new runtime, unless the process is exiting.
bool register_core(const std::shared_ptr<Core>& core) {
  Registry& r = registry();
  std::lock_guard lk(r.mutex);
  if (r.closed) return false;
  std::erase_if(r.cores, [](const std::weak_ptr<Core>& c) { return c.expired(); });
  r.cores.push_back(core);
  return true;
}
}  // namespace

const Core* current_core() { return tl_core; }

asio::io_context* current_worker_blocking_context() { return tl_worker_blocking; }

std::optional<std::uint64_t> Core::add_task(const CancellationToken& abort) {
  std::lock_guard lk(m_);
  if (shutting_down_) return std::nullopt;
  auto id = next_id_++;
  live_.emplace(id, abort);
  return id;
}

void Core::remove_task(std::uint64_t id) {
  std::optional<CancellationToken> removed;
  std::lock_guard lk(m_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  removed.emplace(std::move(it->second));
  live_.erase(it);
}

void Core::shut_down() {
  std::unordered_map<std::uint64_t, CancellationToken> live;
  {
    std::lock_guard lk(m_);
    shutting_down_ = true;
    live.swap(live_);
  }
  // Aborting completes every task wait at once; the completions are queued and, since
  // the contexts stop next, destroyed with the contexts, which releases the task frames.
  for (auto& [id, token] : live) token.cancel();
  io_work.reset();
  blocking_work.reset();
  io.stop();
  blocking.stop();
}

bool Core::enter_call() {
  std::lock_guard lk(m_);
  if (shutting_down_) return false;
  in_call_.insert(std::this_thread::get_id());
  return true;
}

void Core::leave_call() {
  std::lock_guard lk(m_);
  in_call_.erase(std::this_thread::get_id());
}

bool Core::detach_if_in_call(std::thread& thread) {
  std::lock_guard lk(m_);
  if (!in_call_.contains(thread.get_id())) return false;
  thread.detach();
  return true;
}

}  // namespace detail

Result<std::shared_ptr<Runtime>, std::string> Runtime::create(RuntimeOptions options) {
  auto core = std::make_shared<detail::Core>();
  core->io_work.emplace(core->io.get_executor());
  core->blocking_work.emplace(core->blocking.get_executor());
  if (!detail::register_core(core)) return Err{std::string("the process is exiting")};
  std::shared_ptr<Runtime> runtime(new Runtime(core));
  try {
    core->threads.reserve(options.workers + options.blocking_threads);
    for (unsigned i = 0; i < options.workers; ++i)
      core->threads.emplace_back(detail::run_thread, detail::RunningThread(true), core, std::ref(core->io));
    for (unsigned i = 0; i < options.blocking_threads; ++i)
      core->threads.emplace_back(detail::run_thread, detail::RunningThread(false), core, std::ref(core->blocking));
  } catch (const std::system_error& e) {
    return Err{std::string("failed to start the runtime's threads: ") + e.what()};
  }
  return runtime;
}

Runtime::~Runtime() {
  if (core_->inherited()) {
    abandon(std::move(core_));
    return;
  }
  core_->shut_down();
  const bool own_thread = is_own_thread();
  for (auto& t : core_->threads) {
    if (!t.joinable()) continue;
    if (own_thread)
      t.detach();
    else if (!core_->detach_if_in_call(t))
      t.join();
  }
  core_.reset();
}

void Runtime::stop_detached() {
  if (core_->inherited()) return;
  core_->shut_down();
  for (auto& t : core_->threads)
    if (t.joinable()) t.detach();
}

void stop_all_for_exit(std::chrono::milliseconds grace, std::chrono::milliseconds io_limit) {
  detail::Registry& r = detail::registry();
  std::vector<std::shared_ptr<detail::Core>> live;
  {
    std::lock_guard lk(r.mutex);
    r.closed = true;
    for (const auto& c : r.cores)
      if (auto core = c.lock(); core && !core->inherited()) live.push_back(std::move(core));
    r.cores.clear();
  }
  for (const auto& core : live) core->shut_down();
  // Our shares go before the wait; a thread that leaves from now on keeps its own for good
  // (see let_go), so no core is destroyed while the exit handlers run.
  live.clear();
  // A stopped I/O worker only finishes the handler it is running, but on a busy machine that
  // can take well over the grace (a handshake's hashing or TLS work), and a worker still inside
  // the crypto library when the exit handlers tear it down crashes the process: the I/O
  // workers get a wait of their own. A thread of the blocking pool may be stuck in a system
  // call (name resolution) for long, also one that a release left behind: it gets the grace
  // and is then left behind; when its call ends it only completes its task into a stopped
  // context, touching nothing that the exit tears down.
  const auto started = std::chrono::steady_clock::now();
  std::unique_lock lk(r.mutex);
  r.left.wait_for(lk, io_limit, [&] { return r.running_io == 0; });
  r.left.wait_until(lk, started + grace, [&] { return r.running == 0; });
}

bool stopped_for_exit() {
  detail::Registry& r = detail::registry();
  std::lock_guard lk(r.mutex);
  return r.closed;
}

bool on_io_worker() { return detail::current_worker_blocking_context() != nullptr; }

bool on_runtime_thread() { return detail::current_core() != nullptr; }

bool is_runtime_thread(pthread_t thread) {
  detail::Registry& r = detail::registry();
  std::lock_guard lk(r.mutex);
  return r.threads.contains(thread);
}

void post_to_own_blocking(Waker w) {
  if (asio::io_context* blocking = detail::current_worker_blocking_context())
    asio::post(*blocking, [w = std::move(w)]() mutable { w.wake(); });
}

Waker Runtime::deferred(Waker inner) const {
  return Waker([core = std::weak_ptr<detail::Core>(core_), inner = std::move(inner)]() mutable {
    if (auto c = core.lock(); c && !c->inherited())
      asio::post(c->blocking, [w = std::move(inner)]() mutable { w.wake(); });
  });
}

}  // namespace solvane::runtime

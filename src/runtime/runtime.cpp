#include "runtime/runtime.hpp"

#include <system_error>

#include <pthread.h>

namespace solvane::runtime {

namespace detail {

namespace {
thread_local const Core* tl_core = nullptr;
thread_local asio::io_context* tl_worker_blocking = nullptr;

// Each thread owns a share of the core, so that a runtime released on one of its own
// threads can detach them and the last one out frees the core.
void run_thread(std::shared_ptr<Core> core, asio::io_context& context) {
  tl_core = core.get();
  const bool io_worker = &context == &core->io;
  if (io_worker) tl_worker_blocking = &core->blocking;
  // Named (at most 15 characters) so that a profiler or debugger tells the session's threads
  // from the caller's.
  pthread_setname_np(pthread_self(), io_worker ? "solvane-io" : "solvane-block");
  context.run();
  tl_worker_blocking = nullptr;
  tl_core = nullptr;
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

}  // namespace detail

Result<std::shared_ptr<Runtime>, std::string> Runtime::create(RuntimeOptions options) {
  auto core = std::make_shared<detail::Core>();
  core->io_work.emplace(core->io.get_executor());
  core->blocking_work.emplace(core->blocking.get_executor());
  std::shared_ptr<Runtime> runtime(new Runtime(core));
  try {
    core->threads.reserve(options.workers + options.blocking_threads);
    for (unsigned i = 0; i < options.workers; ++i)
      core->threads.emplace_back(detail::run_thread, core, std::ref(core->io));
    for (unsigned i = 0; i < options.blocking_threads; ++i)
      core->threads.emplace_back(detail::run_thread, core, std::ref(core->blocking));
  } catch (const std::system_error& e) {
    return Err{std::string("failed to start the runtime's threads: ") + e.what()};
  }
  return runtime;
}

Runtime::~Runtime() {
  core_->shut_down();
  const bool own_thread = is_own_thread();
  for (auto& t : core_->threads) {
    if (!t.joinable()) continue;
    if (own_thread)
      t.detach();
    else
      t.join();
  }
  core_.reset();
}

void Runtime::stop_detached() {
  core_->shut_down();
  for (auto& t : core_->threads)
    if (t.joinable()) t.detach();
}

bool on_io_worker() { return detail::current_worker_blocking_context() != nullptr; }

bool on_runtime_thread() { return detail::current_core() != nullptr; }

void post_to_own_blocking(Waker w) {
  if (asio::io_context* blocking = detail::current_worker_blocking_context())
    asio::post(*blocking, [w = std::move(w)]() mutable { w.wake(); });
}

Waker Runtime::deferred(Waker inner) const {
  return Waker([core = std::weak_ptr<detail::Core>(core_), inner = std::move(inner)]() mutable {
    if (auto c = core.lock())
      asio::post(c->blocking, [w = std::move(inner)]() mutable { w.wake(); });
  });
}

}  // namespace solvane::runtime

// Runtime and tasks: results, aborts, faults, blocking work, shutdown from outside and
// from the runtime's own threads, and the kit's waits inside coroutines.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "runtime/coroutine.hpp"

#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"

namespace solvane::runtime {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

std::shared_ptr<Runtime> make_runtime() {
  auto r = Runtime::create();
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

template <class T>
JoinResult<T> join(const JoinHandle<T>& h) {
  auto w = h.wait();
  return block_on(w);
}

// Sums the queue's items until it ends, or stops when aborted.
awaitable<int> summer(AbortSignal abort, Receiver<int> rx) {
  int sum = 0;
  for (;;) {
    auto next = rx.wait();
    if (!co_await until_aborted(abort, next)) co_return -1;
    auto item = next.take();
    if (!item) co_return sum;
    sum += *item;
  }
}

TEST(Runtime, TaskResultReachesTheJoiner) {
  auto rt = make_runtime();
  auto h = rt->spawn([](AbortSignal) -> awaitable<int> { co_return 42; });
  auto r = join(h);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 42);
  EXPECT_TRUE(h.is_finished());
}

TEST(Runtime, TaskReadsAQueueFedFromAnotherThread) {
  auto rt = make_runtime();
  auto [tx, rx] = unbounded_queue<int>();
  auto h = rt->spawn([rx = std::move(rx)](AbortSignal abort) mutable { return summer(abort, std::move(rx)); });
  std::thread producer([tx = std::move(tx)] {
    for (int i = 1; i <= 100; ++i) ASSERT_TRUE(tx.send(i).ok());
  });
  producer.join();
  auto r = join(h);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 5050);
}

TEST(Runtime, AbortStopsAWaitingTaskAndReleasesWhatItHeld) {
  auto rt = make_runtime();
  auto [tx, rx] = unbounded_queue<int>();
  auto h = rt->spawn([rx = std::move(rx)](AbortSignal abort) mutable { return summer(abort, std::move(rx)); });
  ASSERT_TRUE(tx.send(1).ok());
  h.abort();
  auto r = join(h);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_aborted());
  // The task's frame is gone with its receiver, so the queue is closed for senders.
  for (int i = 0; i < 200 && !tx.is_closed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(tx.is_closed());
  h.abort();  // aborting a finished task has no effect
}

TEST(Runtime, EscapingExceptionIsAFault) {
  auto rt = make_runtime();
  auto h = rt->spawn([](AbortSignal) -> awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  });
  auto r = join(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, JoinError::Kind::Faulted);
  EXPECT_EQ(r.error().detail, "boom");
}

TEST(Runtime, BlockingWorkRunsOnTheRuntimesThreadsAndTasksCanAwaitIt) {
  auto rt = make_runtime();
  auto handle = rt->handle();
  auto h = rt->spawn([handle](AbortSignal abort) -> awaitable<bool> {
    auto job = handle.spawn_blocking([] {
      std::this_thread::sleep_for(10ms);
      return detail::current_core() != nullptr;
    });
    auto w = job.wait();
    if (!co_await until_aborted(abort, w)) co_return false;
    auto r = w.take();
    co_return r.ok() && r.value();
  });
  auto r = join(h);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value());
}

TEST(Runtime, ShutdownAbortsTasksThatWaitForever) {
  auto rt = make_runtime();
  auto [tx, rx] = unbounded_queue<int>();
  auto h = rt->spawn([rx = std::move(rx)](AbortSignal abort) mutable { return summer(abort, std::move(rx)); });
  rt.reset();
  auto r = join(h);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_aborted());
  EXPECT_TRUE(tx.is_closed());
  // A handle outliving its runtime refuses new work.
  auto again = RuntimeHandle().spawn([](AbortSignal) -> awaitable<int> { co_return 1; });
  EXPECT_FALSE(join(again).ok());
}

TEST(Runtime, ReleasedFromItsOwnWorkerThreadWithoutDeadlock) {
  auto rt = make_runtime();
  std::promise<bool> released;
  auto fut = released.get_future();
  auto* raw = rt.get();
  // The task holds the last reference and drops it on a worker thread.
  auto h = rt->spawn([rt = std::move(rt), &released, raw](AbortSignal) mutable -> awaitable<void> {
    const bool own = raw->is_own_thread();
    rt.reset();
    released.set_value(own);
    co_return;
  });
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST(Runtime, FairSelectInsideATask) {
  auto rt = make_runtime();
  auto h = rt->spawn([](AbortSignal) -> awaitable<int> {
    CancellationToken a, b;
    a.cancel();
    b.cancel();
    int firsts = 0;
    for (int i = 0; i < 400; ++i) {
      auto wa = a.wait();
      auto wb = b.wait();
      if (co_await async_select(Order::Fair, use_awaitable, wa, wb) == 0) ++firsts;
    }
    co_return firsts;
  });
  auto r = join(h);
  ASSERT_TRUE(r.ok());
  EXPECT_GT(r.value(), 100);
  EXPECT_LT(r.value(), 300);
}

TEST(Runtime, ManyConcurrentRoundTripsThroughOneServerTask) {
  // Clients on plain threads send (value, reply channel) pairs; one task answers. Under
  // ThreadSanitizer this exercises every lock and waker path of the kit.
  auto rt = make_runtime();
  using Job = std::pair<int, OneshotSender<int>>;
  auto [tx, rx] = unbounded_queue<Job>();
  auto server = rt->spawn([rx = std::move(rx)](AbortSignal abort) mutable -> awaitable<int> {
    int served = 0;
    for (;;) {
      auto next = rx.wait();
      if (!co_await until_aborted(abort, next)) co_return served;
      auto job = next.take();
      if (!job) co_return served;
      (void)std::move(job->second).send(job->first * 2);
      ++served;
    }
  });
  constexpr int kClients = 6, kCalls = 300;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([c, tx = tx] {
      for (int i = 0; i < kCalls; ++i) {
        auto [reply_tx, reply_rx] = oneshot<int>();
        ASSERT_TRUE(tx.send(Job{c * 1000 + i, std::move(reply_tx)}).ok());
        auto w = reply_rx.wait();
        auto r = block_on(w);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value(), (c * 1000 + i) * 2);
      }
    });
  }
  for (auto& t : clients) t.join();
  tx.reset();
  auto r = join(server);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), kClients * kCalls);
}

TEST(Runtime, DeferredWakerKeepsTheCompletingThreadFree) {
  // A waker that has to wait (as one needing the interpreter lock may) must not hold up
  // the thread that delivers replies when it is deferred to the blocking-work threads.
  auto rt = make_runtime();
  auto [slow_tx, slow_rx] = oneshot<int>();
  auto [fast_tx, fast_rx] = oneshot<int>();
  std::promise<void> slow_woken;
  (void)slow_rx.poll(rt->deferred(Waker([&] {
    std::this_thread::sleep_for(200ms);
    slow_woken.set_value();
  })));
  (void)fast_rx.poll(Waker());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(std::move(slow_tx).send(1).ok());
  ASSERT_TRUE(std::move(fast_tx).send(2).ok());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, 50ms);
  slow_woken.get_future().wait();
}

TEST(Runtime, WorkFoundOnAnIoWorkerMovesToItsBlockingThreads) {
  auto rt = make_runtime();
  EXPECT_FALSE(on_io_worker());
  EXPECT_FALSE(on_runtime_thread());
  std::promise<std::pair<bool, bool>> seen;  // (on a worker in the task, on a worker where it ran)
  auto h = rt->spawn([&](AbortSignal) -> awaitable<void> {
    const bool in_task = on_io_worker() && on_runtime_thread();
    post_to_own_blocking(Waker([&, in_task] {
      seen.set_value({in_task, on_io_worker() || !rt->is_own_thread() || !on_runtime_thread()});
    }));
    co_return;
  });
  ASSERT_TRUE(join(h).ok());
  auto [in_task, where] = seen.get_future().get();
  EXPECT_TRUE(in_task);
  EXPECT_FALSE(where) << "runs on one of the runtime's own blocking-work threads";
  auto blocking = rt->spawn_blocking([] { return std::pair{on_io_worker(), on_runtime_thread()}; });
  EXPECT_EQ(join(blocking).value(), std::pair(false, true));
}

TEST(Runtime, ThreadsAreNamedForTheirRole) {
  auto rt = make_runtime();
  auto name = [] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return std::string(buf);
  };
  auto io = rt->spawn([&](AbortSignal) -> awaitable<std::string> { co_return name(); });
  auto blocking = rt->spawn_blocking(name);
  EXPECT_EQ(join(io).value(), "solvane-io");
  EXPECT_EQ(join(blocking).value(), "solvane-block");
}

// Counts the runtime threads' thread-local objects destroyed at their threads' end, by whether
// the thread was still known as a runtime's then.
std::atomic<int> g_ended_known{0}, g_ended_unknown{0};
struct EndProbe {
  ~EndProbe() { ++(is_runtime_thread(pthread_self()) ? g_ended_known : g_ended_unknown); }
};

// A runtime's threads are known by their ids to any thread, until they have ended: to the last
// of their thread-local objects' destructors (made after the thread started), and no longer
// after the release has joined them. Other threads never are.
TEST(Runtime, ItsThreadsAreKnownByIdUntilTheyHaveEnded) {
  EXPECT_FALSE(is_runtime_thread(pthread_self()));
  auto rt = make_runtime();
  auto io = rt->spawn([](AbortSignal) -> awaitable<pthread_t> {
    thread_local const EndProbe probe;
    (void)probe;
    co_return pthread_self();
  });
  auto blocking = rt->spawn_blocking([] {
    thread_local const EndProbe probe;
    (void)probe;
    return pthread_self();
  });
  const pthread_t io_thread = join(io).value(), blocking_thread = join(blocking).value();
  EXPECT_TRUE(is_runtime_thread(io_thread));
  EXPECT_TRUE(is_runtime_thread(blocking_thread));
  bool other_known = true;
  std::thread([&] { other_known = is_runtime_thread(pthread_self()); }).join();
  EXPECT_FALSE(other_known);
  rt.reset();
  EXPECT_EQ(g_ended_known, 2);
  EXPECT_EQ(g_ended_unknown, 0);
  EXPECT_FALSE(is_runtime_thread(io_thread));
  EXPECT_FALSE(is_runtime_thread(blocking_thread));
}

// A blocking call that holds its thread until the test lets it go (a name resolution that takes
// its time), or for ten seconds at most: a release that waits for it fails the test instead of
// hanging it. It returns `result`.
class HeldCall {
 public:
  template <class R>
  auto job(R result) {
    return [entered = std::move(entered_), go = let_go_.get_future(), result = std::move(result)]() mutable {
      entered.set_value(gettid());
      go.wait_for(10s);
      return std::move(result);
    };
  }
  bool entered_within(std::chrono::seconds limit) {
    if (thread_entered_.wait_for(limit) != std::future_status::ready) return false;
    thread_ = thread_entered_.get();
    return true;
  }
  void let_go() { let_go_.set_value(); }
  // The thread that ran the call has exited, by `limit`: a thread nobody joins must be gone
  // before the test ends, or a death test forking next would find it still there. Polled:
  // nothing tells another thread when a detached one has gone.
  bool thread_left_within(std::chrono::seconds limit) const {
    const std::string task = "/proc/self/task/" + std::to_string(thread_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (access(task.c_str(), F_OK) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  std::promise<pid_t> entered_;
  std::future<pid_t> thread_entered_ = entered_.get_future();
  std::promise<void> let_go_;
  pid_t thread_ = 0;
};

// The release cannot join a thread inside a blocking call without waiting for the call: it
// leaves the thread behind and returns. The call ends in the background, its result goes
// nowhere, and the thread leaves on its own, the last one out freeing what the threads shared.
TEST(Runtime, ReleaseLeavesAThreadInsideABlockingCallBehind) {
  auto rt = make_runtime();
  const RuntimeHandle handle = rt->handle();
  HeldCall held;
  auto result = std::make_shared<int>(7);
  const std::weak_ptr<int> result_seen = result;
  (void)rt->spawn_blocking(held.job(std::move(result)));  // nobody waits for its result
  ASSERT_TRUE(held.entered_within(10s));
  const auto start = std::chrono::steady_clock::now();
  rt.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  held.let_go();
  ASSERT_TRUE(held.thread_left_within(10s)) << "the thread leaves once its call returns";
  EXPECT_TRUE(result_seen.expired()) << "the call's result went with it";
  EXPECT_FALSE(handle.executor()) << "the last thread out freed the runtime";
}

// The one blocking-work thread is inside a call until after the runtime has stopped, so neither
// the work posted behind it nor the job queued behind it ever runs; what they own is released
// with the runtime, and the job reports that it was aborted.
TEST(Runtime, WorkQueuedOnAStoppingRuntimeIsDroppedUncalled) {
  auto created = Runtime::create(RuntimeOptions{3, 1});
  ASSERT_TRUE(created.ok());
  auto rt = std::move(created).value();
  HeldCall held;
  (void)rt->spawn_blocking(held.job(0));
  ASSERT_TRUE(held.entered_within(10s));
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto posted_owns = std::make_shared<int>(1), queued_owns = std::make_shared<int>(2);
  const std::weak_ptr<int> posted_seen = posted_owns, queued_seen = queued_owns;
  auto poster = rt->spawn([&](AbortSignal) -> awaitable<void> {
    post_to_own_blocking(Waker([ran, owned = std::move(posted_owns)] { ++*ran; }));
    co_return;
  });
  ASSERT_TRUE(join(poster).ok());
  auto queued = rt->spawn_blocking([ran, owned = std::move(queued_owns)] { return ++*ran; });
  rt.reset();  // leaves the held thread behind
  held.let_go();
  ASSERT_TRUE(held.thread_left_within(10s));
  EXPECT_EQ(*ran, 0);
  EXPECT_TRUE(posted_seen.expired());
  EXPECT_TRUE(queued_seen.expired());
  auto outcome = join(queued);
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().is_aborted());
}

// The process's exit stops every runtime, those still held included (a task waiting on them),
// sees their threads leave well within the grace, refuses new runtimes and tasks, and keeps what
// the threads shared. Exits 0 when all of that holds.
[[noreturn]] void stop_all_and_check() {
  auto held = make_runtime();
  const RuntimeHandle handle = held->handle();
  auto [tx, rx] = unbounded_queue<int>();
  auto h = held->spawn([rx = std::move(rx)](AbortSignal abort) mutable { return summer(abort, std::move(rx)); });
  const auto start = std::chrono::steady_clock::now();
  stop_all_for_exit(10s, 10s);
  const bool threads_left = std::chrono::steady_clock::now() - start < 5s;
  const bool refused = !Runtime::create().ok();
  const bool no_work = !join(held->spawn([](AbortSignal) -> awaitable<int> { co_return 1; })).ok();
  held.reset();  // releasing it later still works: its threads have left, the join is immediate
  // What the threads shared is kept, not freed: the process's exit handlers may be tearing
  // down what freeing it would touch.
  const bool kept = handle.executor().has_value();
  std::exit(threads_left && refused && no_work && kept ? 0 : 1);
}

// In a child process: the refusal is for the whole process.
TEST(Runtime, StopAllForExitStopsHeldRuntimesAndRefusesNewOnes) {
  EXPECT_EXIT(stop_all_and_check(), ::testing::ExitedWithCode(0), "");
}

// A stopped I/O worker still finishes the handler it is running: the exit waits for it beyond
// the grace (the process's exit handlers would tear down what it uses), while a thread stuck in
// a blocking call is left behind once the grace is over. Exits 0 when both hold.
[[noreturn]] void stop_all_waits_for_busy_io_workers() {
  auto rt = make_runtime();
  std::atomic<bool> busy_started = false, busy_done = false;
  std::promise<void> never;
  auto stuck = rt->spawn_blocking([f = never.get_future().share()] {
    f.wait();
    return 0;
  });
  auto busy = rt->spawn([&](AbortSignal) -> awaitable<int> {
    busy_started = true;
    // Work that never suspends, as a handshake's hashing on a starved machine.
    const auto until = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < until) {
    }
    busy_done = true;
    co_return 1;
  });
  while (!busy_started) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  stop_all_for_exit(100ms, 10s);
  const auto took = std::chrono::steady_clock::now() - start;
  const bool waited_for_the_worker = busy_done.load();
  const bool left_the_stuck_one = took < 5s;
  std::_Exit(waited_for_the_worker && left_the_stuck_one ? 0 : 1);
}

TEST(Runtime, StopAllForExitWaitsForBusyIoWorkersButNotForStuckBlockingCalls) {
  EXPECT_EXIT(stop_all_waits_for_busy_io_workers(), ::testing::ExitedWithCode(0), "");
}

// What a forked child does with a runtime it inherited, whose threads it does not have: the
// runtime says so, refuses work at once, and its release and the child's exit wait for none of
// those threads. Exits 0 when all of that holds; starts no thread.
[[noreturn]] void use_inherited_runtime(std::shared_ptr<Runtime> rt) {
  const auto start = std::chrono::steady_clock::now();
  const bool inherited = rt->inherited();
  const bool no_task = !join(rt->spawn([](AbortSignal) -> awaitable<int> { co_return 1; })).ok();
  const bool no_blocking_work = !join(rt->spawn_blocking([] { return 1; })).ok();
  rt.reset();  // abandoned: there is nothing to stop or join here
  stop_all_for_exit(5s, 5s);
  const bool at_once = std::chrono::steady_clock::now() - start < 2s;
  std::_Exit(inherited && no_task && no_blocking_work && at_once ? 0 : 1);
}

TEST(Runtime, AForkedChildNeverUsesStopsOrWaitsForItsParentsRuntime) {
  auto rt = make_runtime();
  EXPECT_FALSE(rt->inherited());
  auto [tx, rx] = unbounded_queue<int>();
  auto h = rt->spawn([rx = std::move(rx)](AbortSignal abort) mutable { return summer(abort, std::move(rx)); });
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) use_inherited_runtime(std::move(rt));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The parent's runtime and its task are untouched.
  {
    auto sender = std::move(tx);
    ASSERT_TRUE(sender.send(5).ok());
  }  // the queue ends
  auto sum = join(h);
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(sum.value(), 5);
}

// The exit status of a child process: 0 when it answered as expected.
int exit_status(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Forks a child that exits 0 when ends_with_its_threads() says `expected` there, and returns its
// exit status.
int child_says(bool expected) {
  const pid_t child = fork();
  if (child == 0) std::_Exit(ends_with_its_threads() == expected ? 0 : 1);
  return child < 0 ? -1 : exit_status(child);
}

// Which processes end only when their last thread ends: not this one (whose initial thread runs
// the tests) nor a child forked on its initial thread; a child forked on another thread, and a
// child of that one, although forked on the only thread there, whose id is its process's. (No
// thread is started in a child: ThreadSanitizer ends a child of a multi-threaded process that
// does.)
TEST(Fork, AChildForkedOnAnotherThreadEndsWithItsThreads) {
  EXPECT_FALSE(ends_with_its_threads());
  EXPECT_EQ(child_says(false), 0);
  int status = -1;
  std::thread([&] {
    const pid_t child = fork();
    if (child == 0) std::_Exit(ends_with_its_threads() && child_says(true) == 0 ? 0 : 1);
    status = child < 0 ? -1 : exit_status(child);
  }).join();
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(ends_with_its_threads()) << "the forks changed nothing here";
}

}  // namespace
}  // namespace solvane::runtime

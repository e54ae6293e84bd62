#include "runtime/fork.hpp"

#include <atomic>

#include <pthread.h>
#include <unistd.h>

namespace solvane::runtime {
namespace {

std::atomic<std::uint64_t> g_generation{0};

// False once some fork on the way to this process happened on a thread that returns into no
// main() (see ends_with_its_threads).
std::atomic<bool> g_main_returns{true};
// Set by the forking thread just before its fork: the child, whose only thread is a copy of
// it, reads its own copy, which no other thread's fork can overwrite meanwhile.
thread_local bool tl_forking_thread_returns_from_main = false;

// Runs in the parent, on the thread that forks. The initial thread's id is the process's.
void about_to_fork() {
  tl_forking_thread_returns_from_main = g_main_returns.load(std::memory_order_relaxed) && gettid() == getpid();
}

// Runs in the child, right after the fork, on its only thread.
void forked_child() {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  g_main_returns.store(tl_forking_thread_returns_from_main, std::memory_order_relaxed);
}

// Registered as the library loads, not when the first object is stamped: a child forked on
// another thread may start its first runtime after a fork that came before any.
const bool g_watching_forks = pthread_atfork(about_to_fork, nullptr, forked_child) == 0;

// Process-wide and never destroyed, so that what it holds stays reachable.
std::atomic<detail::Abandoned*>& abandoned() {
  static std::atomic<detail::Abandoned*>& head = *new std::atomic<detail::Abandoned*>(nullptr);
  return head;
}

}  // namespace

std::uint64_t process_generation() {
  (void)g_watching_forks;
  return g_generation.load(std::memory_order_relaxed);
}

bool ends_with_its_threads() { return !g_main_returns.load(std::memory_order_relaxed); }

void note_ends_with_its_threads() { g_main_returns.store(false, std::memory_order_relaxed); }

namespace detail {

void keep_forever(std::unique_ptr<Abandoned> kept) {
  Abandoned* node = kept.release();
  auto& head = abandoned();
  node->next = head.load(std::memory_order_relaxed);
  while (!head.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

}  // namespace detail
}  // namespace solvane::runtime

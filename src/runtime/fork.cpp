#include "runtime/fork.hpp"

#include <atomic>

#include <pthread.h>

namespace solvane::runtime {
namespace {

std::atomic<std::uint64_t> g_generation{0};

// Runs in the child, right after the fork, on its only thread.
void forked_child() { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Process-wide and never destroyed, so that what it holds stays reachable.
std::atomic<detail::Abandoned*>& abandoned() {
  static std::atomic<detail::Abandoned*>& head = *new std::atomic<detail::Abandoned*>(nullptr);
  return head;
}

}  // namespace

std::uint64_t process_generation() {
  static const bool counting = pthread_atfork(nullptr, nullptr, forked_child) == 0;
  (void)counting;
  return g_generation.load(std::memory_order_relaxed);
}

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

/*
 * Implements raising a token and a wait's registration under the shared state's mutex. Each wait
 * holds at most one waiter slot, keyed by an id; later polls replace its waker, and cancel empties
 * the list.
 */
#include "runtime/cancellation.hpp"

namespace solvane::runtime {

void CancellationToken::cancel() const {
  std::vector<std::pair<std::uint64_t, Waker>> waiters;
  {
    std::lock_guard lk(s_->m);
    // A second cancel returns here and wakes nobody.
    if (s_->cancelled.exchange(true)) return;
    waiters.swap(s_->waiters);
  }
  // Wakers run after the lock is released, so a callback may touch the token.
  for (auto& [id, waker] : waiters) waker.wake();
}

bool CancellationToken::Wait::poll_keep(Waker& w) {
  if (done_) return true;
  // Declared before the lock so the old waker is destroyed only after unlocking.
  Waker replaced;
  auto& s = *s_;
  std::lock_guard lk(s.m);
  if (s.cancelled.load()) {
    done_ = true;
    return true;
  }
  // A repeated poll swaps its waker in place instead of adding a second slot.
  if (id_) {
    for (auto& [id, waker] : s.waiters) {
      if (id == *id_) {
        replaced = std::exchange(waker, std::move(w));
        return false;
      }
    }
  }
  id_ = s.next_id++;
  s.waiters.emplace_back(*id_, std::move(w));
  return false;
}

void CancellationToken::Wait::unregister() {
  if (!id_ || !s_) return;
  Waker removed;
  auto& s = *s_;
  std::lock_guard lk(s.m);
  for (auto it = s.waiters.begin(); it != s.waiters.end(); ++it) {
    if (it->first == *id_) {
      removed = std::move(it->second);
      s.waiters.erase(it);
      break;
    }
  }
  id_.reset();
}

}  // namespace solvane::runtime

// Cancellation token: a flag that any thread may raise once, with any number of waiters.
// Copies share one token. A DropGuard raises it when released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/wait.hpp"
#include "runtime/waker.hpp"

namespace solvane::runtime {

namespace detail {
struct TokenState {
  std::mutex m;
  std::atomic<bool> cancelled{false};
  std::uint64_t next_id = 0;
  std::vector<std::pair<std::uint64_t, Waker>> waiters;
};
}  // namespace detail

class CancellationToken {
 public:
  CancellationToken() : s_(std::make_shared<detail::TokenState>()) {}

  // Raises the token and wakes every waiter. Idempotent; any thread.
  void cancel() const;
  bool is_cancelled() const { return s_->cancelled.load(); }

  // A registered wait: polls register one waker slot, released with the wait.
  class Wait;
  Wait wait() const;

  // Completion signature void(Ready), once the token is raised.
  template <class Token>
  auto async_cancelled(Token&& token) const;

 private:
  std::shared_ptr<detail::TokenState> s_;
};

class CancellationToken::Wait {
 public:
  explicit Wait(std::shared_ptr<detail::TokenState> s) : s_(std::move(s)) {}
  Wait(Wait&& o) noexcept : s_(std::move(o.s_)), id_(std::exchange(o.id_, std::nullopt)), done_(o.done_) {}
  Wait& operator=(Wait&&) = delete;
  ~Wait() { unregister(); }

  bool poll(Waker w) { return poll_keep(w); }
  Ready take() { return {}; }

 private:
  friend class OnCancel;
  // Like poll, but leaves the waker with the caller when the token is already raised.
  bool poll_keep(Waker& w);
  void unregister();

  std::shared_ptr<detail::TokenState> s_;
  std::optional<std::uint64_t> id_;
  bool done_ = false;
};

inline CancellationToken::Wait CancellationToken::wait() const { return Wait(s_); }

template <class Token>
auto CancellationToken::async_cancelled(Token&& token) const {
  return async_take(std::forward<Token>(token), wait());
}

// Runs a callback once when the token is raised (at once, on the constructing thread, if
// it already is), unless this hook is released first. The callback runs on the cancelling
// thread with no lock held; it must be short.
class OnCancel {
 public:
  template <class F>
  OnCancel(const CancellationToken& token, F&& f) : wait_(token.wait()) {
    Waker w(std::forward<F>(f));
    if (!register_waker(w)) w.wake();
  }
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;

 private:
  bool register_waker(Waker& w) { return !wait_.poll_keep(w); }
  CancellationToken::Wait wait_;
};

// Raises the token when released, unless disarmed.
class DropGuard {
 public:
  explicit DropGuard(CancellationToken token) : token_(std::move(token)) {}
  DropGuard(DropGuard&& o) noexcept : token_(std::exchange(o.token_, std::nullopt)) {}
  DropGuard& operator=(DropGuard&&) = delete;
  ~DropGuard() {
    if (token_) token_->cancel();
  }
  void disarm() { token_.reset(); }

 private:
  std::optional<CancellationToken> token_;
};

}  // namespace solvane::runtime

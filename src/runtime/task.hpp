// Tasks: coroutines spawned on a runtime, with a join handle that can wait for the result
// and abort the task. Aborting raises the task's abort signal; the task stops at its next
// suspension point, because every wait inside a task also waits on that signal (see
// `until_aborted`) and socket operations cancel themselves through an `OnCancel` hook.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/coroutine.hpp"

#include "codec/result.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/wait.hpp"
#include "runtime/waker.hpp"

namespace solvane::runtime {

// The task's abort signal, raised by JoinHandle::abort and by the runtime's shutdown.
using AbortSignal = CancellationToken;

struct JoinError {
  enum class Kind {
    Aborted,  // aborted, or dropped unfinished by its runtime's shutdown
    Faulted,  // ended by an internal fault (an exception escaped the task)
  };
  Kind kind;
  std::string detail;

  bool is_aborted() const { return kind == Kind::Aborted; }
};

template <class T>
using JoinResult = Result<T, JoinError>;

namespace detail {

template <class T>
class TaskState {
 public:
  // The first outcome wins. A task that ends normally after its abort was requested
  // still counts as aborted.
  void complete(JoinResult<T> r) {
    Waker joiner;
    {
      std::lock_guard lk(m_);
      if (finished_) return;
      finished_ = true;
      if (r.ok() && abort.is_cancelled())
        result_.emplace(Err{JoinError{JoinError::Kind::Aborted, {}}});
      else
        result_.emplace(std::move(r));
      joiner = std::move(joiner_);
    }
    joiner.wake();
  }
  void abort_unfinished() { complete(Err{JoinError{JoinError::Kind::Aborted, {}}}); }

  Poll<JoinResult<T>> poll(Waker w) {
    Waker replaced;
    std::lock_guard lk(m_);
    if (result_) {
      JoinResult<T> out(std::move(*result_));
      result_.reset();
      taken_ = true;
      return out;
    }
    if (taken_) return JoinResult<T>(Err{JoinError{JoinError::Kind::Faulted, "result already taken"}});
    replaced = std::exchange(joiner_, std::move(w));
    return std::nullopt;
  }

  bool finished() const {
    std::lock_guard lk(m_);
    return finished_;
  }

  CancellationToken abort;

 private:
  mutable std::mutex m_;
  bool finished_ = false;
  bool taken_ = false;
  std::optional<JoinResult<T>> result_;
  Waker joiner_;
};

// Completes the task as aborted if its frame or job is destroyed before it finished.
template <class T>
struct FinishGuard {
  std::shared_ptr<TaskState<T>> state;
  FinishGuard(std::shared_ptr<TaskState<T>> s) : state(std::move(s)) {}
  FinishGuard(FinishGuard&&) noexcept = default;
  FinishGuard& operator=(FinishGuard&&) = delete;
  ~FinishGuard() {
    if (state) state->abort_unfinished();
  }
};

inline JoinError fault_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return JoinError{JoinError::Kind::Faulted, x.what()};
  } catch (...) {
    return JoinError{JoinError::Kind::Faulted, "unknown exception"};
  }
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s) : s_(std::move(s)) {}

  // Asks the task to stop at its next suspension point; no effect once it has finished.
  // Returns at once, from any thread.
  void abort() const { s_->abort.cancel(); }
  bool is_finished() const { return s_->finished(); }

  // The task's outcome, taken once; pending otherwise, keeping `waker`.
  Poll<JoinResult<T>> poll_join(Waker waker) { return s_->poll(std::move(waker)); }

  class Wait {
   public:
    explicit Wait(std::shared_ptr<detail::TaskState<T>> s) : s_(std::move(s)) {}
    bool poll(Waker w) {
      if (!out_) {
        if (auto p = s_->poll(std::move(w))) out_.emplace(std::move(*p));
      }
      return out_.has_value();
    }
    JoinResult<T> take() { return std::move(*out_); }

   private:
    std::shared_ptr<detail::TaskState<T>> s_;
    std::optional<JoinResult<T>> out_;
  };
  Wait wait() const { return Wait(s_); }

  // Completion signature void(JoinResult<T>).
  template <class Token>
  auto async_join(Token&& token) const {
    return async_take(std::forward<Token>(token), wait());
  }

 private:
  std::shared_ptr<detail::TaskState<T>> s_;
};

// Waits for `wait` inside a task unless the task is aborted first; true when the wait
// completed (its outcome is then in `wait`), false when the task must stop.
template <Pollable W>
asio::awaitable<bool> until_aborted(const AbortSignal& abort, W& wait) {
  auto aborted = abort.wait();
  std::size_t won = co_await async_select(Order::Biased, asio::use_awaitable, aborted, wait);
  co_return won == 1;
}

}  // namespace solvane::runtime

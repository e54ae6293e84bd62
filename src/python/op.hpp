// Operations: C++20 coroutines that an awaitable object polls, one step at a time, on the
// event loop's thread.
//
// An operation is written as a coroutine returning Op<T> and awaits pollables: anything with
//   std::optional<V> poll(const Waker& waker);
// that either gives its value now or keeps `waker` and calls it (from any thread) once polling
// again may give the value. Op<T> is itself such a pollable, so operations nest.
//
// Nothing runs when an Op is created; each poll resumes the coroutine only once the pollable it
// waits on has its value, so a step never spins. Destroying an Op destroys its frame at the
// current suspension point, which releases everything the operation holds.
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace solvane::py {

// Whoever ends a wait calls wake() on the waker it was given; any thread, any number of times.
class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  virtual void wake() noexcept = 0;
};
using Waker = std::shared_ptr<WakeTarget>;

template <class P>
concept Pollable = requires(P& p, const Waker& w) {
  { p.poll(w) };
};

template <Pollable P>
using PollValue = typename std::remove_cvref_t<decltype(std::declval<P&>().poll(std::declval<const Waker&>()))>::value_type;

namespace detail {

// What a suspended operation waits on: a poll function over the awaiter in its frame.
struct PollContext {
  const Waker* waker = nullptr;
  void* pending = nullptr;
  bool (*poll_pending)(void* awaiter, const Waker& waker) = nullptr;
};

template <class P>
class PollAwaiter {
 public:
  explicit PollAwaiter(P& source) : source_(source) {}
  bool await_ready() const noexcept { return false; }
  template <class Promise>
  bool await_suspend(std::coroutine_handle<Promise> h) {
    PollContext& ctx = h.promise();
    if (try_poll(this, *ctx.waker)) return false;  // ready at once: continue without suspending
    ctx.pending = this;
    ctx.poll_pending = &try_poll;
    return true;
  }
  PollValue<P> await_resume() { return std::move(*value_); }

 private:
  static bool try_poll(void* self, const Waker& waker) {
    auto* a = static_cast<PollAwaiter*>(self);
    a->value_ = a->source_.poll(waker);
    return a->value_.has_value();
  }
  P& source_;
  std::optional<PollValue<P>> value_;
};

}  // namespace detail

template <class T>
class [[nodiscard]] Op {
 public:
  struct promise_type : detail::PollContext {
    std::optional<T> result;
    std::exception_ptr fault;

    Op get_return_object() { return Op(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    template <class U>
    void return_value(U&& v) {
      result.emplace(std::forward<U>(v));
    }
    void unhandled_exception() { fault = std::current_exception(); }
    template <Pollable P>
    detail::PollAwaiter<std::remove_reference_t<P>> await_transform(P&& source) {
      return detail::PollAwaiter<std::remove_reference_t<P>>(source);
    }
  };
  using value_type = T;

  Op(Op&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Op& operator=(Op&& o) noexcept {
    if (this != &o) {
      destroy();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
  ~Op() { destroy(); }

  // Runs the operation until it waits or ends. Gives the result once it has ended (after which
  // the Op must not be polled again); rethrows an exception that escaped the coroutine.
  std::optional<T> poll(const Waker& waker) {
    if (!h_ || h_.done()) throw std::logic_error("operation polled after its end");
    promise_type& p = h_.promise();
    p.waker = &waker;
    if (p.poll_pending != nullptr) {
      if (!p.poll_pending(p.pending, waker)) return std::nullopt;
      p.poll_pending = nullptr;
      p.pending = nullptr;
    }
    h_.resume();
    if (p.fault) std::rethrow_exception(std::exchange(p.fault, nullptr));
    if (h_.done()) return std::move(p.result);
    return std::nullopt;
  }

 private:
  explicit Op(std::coroutine_handle<promise_type> h) : h_(h) {}
  void destroy() {
    if (h_) std::exchange(h_, nullptr).destroy();
  }
  std::coroutine_handle<promise_type> h_;
};

// A pollable whose value is there from the start (for operations that finish without waiting).
template <class T>
struct Ready {
  std::optional<T> value;
  std::optional<T> poll(const Waker&) { return std::move(value); }
};

}  // namespace solvane::py

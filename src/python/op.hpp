// Operations: C++20 coroutines that an awaitable object polls, one step at a time, on the
// event loop's thread.
//
// An operation is a coroutine returning Op<T>. It may co_await
//  - a wait in the runtime's style: `bool poll(Waker)` and `take()`;
//  - anything with `std::optional<V> poll(Waker)` (a one-shot receiver, say);
//  - anything with `std::optional<V> poll(WakerSource&)`, which may take several wakers:
//    another Op (operations nest), or a wait on several things at once.
// A pending wait keeps the waker it was given and calls it, from any thread, once polling
// again may succeed. Each poll gets a fresh waker from the operation's WakerSource.
//
// Nothing runs when an Op is created; a poll resumes the coroutine only once the wait it is
// suspended on has completed, so a step never spins. Destroying an Op destroys its frame at
// the current suspension point, which releases everything the operation holds.
//
// Python objects an operation holds. The cycle collector must see them, or a cycle through a
// pending call (a thread's metadata holding the call's awaitable, say) is never broken. An
// operation keeps them in its parameters, which live in its frame until it ends: a parameter
// of a type with `int traverse(visitproc, void*) const` (a PyRef, a borrowed receiver, a
// thread copy) is recorded when the frame is made, and Op::traverse visits it.
// Such parameters are taken by value (checked below), never by reference: a reference would
// show the collector an object the frame does not own. The Op being awaited is visited too,
// so nested operations are covered. Clearing is destroying the frame.
#pragma once

#include <array>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "python/waker.hpp"

// CPython's object, named here without its headers: this file is built and tested without
// the interpreter.
struct _object;

namespace solvane::py {

// Mints the wakers of one poll of an operation.
class WakerSource {
 public:
  virtual ~WakerSource() = default;
  virtual Waker make() = 0;
};

// True inside a handler (catch (...)) for an unwind that C++ cannot hold as an exception: the
// end of the thread (pthread_exit's forced unwind, which the interpreter uses to end a Python
// thread during its exit) or another language's. Such an unwind must be rethrown: catching it
// for good is undefined (glibc aborts), and the thread it ends must not go on running.
inline bool ending_thread() { return !std::current_exception(); }

// The cycle collector's visit function (visitproc).
using Visit = int (*)(_object*, void*);

namespace detail {

template <class P>
concept SourceWait = requires(P& p, WakerSource& s) {
  { *p.poll(s) };
  { p.poll(s).has_value() } -> std::same_as<bool>;
};

template <class P>
concept BoolWait = requires(P& p, Waker w) {
  { p.poll(std::move(w)) } -> std::same_as<bool>;
  p.take();
};

template <class P>
concept OptionalWait = !BoolWait<P> && !SourceWait<P> && requires(P& p, Waker w) {
  { *p.poll(std::move(w)) };
  { p.poll(std::move(w)).has_value() } -> std::same_as<bool>;
};

template <class P>
concept Awaitable = SourceWait<P> || BoolWait<P> || OptionalWait<P>;

// The value a wait gives.
template <class P>
struct WaitValue;
template <SourceWait P>
struct WaitValue<P> {
  using type = typename std::remove_cvref_t<decltype(std::declval<P&>().poll(std::declval<WakerSource&>()))>::value_type;
};
template <BoolWait P>
struct WaitValue<P> {
  using type = std::remove_cvref_t<decltype(std::declval<P&>().take())>;
};
template <OptionalWait P>
struct WaitValue<P> {
  using type = typename std::remove_cvref_t<decltype(std::declval<P&>().poll(std::declval<Waker>()))>::value_type;
};

// A parameter of an operation's frame that holds Python objects.
template <class P>
concept Traced = requires(const P& p, Visit visit, void* arg) {
  { p.traverse(visit, arg) } -> std::same_as<int>;
};

template <class P>
int traverse_one(const void* held, Visit visit, void* arg) {
  return static_cast<const P*>(held)->traverse(visit, arg);
}

// The traced parameters of one frame, recorded when the frame is made. Operations take at
// most a receiver and a couple of threads.
class FrameRefs {
 public:
  static constexpr std::size_t kMax = 4;

  template <class... Params>
  explicit FrameRefs(Params&... params) {
    static_assert((std::size_t{Traced<Params>} + ... + 0) <= kMax, "an operation holds more Python-holding parameters than recorded");
    (add(params), ...);
  }

  int traverse(Visit visit, void* arg) const {
    for (std::size_t i = 0; i < count_; ++i)
      if (int r = held_[i].visit(held_[i].param, visit, arg)) return r;
    return 0;
  }

 private:
  template <class P>
  void add(P& param) {
    if constexpr (Traced<P>) held_[count_++] = Held{&param, &traverse_one<P>};
  }
  struct Held {
    const void* param = nullptr;
    int (*visit)(const void*, Visit, void*) = nullptr;
  };
  std::array<Held, kMax> held_{};
  std::size_t count_ = 0;
};

// What a suspended operation waits on: a poll function over the awaiter in its frame, and
// the Python objects that the awaited thing holds, when it holds any.
struct PollContext {
  WakerSource* wakers = nullptr;
  void* pending = nullptr;
  bool (*poll_pending)(void* awaiter, WakerSource& wakers) = nullptr;
  int (*traverse_pending)(const void* awaiter, Visit visit, void* arg) = nullptr;
};

template <class P>
class PollAwaiter {
 public:
  using Value = typename WaitValue<P>::type;
  explicit PollAwaiter(P& source) : source_(source) {}
  bool await_ready() const noexcept { return false; }
  template <class Promise>
  bool await_suspend(std::coroutine_handle<Promise> h) {
    PollContext& ctx = h.promise();
    if (try_poll(this, *ctx.wakers)) return false;  // complete at once: go on without suspending
    ctx.pending = this;
    ctx.poll_pending = &try_poll;
    if constexpr (Traced<P>) ctx.traverse_pending = &traverse_source;
    return true;
  }
  Value await_resume() {
    if constexpr (BoolWait<P>) {
      return source_.take();
    } else {
      return std::move(*value_);
    }
  }

 private:
  static bool try_poll(void* self, WakerSource& wakers) {
    auto* a = static_cast<PollAwaiter*>(self);
    if constexpr (SourceWait<P>) {
      a->value_ = a->source_.poll(wakers);
      return a->value_.has_value();
    } else if constexpr (BoolWait<P>) {
      // The value stays with the source until the operation resumes (at once): the frame of a
      // pending operation then holds no room for it.
      return a->source_.poll(wakers.make());
    } else {
      a->value_ = a->source_.poll(wakers.make());
      return a->value_.has_value();
    }
  }
  static int traverse_source(const void* self, Visit visit, void* arg) {
    return static_cast<const PollAwaiter*>(self)->source_.traverse(visit, arg);
  }
  P& source_;
  struct NoValue {};
  [[no_unique_address]] std::conditional_t<BoolWait<P>, NoValue, std::optional<Value>> value_;
};

}  // namespace detail

template <class T>
class [[nodiscard]] Op {
 public:
  struct promise_type : detail::PollContext {
    std::optional<T> result;
    std::exception_ptr fault;
    detail::FrameRefs refs;

    // Made with the frame's copies of the operation's parameters (see the top of this file).
    template <class... Params>
    explicit promise_type(Params&... params) : refs(params...) {}

    Op get_return_object() { return Op(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    template <class U>
    void return_value(U&& v) {
      result.emplace(std::forward<U>(v));
    }
    // The end of the thread (see ending_thread) goes on unwinding; anything else is the
    // operation's fault, rethrown by poll.
    void unhandled_exception() {
      if (ending_thread()) throw;
      fault = std::current_exception();
    }
    template <class P>
      requires detail::Awaitable<std::remove_reference_t<P>>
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

  // Runs the operation until it waits or ends. Gives the result once it has ended (the Op
  // must not be polled again then); rethrows an exception that escaped the coroutine.
  std::optional<T> poll(WakerSource& wakers) {
    if (!h_ || h_.done()) throw std::logic_error("operation polled after its end");
    promise_type& p = h_.promise();
    p.wakers = &wakers;
    if (p.poll_pending != nullptr) {
      if (!p.poll_pending(p.pending, wakers)) return std::nullopt;
      p.poll_pending = nullptr;
      p.traverse_pending = nullptr;
      p.pending = nullptr;
    }
    h_.resume();
    if (p.fault) std::rethrow_exception(std::exchange(p.fault, nullptr));
    if (h_.done()) return std::move(p.result);
    return std::nullopt;
  }

  // Visits the Python objects the operation holds (interpreter lock held, as the collector
  // calls it): its parameters and what it waits on.
  int traverse(Visit visit, void* arg) const {
    if (!h_ || h_.done()) return 0;
    const promise_type& p = h_.promise();
    if (int r = p.refs.traverse(visit, arg)) return r;
    if (p.traverse_pending != nullptr) return p.traverse_pending(p.pending, visit, arg);
    return 0;
  }

 private:
  explicit Op(std::coroutine_handle<promise_type> h) : h_(h) {}
  void destroy() {
    if (h_) std::exchange(h_, nullptr).destroy();
  }
  std::coroutine_handle<promise_type> h_;
};

}  // namespace solvane::py

// Every coroutine returning an Op: a parameter that holds Python objects must be a copy the
// frame owns (see the top of this file), or the collector would count references the frame
// does not hold.
template <class T, class... Params>
struct std::coroutine_traits<solvane::py::Op<T>, Params...> {
  static_assert(((!std::is_reference_v<Params> || !solvane::py::detail::Traced<std::remove_cvref_t<Params>>) && ...),
                "an operation takes what holds Python objects by value");
  using promise_type = typename solvane::py::Op<T>::promise_type;
};

// A waker: the callback a waiting side leaves with the thing it waits for. The
// completing side calls it at most once, from its own thread, after releasing every lock
// of its own, so a waker may take other locks (the interpreter lock included) and may
// poll the same channel again. Dropping a waker without calling it is allowed and means
// "nobody needs to know any more".
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace solvane::runtime {

class Waker {
 public:
  Waker() = default;
  template <class F>
    requires(!std::same_as<std::decay_t<F>, Waker> && std::invocable<std::decay_t<F>&>)
  explicit Waker(F&& f) : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

  // Adopts any other one-shot waker with a `wake()` member (the Python layer's, say), so
  // that waits of this kit can be polled with it directly.
  template <class W>
    requires(!std::same_as<std::decay_t<W>, Waker> && !std::invocable<std::decay_t<W>&> &&
             requires(std::decay_t<W>& w) { w.wake(); })
  Waker(W&& other)  // NOLINT: implicit by design
      : Waker([w = std::forward<W>(other)]() mutable { w.wake(); }) {}

  Waker(Waker&&) noexcept = default;
  Waker& operator=(Waker&&) noexcept = default;

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Calls the callback and releases it; an empty waker does nothing. A callback must not
  // throw: it runs on a thread that cannot report the failure to anyone.
  void wake() noexcept {
    if (auto impl = std::move(impl_)) impl->call();
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Model final : Concept {
    template <class G>
    explicit Model(G&& g) : f(std::forward<G>(g)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Concept> impl_;
};

// The outcome of polling: a value once ready, nothing while pending.
template <class T>
using Poll = std::optional<T>;

// Nothing, as a value (what a cancellation wait yields).
struct Ready {
  friend bool operator==(Ready, Ready) { return true; }
};

// A wait that can be polled, the building block of select and of the Asio adaptors:
// `poll(waker)` returns true once the awaited thing has happened (the wait keeps the
// outcome for its owner to take), and otherwise keeps the waker to call when it may have
// happened. A later poll replaces the waker of an earlier one.
template <class W>
concept Pollable = requires(W& w, Waker k) {
  { w.poll(std::move(k)) } -> std::convertible_to<bool>;
};

}  // namespace solvane::runtime

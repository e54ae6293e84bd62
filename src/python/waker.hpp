// The waker an operation leaves with what it waits for: a callback called at most once, from
// whichever thread ends the wait, after that thread has released its own locks.
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace solvane::py {

class Waker {
 public:
  Waker() = default;
  template <class F>
    requires(!std::same_as<std::decay_t<F>, Waker> && std::invocable<std::decay_t<F>&>)
  explicit Waker(F&& f) : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}
  Waker(Waker&&) noexcept = default;
  Waker& operator=(Waker&&) noexcept = default;

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  void wake() noexcept {
    if (auto impl = std::move(impl_)) impl->call();
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call() noexcept = 0;
  };
  template <class F>
  struct Model final : Concept {
    template <class G>
    explicit Model(G&& g) : f(std::forward<G>(g)) {}
    void call() noexcept override { f(); }
    F f;
  };
  std::unique_ptr<Concept> impl_;
};

}  // namespace solvane::py

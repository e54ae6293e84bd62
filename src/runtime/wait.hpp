// Waiting on pollable things (see waker.hpp): select over several waits, fairly (each
// check starts at a random wait, so a wait that is always ready cannot starve the others)
// or in order; as an Asio asynchronous operation (usable with `asio::use_awaitable` and
// with handlers bound to an executor); or by blocking the calling thread.
//
// Lifetime rule for the Asio form: the waiting operation is owned by the wakers it has
// left behind, so a wait that never completes keeps its handler (and a coroutine frame)
// alive. Every task of a runtime therefore also waits on its abort signal, which the
// runtime fires when it shuts down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include "runtime/waker.hpp"

namespace solvane::runtime {

namespace asio = boost::asio;

enum class Order { Fair, Biased };

// A number below `n` from the calling thread's own generator.
std::size_t random_below(std::size_t n);

namespace detail {

// Serialises the poll passes of one waiting operation without a lock. A wake-up that
// arrives while a pass runs asks that pass to go round once more, so no wake-up is lost
// and no two passes run at once.
class PollGate {
 public:
  // True when the caller now owns the pass.
  bool enter() noexcept;
  // After a pass that found nothing: true when the caller may stop; false when a wake-up
  // arrived meanwhile and the caller must poll again.
  bool leave() noexcept;
  // The operation is complete; later wake-ups are ignored.
  void finish() noexcept { state_.store(kDone); }

 private:
  static constexpr unsigned kRunning = 1, kNotified = 2, kDone = 4;
  std::atomic<unsigned> state_{0};
};

// Polls the waits once, starting at a random one (Fair) or the first (Biased); returns the
// index of the first one found complete. Pending waits keep a waker from `make_waker`.
template <class MakeWaker, class... W>
std::optional<std::size_t> poll_waits(Order order, MakeWaker& make_waker, W&... waits) {
  constexpr std::size_t n = sizeof...(W);
  const std::size_t start = order == Order::Fair ? random_below(n) : 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    std::size_t j = 0;
    bool ready = false;
    ((j++ == i ? (ready = static_cast<bool>(waits.poll(make_waker()))) : false), ...);
    if (ready) return i;
  }
  return std::nullopt;
}

template <class Handler>
void post_completion(Handler&& handler, auto&& result) {
  using Ex = asio::associated_executor_t<std::decay_t<Handler>>;
  static_assert(!std::is_same_v<Ex, asio::system_executor>,
                "bind the handler to an executor (asio::bind_executor) before waiting");
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex, [h = std::forward<Handler>(handler), r = std::forward<decltype(result)>(result)]() mutable {
    std::move(h)(std::move(r));
  });
}

// One waiting operation: the waits (held by reference or owned), the handler and the
// step that turns the winning index into the handler's argument.
template <class Handler, class Finish, class... W>
class WaitOp : public std::enable_shared_from_this<WaitOp<Handler, Finish, W...>> {
 public:
  template <class... A>
  WaitOp(Handler handler, Finish finish, Order order, A&&... waits)
      : handler_(std::move(handler)), finish_(std::move(finish)), order_(order),
        waits_(std::in_place, std::forward<A>(waits)...) {}

  void run() {
    if (!gate_.enter()) return;
    auto make_waker = [this] { return Waker([self = this->shared_from_this()] { self->run(); }); };
    for (;;) {
      auto won = std::apply([&](auto&... w) { return poll_waits(order_, make_waker, w...); }, *waits_);
      if (won) {
        gate_.finish();
        auto result = finish_(*won, *waits_);
        // Owned waits are released now, so registrations they hold end with the wait.
        waits_.reset();
        post_completion(std::move(handler_), std::move(result));
        return;
      }
      if (gate_.leave()) return;
    }
  }

 private:
  Handler handler_;
  Finish finish_;
  Order order_;
  std::optional<std::tuple<W...>> waits_;
  PollGate gate_;
};

template <class Handler, class Finish, class... W, class... A>
void start_wait(Handler handler, Finish finish, Order order, A&&... waits) {
  auto op = std::make_shared<WaitOp<Handler, Finish, W...>>(std::move(handler), std::move(finish), order,
                                                            std::forward<A>(waits)...);
  op->run();
}

}  // namespace detail

// Completes with the index of the first wait found complete. The waits must outlive the
// operation (in a coroutine: locals of the awaiting frame).
template <class Token, Pollable... W>
auto async_select(Order order, Token&& token, W&... waits) {
  static_assert(sizeof...(W) > 0);
  return asio::async_initiate<Token, void(std::size_t)>(
      [order](auto handler, std::reference_wrapper<W>... ws) {
        auto finish = [](std::size_t i, auto&) { return i; };
        detail::start_wait<decltype(handler), decltype(finish), W&...>(std::move(handler), finish, order, ws.get()...);
      },
      token, std::ref(waits)...);
}

// Takes ownership of one wait and completes with `wait.take()` once it is complete.
template <class Token, class W>
  requires Pollable<W>
auto async_take(Token&& token, W wait) {
  using R = decltype(std::declval<W&>().take());
  return asio::async_initiate<Token, void(R)>(
      [](auto handler, W w) {
        auto finish = [](std::size_t, std::tuple<W>& ws) { return std::get<0>(ws).take(); };
        detail::start_wait<decltype(handler), decltype(finish), W>(std::move(handler), finish, Order::Biased,
                                                                   std::move(w));
      },
      token, std::move(wait));
}

// Blocks the calling thread until one of the waits is complete; returns its index. Never
// call it while holding a lock that a waker may need.
template <Pollable... W>
std::size_t block_on_select(Order order, W&... waits) {
  struct Signal {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
  };
  auto signal = std::make_shared<Signal>();
  auto make_waker = [&] {
    return Waker([signal] {
      {
        std::lock_guard lk(signal->m);
        signal->woken = true;
      }
      signal->cv.notify_one();
    });
  };
  for (;;) {
    if (auto won = detail::poll_waits(order, make_waker, waits...)) return *won;
    std::unique_lock lk(signal->m);
    signal->cv.wait(lk, [&] { return signal->woken; });
    signal->woken = false;
  }
}

template <Pollable W>
auto block_on(W& wait) {
  block_on_select(Order::Biased, wait);
  return wait.take();
}

}  // namespace solvane::runtime

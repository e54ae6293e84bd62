// One-shot channel: one value from one sender to one receiver. Releasing the sender
// without sending closes the channel; releasing the receiver makes later sends fail and
// drops a value that was sent but never received.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "codec/result.hpp"
#include "runtime/channel_error.hpp"
#include "runtime/wait.hpp"
#include "runtime/waker.hpp"

namespace solvane::runtime {

namespace detail {
// A channel waits far longer empty than full (every pending call holds one), so a value
// larger than a few words is kept on the heap once sent rather than reserved in the channel.
template <class T>
using OneshotSlot = std::conditional_t<(sizeof(T) > 64), std::unique_ptr<T>, std::optional<T>>;

template <class T>
void fill(std::optional<T>& slot, T value) {
  slot.emplace(std::move(value));
}
template <class T>
void fill(std::unique_ptr<T>& slot, T value) {
  slot = std::make_unique<T>(std::move(value));
}

template <class T>
struct OneshotState {
  std::mutex m;
  OneshotSlot<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Waker waker;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Delivers the value and wakes the receiver; gives the value back when the receiver is
  // already gone. Consumes the sender either way.
  Result<void, SendError<T>> send(T value) && {
    auto s = std::move(s_);
    Waker waker;
    {
      std::lock_guard lk(s->m);
      s->sender_gone = true;
      if (s->receiver_gone) return Err{SendError<T>{std::move(value)}};
      detail::fill(s->value, std::move(value));
      waker = std::move(s->waker);
    }
    waker.wake();
    return {};
  }

  // True once the receiver is gone: nobody waits for the value any more.
  bool is_closed() const {
    std::lock_guard lk(s_->m);
    return s_->receiver_gone;
  }

 private:
  void close() {
    if (!s_) return;
    auto s = std::move(s_);
    Waker waker;
    {
      std::lock_guard lk(s->m);
      s->sender_gone = true;
      waker = std::move(s->waker);
    }
    waker.wake();
  }

  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  using Outcome = Result<T, RecvError>;

  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // The value once sent; RecvError once the sender is gone without sending (and after the
  // value has been taken); pending otherwise, keeping `waker`.
  Poll<Outcome> poll(Waker waker) {
    Waker replaced;
    std::lock_guard lk(s_->m);
    if (s_->value) {
      Outcome out(std::move(*s_->value));
      s_->value.reset();
      return out;
    }
    if (s_->sender_gone) return Poll<Outcome>(std::in_place, Err{RecvError{}});
    replaced = std::exchange(s_->waker, std::move(waker));
    return std::nullopt;
  }

  // Whether `take_ready` has an outcome now (the value, or the sender gone), leaving it in
  // the channel; pending otherwise, keeping `waker`. A waiting side thus needs no room of its
  // own for a value it has not received yet.
  bool poll_ready(Waker waker) {
    Waker replaced;
    std::lock_guard lk(s_->m);
    if (s_->value || s_->sender_gone) return true;
    replaced = std::exchange(s_->waker, std::move(waker));
    return false;
  }
  // The outcome once poll_ready has said so.
  Outcome take_ready() {
    std::lock_guard lk(s_->m);
    if (!s_->value) return Err{RecvError{}};
    Outcome out(std::move(*s_->value));
    s_->value.reset();
    return out;
  }

  // A pollable wait on this receiver; the receiver must outlive it.
  class Wait {
   public:
    explicit Wait(OneshotReceiver& rx) : rx_(&rx) {}
    bool poll(Waker w) {
      if (!out_) {
        if (auto p = rx_->poll(std::move(w))) out_.emplace(std::move(*p));
      }
      return out_.has_value();
    }
    Outcome take() { return std::move(*out_); }

   private:
    OneshotReceiver* rx_;
    std::optional<Outcome> out_;
  };
  Wait wait() { return Wait(*this); }

  // Completion signature void(Result<T, RecvError>).
  template <class Token>
  auto async_recv(Token&& token) {
    return async_take(std::forward<Token>(token), wait());
  }

 private:
  void close() {
    if (!s_) return;
    auto s = std::move(s_);
    detail::OneshotSlot<T> dropped;
    Waker stale;
    {
      std::lock_guard lk(s->m);
      s->receiver_gone = true;
      dropped = std::exchange(s->value, {});
      stale = std::move(s->waker);
    }
  }

  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace solvane::runtime

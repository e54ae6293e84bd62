// Unbounded multi-producer, single-consumer queue. Sending never waits. The queue ends
// for the receiver when every sender is gone and the items are drained; it closes for the
// senders when the receiver is gone, and items still queued then are dropped.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "codec/result.hpp"
#include "runtime/channel_error.hpp"
#include "runtime/wait.hpp"
#include "runtime/waker.hpp"

namespace solvane::runtime {

namespace detail {
template <class T>
struct QueueState {
  std::mutex m;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_gone = false;
  Waker waker;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the item and wakes the receiver; gives the item back when the queue is closed.
  Result<void, SendError<T>> send(T item) const {
    Waker waker;
    {
      std::lock_guard lk(s_->m);
      if (s_->receiver_gone) return Err{SendError<T>{std::move(item)}};
      s_->items.push_back(std::move(item));
      waker = std::move(s_->waker);
    }
    waker.wake();
    return {};
  }

  bool is_closed() const {
    std::lock_guard lk(s_->m);
    return s_->receiver_gone;
  }

  // Lets go of this sender now (the queue ends when the last one goes).
  void reset() { release(); }

 private:
  void release() {
    if (!s_) return;
    auto s = std::move(s_);
    Waker waker;
    {
      std::lock_guard lk(s->m);
      if (--s->senders == 0) waker = std::move(s->waker);
    }
    waker.wake();
  }

  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next item; nullopt once every sender is gone and the queue is drained; pending
  // otherwise, keeping `waker`.
  Poll<std::optional<T>> poll_recv(Waker waker) {
    Waker replaced;
    std::lock_guard lk(s_->m);
    if (!s_->items.empty()) {
      std::optional<T> item(std::move(s_->items.front()));
      s_->items.pop_front();
      return item;
    }
    if (s_->senders == 0) return Poll<std::optional<T>>(std::in_place, std::nullopt);
    replaced = std::exchange(s_->waker, std::move(waker));
    return std::nullopt;
  }

  // Closes the queue for the senders and drops what is still queued. Idempotent.
  void close() {
    if (!s_) return;
    close_state(*std::exchange(s_, nullptr));
  }

  // Closes the queue as close() does, from wherever the closer is, while the receiver stays
  // where it is: for a receiver whose owner may never run again (a task of a stopped runtime).
  class Closer {
   public:
    explicit Closer(std::weak_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
    void close() const {
      if (auto s = s_.lock()) close_state(*s);
    }

   private:
    std::weak_ptr<detail::QueueState<T>> s_;
  };
  Closer closer() const { return Closer(s_); }

  class Wait {
   public:
    explicit Wait(Receiver& rx) : rx_(&rx) {}
    bool poll(Waker w) {
      if (!out_) {
        if (auto p = rx_->poll_recv(std::move(w))) out_.emplace(std::move(*p));
      }
      return out_.has_value();
    }
    std::optional<T> take() { return std::move(*out_); }

   private:
    Receiver* rx_;
    std::optional<std::optional<T>> out_;
  };
  Wait wait() { return Wait(*this); }

  // Completion signature void(std::optional<T>): the item, or nullopt at the end.
  template <class Token>
  auto async_recv(Token&& token) {
    return async_take(std::forward<Token>(token), wait());
  }

 private:
  // What is dropped goes after the lock: an item's destructor may wake another channel's waiter.
  static void close_state(detail::QueueState<T>& s) {
    std::deque<T> dropped;
    Waker stale;
    std::lock_guard lk(s.m);
    s.receiver_gone = true;
    dropped.swap(s.items);
    stale = std::move(s.waker);
  }

  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_queue() {
  auto s = std::make_shared<detail::QueueState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace solvane::runtime

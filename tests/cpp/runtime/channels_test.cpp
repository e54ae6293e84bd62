// One-shot channel, unbounded queue and cancellation token: delivery, closing from either
// side, and the waker contract (called once, outside the channel's lock).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cancellation.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/wait.hpp"

namespace solvane::runtime {
namespace {

// Counts its live instances, to see that dropped items really go.
struct Tracked {
  // Shared by all instances and all tests, so tests read a baseline before they start and compare
  // against it.
  static inline std::atomic<int> live{0};
  int v = 0;
  explicit Tracked(int x) : v(x) { ++live; }
  // A move constructor counts as well, because the moved-from object is destroyed and decrements
  // the counter too.
  Tracked(Tracked&& o) noexcept : v(o.v) { ++live; }
  // Assignment creates no object, so it leaves the count alone.
  Tracked& operator=(Tracked&&) = default;
  ~Tracked() { --live; }
};

TEST(Oneshot, DeliversTheValueAndWakesOnce) {
  auto [tx, rx] = oneshot<std::string>();
  int wakes = 0;
  // The empty first poll stores this waker; send then calls it before returning, which is why
  // wakes is already 1 on the next line.
  EXPECT_FALSE(rx.poll(Waker([&] { ++wakes; })).has_value());
  ASSERT_TRUE(std::move(tx).send("reply").ok());
  EXPECT_EQ(wakes, 1);
  auto got = rx.poll(Waker());
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok());
  EXPECT_EQ(got->value(), "reply");
  // Taken once: afterwards the channel reads as closed.
  auto again = rx.poll(Waker());
  // After the value has been taken, the channel reports the closed error instead of pending.
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->ok());
}

TEST(Oneshot, SenderReleasedWithoutValueClosesTheChannel) {
  auto [tx, rx] = oneshot<int>();
  int wakes = 0;
  EXPECT_FALSE(rx.poll(Waker([&] { ++wakes; })).has_value());
  { auto gone = std::move(tx); }
  // Releasing the sender without sending wakes the pending receiver once.
  EXPECT_EQ(wakes, 1);
  auto got = rx.poll(Waker());
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ok());
  EXPECT_STREQ(RecvError::kDisplay, "channel closed");
}

TEST(Oneshot, SendAfterReceiverGoneGivesTheValueBack) {
  auto [tx, rx] = oneshot<Tracked>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // A refused send hands the value back inside the error, so it is not lost: here v is 7.
  auto r = std::move(tx).send(Tracked(7));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().value.v, 7);
}

TEST(Oneshot, ValueSentButNeverReceivedIsDroppedWithTheReceiver) {
  const int before = Tracked::live;
  {
    auto [tx, rx] = oneshot<Tracked>();
    // The sent value lives inside the channel until both ends are released, then it is destroyed.
    ASSERT_TRUE(std::move(tx).send(Tracked(1)).ok());
    EXPECT_EQ(Tracked::live, before + 1);
  }
  EXPECT_EQ(Tracked::live, before);
}

TEST(Oneshot, WakerMayPollTheSameChannelAgain) {
  // Proves the waker runs with the channel's lock released: a re-poll would deadlock.
  auto [tx, rx] = oneshot<int>();
  std::optional<int> seen;
  // The waker polls the same receiver; since the value arrives inside that call, seen is already
  // set when send returns.
  EXPECT_FALSE(rx.poll(Waker([&, r = &rx] {
                   auto p = r->poll(Waker());
                   if (p && p->ok()) seen = p->value();
                 })).has_value());
  ASSERT_TRUE(std::move(tx).send(5).ok());
  EXPECT_EQ(seen, 5);
}

TEST(Queue, KeepsEachProducersOrderAndEndsWithTheLastSender) {
  auto [tx, rx] = unbounded_queue<std::pair<int, int>>();
  constexpr int kProducers = 4, kItems = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each producer captures its own copy of the sender, so the queue counts one sender per
    // producer plus the test's own.
    producers.emplace_back([p, s = tx] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(s.send({p, i}).ok());
    });
  }
  // Releasing the test's sender lets the queue end once every producer's copy is gone; while it is
  // kept, the loop below never sees the end.
  tx.reset();
  std::vector<int> next(kProducers, 0);
  int received = 0;
  for (;;) {
    auto wait = rx.wait();
    auto item = block_on(wait);
    if (!item) break;
    // next holds the expected index for each producer: order holds within a producer, while
    // producers may interleave freely.
    EXPECT_EQ(item->second, next[item->first]++);
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kItems);
}

TEST(Queue, ReceiverGoneRefusesSendsAndDropsQueuedItems) {
  const int before = Tracked::live;
  auto [tx, rx] = unbounded_queue<Tracked>();
  ASSERT_TRUE(tx.send(Tracked(1)).ok());
  ASSERT_TRUE(tx.send(Tracked(2)).ok());
  EXPECT_EQ(Tracked::live, before + 2);
  // Closing the receiver destroys the queued items at once, bringing live back to the baseline.
  rx.close();
  EXPECT_EQ(Tracked::live, before);
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send(Tracked(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().value.v, 3);
}

TEST(Queue, LastSenderGoneWakesTheReceiver) {
  auto [tx, rx] = unbounded_queue<int>();
  auto second = tx;
  int wakes = 0;
  EXPECT_FALSE(rx.poll_recv(Waker([&] { ++wakes; })).has_value());
  // Only the last sender's release wakes the receiver: wakes stays 0 after the first reset and
  // becomes 1 after the second.
  tx.reset();
  EXPECT_EQ(wakes, 0);
  second.reset();
  EXPECT_EQ(wakes, 1);
  auto end = rx.poll_recv(Waker());
  ASSERT_TRUE(end.has_value());
  // The outer optional is ready and the inner one is empty, meaning the queue has ended, not that
  // it is pending.
  EXPECT_FALSE(end->has_value());
}

TEST(Queue, ItemsQueuedBeforeTheEndAreStillDelivered) {
  auto [tx, rx] = unbounded_queue<int>();
  ASSERT_TRUE(tx.send(1).ok());
  // Items sent before the end are still delivered first; the end is reported only after them.
  tx.reset();
  auto first = rx.poll_recv(Waker());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 1);
  auto end = rx.poll_recv(Waker());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(Cancellation, WakesEveryWaiterOnceAndStaysRaised) {
  CancellationToken token;
  int a = 0, b = 0;
  auto wa = token.wait();
  auto wb = token.wait();
  EXPECT_FALSE(wa.poll(Waker([&] { ++a; })));
  EXPECT_FALSE(wb.poll(Waker([&] { ++b; })));
  // Re-polling replaces the waiter's waker instead of adding one.
  EXPECT_FALSE(wa.poll(Waker([&] { a += 10; })));
  // The second cancel wakes nothing more: a is 10, so only the replacing waker fired, and it fired
  // once.
  token.cancel();
  token.cancel();
  EXPECT_EQ(a, 10);
  EXPECT_EQ(b, 1);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(wa.poll(Waker()));
  // A wait made after cancellation is ready at its first poll.
  auto late = token.wait();
  EXPECT_TRUE(late.poll(Waker()));
}

TEST(Cancellation, ReleasedWaitIsNotWoken) {
  CancellationToken token;
  int wakes = 0;
  {
    auto w = token.wait();
    EXPECT_FALSE(w.poll(Waker([&] { ++wakes; })));
  }
  // The wait was released before cancel, so its waker is never called.
  token.cancel();
  EXPECT_EQ(wakes, 0);
}

TEST(Cancellation, OnCancelRunsAtOnceWhenAlreadyRaisedAndNotAfterRelease) {
  CancellationToken token;
  int runs = 0;
  { OnCancel hook(token, [&] { ++runs; }); }
  token.cancel();
  EXPECT_EQ(runs, 0);
  // Constructing a hook on a token that is already cancelled runs the callback inside the
  // constructor.
  OnCancel late(token, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(Cancellation, DropGuardRaisesUnlessDisarmed) {
  // a is cancelled by g's destructor; b's guard is disarmed first, so b stays uncancelled.
  CancellationToken a, b;
  { DropGuard g(a); }
  {
    DropGuard g(b);
    g.disarm();
  }
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
}

TEST(Select, FairStartSharesReadyWaitsAndBiasedPrefersTheFirst) {
  CancellationToken x, y;
  // Both tokens are cancelled up front, so both waits are ready in every round.
  x.cancel();
  y.cancel();
  int firsts = 0;
  constexpr int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    auto wx = x.wait();
    auto wy = y.wait();
    if (block_on_select(Order::Fair, wx, wy) == 0) ++firsts;
  }
  // With two ready waits a fair start should pick the first about half the time; the bounds of 500
  // and 1500 out of 2000 leave a wide margin.
  EXPECT_GT(firsts, kRounds / 4);
  EXPECT_LT(firsts, kRounds * 3 / 4);
  auto wx = x.wait();
  auto wy = y.wait();
  // Biased order returns index 0 whenever the first wait is ready.
  EXPECT_EQ(block_on_select(Order::Biased, wx, wy), 0u);
}

}  // namespace
}  // namespace solvane::runtime

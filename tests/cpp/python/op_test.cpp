// The operation coroutines that awaitables poll: resumption only when a wait completes,
// nesting, the three wait shapes, faults, and release of the frame.
#include "python/op.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace solvane::py {
namespace {

// Counts the wakers it mints and how often they fire.
class CountingSource final : public WakerSource {
 public:
  Waker make() override {
    ++made;
    return Waker([fired = fired_] { ++*fired; });
  }
  int fired() const { return *fired_; }
  int made = 0;

 private:
  std::shared_ptr<std::atomic<int>> fired_ = std::make_shared<std::atomic<int>>(0);
};

// A one-shot value with the optional-returning wait shape.
struct Slot {
  std::optional<int> value;
  Waker waiter;
  int polls = 0;
  std::optional<int> poll(Waker w) {
    ++polls;
    if (value) return value;
    waiter = std::move(w);
    return std::nullopt;
  }
  void set(int v) {
    value = v;
    waiter.wake();
  }
};

// The runtime's wait shape: bool poll and take.
struct FlagWait {
  Slot& slot;
  std::optional<int> got;
  bool poll(Waker w) {
    got = slot.poll(std::move(w));
    return got.has_value();
  }
  int take() { return *got; }
};

struct Tracker {
  int* live;
  explicit Tracker(int* l) : live(l) { ++*live; }
  Tracker(const Tracker&) = delete;
  ~Tracker() { --*live; }
};

Op<int> add(Slot& a, Slot& b) {
  int x = co_await a;
  FlagWait wb{b, {}};
  int y = co_await wb;
  co_return x + y;
}

Op<int> twice(Slot& a, Slot& b, Slot& c) {
  int s = co_await add(a, b);
  int t = co_await c;
  co_return s * t;
}

TEST(Op, CreationRunsNothingAndPollsResumeOnlyWhenReady) {
  Slot a, b;
  CountingSource src;
  Op<int> op = add(a, b);
  EXPECT_EQ(a.polls, 0);
  EXPECT_FALSE(op.poll(src));
  EXPECT_EQ(a.polls, 1);
  EXPECT_FALSE(op.poll(src));  // still pending: polls the wait, does not resume
  EXPECT_EQ(a.polls, 2);
  a.set(2);
  EXPECT_EQ(src.fired(), 1);
  EXPECT_FALSE(op.poll(src));  // a done, now waiting on b
  b.set(5);
  auto r = op.poll(src);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_THROW(op.poll(src), std::logic_error);
}

TEST(Op, CompletesAtFirstPollWhenEverythingIsReady) {
  Slot a, b, c;
  a.value = 1;
  b.value = 2;
  c.value = 4;
  CountingSource src;
  Op<int> op = twice(a, b, c);
  auto r = op.poll(src);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 12);
}

TEST(Op, NestedOperationsAreWokenFromAnotherThread) {
  Slot a, b, c;
  CountingSource src;
  Op<int> op = twice(a, b, c);
  ASSERT_FALSE(op.poll(src));
  std::thread([&] { a.set(3); }).join();
  ASSERT_FALSE(op.poll(src));
  std::thread([&] { b.set(4); }).join();
  ASSERT_FALSE(op.poll(src));
  std::thread([&] { c.set(2); }).join();
  EXPECT_EQ(src.fired(), 3);
  EXPECT_EQ(op.poll(src), std::optional<int>(14));
}

Op<int> faulty(Slot& a) {
  int x = co_await a;
  if (x < 0) throw std::runtime_error("negative");
  co_return x;
}

TEST(Op, AnEscapingExceptionIsRethrownByPoll) {
  Slot a;
  CountingSource src;
  Op<int> op = faulty(a);
  ASSERT_FALSE(op.poll(src));
  a.set(-1);
  EXPECT_THROW(op.poll(src), std::runtime_error);
}

Op<int> holds(Slot& a, int* live) {
  Tracker t(live);
  int x = co_await a;
  co_return x;
}

TEST(Op, DestroyingAPendingOperationReleasesItsFrame) {
  int live = 0;
  Slot a;
  CountingSource src;
  {
    Op<int> op = holds(a, &live);
    EXPECT_EQ(live, 0);  // not started
    ASSERT_FALSE(op.poll(src));
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);
}

// The interpreter ends a Python thread during its exit with pthread_exit, from inside whatever
// Python call the operation was making: the operation must let that unwind through (catching it
// for good aborts the process) and run its frame's destructors on the way.
Op<int> ended_inside(Slot& a, int* live) {
  Tracker t(live);
  int x = co_await a;
  pthread_exit(nullptr);
  co_return x;
}

struct EndedThread {
  Op<int>* op;
  Slot* slot;
  bool returned = false;
};

void* poll_until_ended(void* arg) {
  auto* run = static_cast<EndedThread*>(arg);
  CountingSource src;
  run->slot->set(1);
  (void)run->op->poll(src);
  run->returned = true;
  return nullptr;
}

TEST(Op, TheEndOfTheThreadUnwindsThroughAPollWithoutBecomingAFault) {
  int live = 0;
  Slot a;
  CountingSource src;
  Op<int> op = ended_inside(a, &live);
  ASSERT_FALSE(op.poll(src));
  EXPECT_EQ(live, 1);
  EndedThread run{&op, &a};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, &poll_until_ended, &run), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_FALSE(run.returned);
  EXPECT_EQ(live, 0);  // the frame's locals were destroyed by the unwind
}

// Stands for a parameter that holds Python objects: each visit reports its tag.
struct Held {
  int tag;
  int traverse(Visit visit, void* arg) const { return visit(reinterpret_cast<_object*>(static_cast<std::intptr_t>(tag)), arg); }
};

int record_visit(_object* o, void* arg) {
  static_cast<std::vector<int>*>(arg)->push_back(static_cast<int>(reinterpret_cast<std::intptr_t>(o)));
  return 0;
}

std::vector<int> visits(const Op<int>& op) {
  std::vector<int> seen;
  EXPECT_EQ(op.traverse(&record_visit, &seen), 0);
  return seen;
}

Op<int> inner_holding(Held held, Slot& slot) { co_return co_await slot + held.tag; }

Op<int> outer_holding(Held receiver, int plain, Held thread, Slot& slot) {
  int v = co_await inner_holding(Held{3}, slot);
  co_return v + plain + receiver.tag + thread.tag;
}

TEST(Op, TraverseVisitsHeldParametersAndTheAwaitedOperation) {
  Slot slot;
  CountingSource wakers;
  Op<int> op = outer_holding(Held{1}, 10, Held{2}, slot);
  EXPECT_EQ(visits(op), (std::vector<int>{1, 2}));  // made, not yet run: its parameters only
  EXPECT_FALSE(op.poll(wakers));
  EXPECT_EQ(visits(op), (std::vector<int>{1, 2, 3}));  // waiting inside the nested operation
  slot.set(4);
  EXPECT_EQ(op.poll(wakers), 4 + 3 + 10 + 1 + 2);
  EXPECT_TRUE(visits(op).empty());  // ended: nothing is held any more
}

}  // namespace
}  // namespace solvane::py

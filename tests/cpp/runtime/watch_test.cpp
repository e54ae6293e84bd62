// The process's watch: an object is looked at again and again, from another thread, until its
// look says it is done or it is gone; one dropped that way can be registered again.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/watch.hpp"

namespace solvane::runtime {
namespace {

using namespace std::chrono_literals;

// Counts its looks and asks to be watched for `wanted` of them.
class Counted final : public Watched {
 public:
  explicit Counted(int wanted) : wanted_(wanted) {}
  bool look(std::chrono::steady_clock::time_point) noexcept override {
    std::lock_guard lk(m_);
    ++looks_;
    thread_ = std::this_thread::get_id();
    changed_.notify_all();
    return looks_ < wanted_;
  }
  // Waits (boundedly) until it has been looked at `n` times.
  bool looked(int n) {
    std::unique_lock lk(m_);
    return changed_.wait_for(lk, 10s, [&] { return looks_ >= n; });
  }
  int looks() {
    std::lock_guard lk(m_);
    return looks_;
  }
  void want(int n) {
    std::lock_guard lk(m_);
    wanted_ = n;
  }
  std::thread::id thread() {
    std::lock_guard lk(m_);
    return thread_;
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  int looks_ = 0;
  int wanted_;
  std::thread::id thread_;
};

TEST(Watch, LooksUntilTheObjectIsDoneAndAgainOnceRegisteredAgain) {
  auto counted = std::make_shared<Counted>(3);
  watch(counted);
  ASSERT_TRUE(counted->looked(3));
  EXPECT_NE(counted->thread(), std::this_thread::get_id());
  // Done after the third look: several periods pass without another.
  std::this_thread::sleep_for(5 * kWatchPeriod);
  EXPECT_EQ(counted->looks(), 3);

  counted->want(5);
  watch(counted);
  EXPECT_TRUE(counted->looked(5));
}

TEST(Watch, AnObjectThatIsGoneIsNoLongerLookedAt) {
  auto gone = std::make_shared<Counted>(1000);
  std::weak_ptr<Counted> weak = gone;
  watch(gone);
  ASSERT_TRUE(gone->looked(1));
  gone.reset();
  // The watch held a share only while it looked: the object goes with the test's share.
  for (int i = 0; i < 100 && !weak.expired(); ++i) std::this_thread::sleep_for(kWatchPeriod);
  EXPECT_TRUE(weak.expired());
  // And the watch goes on with others.
  auto other = std::make_shared<Counted>(2);
  watch(other);
  EXPECT_TRUE(other->looked(2));
}

// How many threads of this process bear the watch's name.
int watch_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "solvane-watch";
  }
  return count;
}

bool no_watch_thread_within(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (watch_threads() != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kWatchPeriod);
  }
  return true;
}

// A thread left with nothing to do would keep a process alive whose other threads have ended.
TEST(Watch, ItsThreadLeavesOnceNothingIsWatchedAndComesBackWhenNeeded) {
  auto once = std::make_shared<Counted>(1);
  watch(once);
  ASSERT_TRUE(once->looked(1));
  EXPECT_TRUE(no_watch_thread_within(10s));
  auto again = std::make_shared<Counted>(2);
  watch(again);
  EXPECT_TRUE(again->looked(2));
  EXPECT_TRUE(no_watch_thread_within(10s));
}

}  // namespace
}  // namespace solvane::runtime

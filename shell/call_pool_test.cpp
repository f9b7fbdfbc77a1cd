/*
 * Uses gate tasks that block until opened. The tests show that no more tasks run at once than
 * there are workers, that a full queue refuses, and that destruction still runs queued tasks in
 * order.
 */
#include "shell/call_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "tests/support/wait_until.h"

namespace talvox::shell {
namespace {

using namespace std::chrono_literals;
using talvox::testing::WaitUntil;

constexpr auto kWait = 30s;

// Tasks that block until the gate opens, counting how many run at once.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};

  // Each task counts itself active, raises the recorded peak, blocks until the gate opens, then
  // counts itself done.
  std::function<void()> Task() {
    return [this] {
      const int now = ++active;
      int seen = most.load();
      // On failure compare_exchange_weak reloads seen, so the loop ends once most is at least now.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Bounded: the test opens the gate, and the deadline ends a failing run.
      WaitUntil([this] { return open.load(); }, kWait);
      --active;
      ++done;
    };
  }
};

TEST(CallPool, RunsEveryCallWithAtMostItsWorkersAtOnce) {
  Gate gate;
  {
    CallPool pool(3);
    EXPECT_EQ(pool.Workers(), 3u);
    // Three tasks hold the workers and seven wait in the default-sized queue.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Submit(gate.Task()));
    // Slow calls hold their workers, but every worker is busy at once.
    ASSERT_TRUE(WaitUntil([&] { return gate.active.load() == 3; }, kWait));
    EXPECT_EQ(gate.done.load(), 0);
    gate.open = true;
    ASSERT_TRUE(WaitUntil([&] { return gate.done.load() == 10; }, kWait));
  }
  // Checked after the pool's scope, so every worker has been joined and the peak is final.
  EXPECT_EQ(gate.most.load(), 3);
}

TEST(CallPool, AFullQueueRefusesAndTheAcceptedCallsStillRun) {
  Gate gate;
  // One worker and room for two queued tasks.
  CallPool pool(1, 2);
  ASSERT_TRUE(pool.Submit(gate.Task()));
  // Waiting until the first task runs means it has left the queue, so exactly two more fit and the
  // fourth is refused.
  ASSERT_TRUE(WaitUntil([&] { return gate.active.load() == 1; }, kWait));
  EXPECT_TRUE(pool.Submit(gate.Task()));
  EXPECT_TRUE(pool.Submit(gate.Task()));
  EXPECT_FALSE(pool.Submit(gate.Task())) << "the queue holds two";
  gate.open = true;
  ASSERT_TRUE(WaitUntil([&] { return gate.done.load() == 3; }, kWait));
  EXPECT_TRUE(pool.Submit(gate.Task())) << "room again once drained";
  ASSERT_TRUE(WaitUntil([&] { return gate.done.load() == 4; }, kWait));
}

TEST(CallPool, DestructionRunsWhatIsQueuedInOrderAndJoins) {
  std::mutex mu;
  std::vector<int> order;
  {
    // A single worker makes the run order equal the submission order. Destroying the pool straight
    // after submitting shows that queued tasks still run.
    CallPool pool(1);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(pool.Submit([&, i] {
        std::lock_guard lock(mu);
        order.push_back(i);
      }));
    }
  }
  std::vector<int> want;
  for (int i = 0; i < 20; ++i) want.push_back(i);
  EXPECT_EQ(order, want);
}

}  // namespace
}  // namespace talvox::shell

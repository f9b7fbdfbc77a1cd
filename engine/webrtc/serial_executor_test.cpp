/*
 * Checks SerialExecutor's one-at-a-time ordering across posting threads, Drain called from the
 * worker, starting and stopping the ticker, and that destruction still runs queued tasks.
 */
#include "engine/webrtc/serial_executor.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace talvox::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(SerialExecutor, RunsTasksFromManyThreadsOneAtATimeInPostingOrderPerThread) {
  SerialExecutor ex;
  std::vector<std::pair<int, int>> ran;  // touched only on the worker
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        ex.Post([&, t, i] {
          // A second task starting while another runs would find the counter already above zero.
          if (running.fetch_add(1) != 0) overlapped = true;
          ran.emplace_back(t, i);
          running.fetch_sub(1);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  ex.Drain();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(ran.size(), 800u);
  std::vector<int> next(4, 0);
  // Posters interleave, but each poster's tasks must appear with i counting up from 0 without
  // gaps.
  for (auto [t, i] : ran) EXPECT_EQ(i, next[t]++);
}

TEST(SerialExecutor, DrainOnTheWorkerReturnsAndTasksMayPostMore) {
  SerialExecutor ex;
  std::atomic<int> count{0};
  ex.Post([&] {
    ex.Drain();  // must not wait for itself
    ex.Post([&] { ++count; });
    ++count;
  });
  ex.Drain();
  // The first Drain may return before the task posted from inside runs; the second Drain covers
  // it.
  ex.Drain();
  EXPECT_EQ(count.load(), 2);
  EXPECT_FALSE(ex.OnWorkerThread());
}

TEST(SerialExecutor, TicksPeriodicallyUntilStopped) {
  SerialExecutor ex;
  std::atomic<int> ticks{0};
  ex.SetTicker(5ms, [&] { ++ticks; });
  EXPECT_TRUE(talvox::testing::WaitUntil([&] { return ticks.load() >= 3; }, 30s));
  ex.SetTicker(5ms, nullptr);
  ex.Drain();
  int now = ticks.load();
  std::this_thread::sleep_for(30ms);
  // A tick already running when the ticker was cleared may still land, hence the allowance of one.
  EXPECT_LE(ticks.load(), now + 1);
}

TEST(SerialExecutor, DestructionRunsWhatIsQueued) {
  std::atomic<int> count{0};
  {
    SerialExecutor ex;
    for (int i = 0; i < 50; ++i) ex.Post([&] { ++count; });
  }
  EXPECT_EQ(count.load(), 50);
}

}  // namespace
}  // namespace talvox::webrtc

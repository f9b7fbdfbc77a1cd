#include "devices/pulse/device_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "tests/support/wait_until.h"

namespace talvox::devices::pulse {
namespace {

using namespace std::chrono_literals;
using talvox::testing::WaitUntil;

// Generous: only bounds a failing run.
constexpr auto kWait = 30s;

// An adapter in miniature: a "server" posts units of work, each pass takes
// them all and calls the hook, and the state counts passes that overlap.
struct Device {
  DeviceWorker worker;
  int pending = 0;  // under the worker's lock
  std::function<void()> hook;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> passes{0};

  static std::shared_ptr<Device> Launch(std::function<void()> hook = {}) {
    auto d = std::make_shared<Device>();
    d->hook = std::move(hook);
    Device* raw = d.get();
    d->worker.Launch(d, {
                            .ready = [raw] { return raw->pending > 0; },
                            .take = [raw] { raw->pending = 0; },
                            .pass =
                                [raw] {
                                  if (raw->inside.fetch_add(1) != 0) raw->overlaps.fetch_add(1);
                                  if (raw->hook) raw->hook();
                                  raw->passes.fetch_add(1);
                                  raw->inside.fetch_sub(1);
                                },
                        });
    return d;
  }

  void Post() {
    worker.Post([this] {
      ++pending;
      return true;
    });
  }
};

TEST(DeviceWorker, PassesRunOnlyWhileRunningAndNeverOverlap) {
  auto d = Device::Launch();
  d->worker.Start([] {});
  for (int round = 0; round < 3; ++round) {
    // Two posting threads at once, as the server and a restart may be.
    std::atomic<bool> posting{true};
    std::thread second([&] {
      while (posting.load()) d->Post();
    });
    const int before = d->passes.load();
    ASSERT_TRUE(WaitUntil(
        [&] {
          d->Post();
          return d->passes.load() >= before + 20;
        },
        kWait));
    d->worker.Stop([] {});
    EXPECT_EQ(d->inside.load(), 0) << "Stop returned during a pass in round " << round;
    const int stoppedAt = d->passes.load();
    posting.store(false);
    second.join();
    d->Post();
    EXPECT_EQ(d->passes.load(), stoppedAt) << "pass after Stop in round " << round;
    d->worker.Start([] {});
  }
  d->worker.Close([] {});
  EXPECT_EQ(d->overlaps.load(), 0);
  // Close joined the thread: it let go of its share of the device.
  EXPECT_EQ(d.use_count(), 1);
}

TEST(DeviceWorker, StopAndCloseWaitForThePassUnderWay) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "Close" : "Stop");
    std::atomic<bool> ending{false};  // set under the lock by the stopping call
    std::atomic<bool> returned{false};
    std::promise<void> entered;
    std::atomic<bool> first{true};
    auto d = Device::Launch([&] {
      if (!first.exchange(false)) return;
      entered.set_value();
      // Hold the pass until the stopping call is under way, and a while
      // after: a call that did not wait returns meanwhile.
      ASSERT_TRUE(WaitUntil([&] { return ending.load(); }, kWait));
      EXPECT_FALSE(WaitUntil([&] { return returned.load(); }, 500ms))
          << "returned while the pass ran";
    });
    d->worker.Start([] {});
    d->Post();
    ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
    if (close) {
      // Close marks the end under the lock before it joins; the release step
      // comes after the thread ended.
      std::thread watcher([&] {
        (void)WaitUntil([&] { return !d->worker.Running(); }, kWait);
        ending.store(true);
      });
      d->worker.Close([&] { EXPECT_EQ(d->inside.load(), 0) << "released during a pass"; });
      watcher.join();
    } else {
      d->worker.Stop([&] { ending.store(true); });
    }
    returned.store(true);
    EXPECT_EQ(d->inside.load(), 0);
    d->worker.Close([] {});
  }
}

TEST(DeviceWorker, HaltStopsPassesWithoutWaiting) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  auto d = Device::Launch([&, released] {
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  });
  d->worker.Start([] {});
  d->Post();
  ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
  bool settled = false;
  d->worker.Halt([&] { settled = true; });  // returns with the pass still held
  EXPECT_TRUE(settled);
  EXPECT_FALSE(d->worker.Running());
  release.set_value();
  d->worker.Stop([] {});
  const int stoppedAt = d->passes.load();
  d->Post();
  EXPECT_EQ(d->passes.load(), stoppedAt);
  d->worker.Close([] {});
}

// The engine may drop its last reference to a device from inside the
// device's own callback: Close then cannot join, the pass finishes on state
// the thread still holds, and the thread ends by itself and lets it go.
TEST(DeviceWorker, CloseFromInsideAPassEndsTheThreadAfterIt) {
  std::promise<void> closedInside;
  std::shared_ptr<Device> owner;
  std::atomic<bool> dropped{false};
  int released = 0;
  auto d = Device::Launch([&] {
    std::shared_ptr<Device> self = std::move(owner);
    ASSERT_TRUE(WaitUntil([&] { return dropped.load(); }, kWait));
    self->worker.Stop([] {});
    self->worker.Close([&] { ++released; });
    self->worker.Close([&] { ++released; });  // a second close does nothing
    self.reset();                              // the last reference but the thread's
    closedInside.set_value();
  });
  std::weak_ptr<Device> watch = d;
  owner = d;
  d->worker.Start([&] { d->pending = 1; });
  d.reset();
  dropped.store(true);
  ASSERT_EQ(closedInside.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }, kWait)) << "the thread did not end";
}

}  // namespace
}  // namespace talvox::devices::pulse

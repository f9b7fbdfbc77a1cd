#include "server/state_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "server/room_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace talvox::server {
namespace {

using namespace std::chrono_literals;

using talvox::testing::TempDir;
using talvox::testing::WaitUntil;
using talvox::testing::WaitUntilSteady;

// The rooms as a test changes them, read by the writer's thread.
struct Rooms {
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    ++snapshots;
    return codes;
  }
  void Set(std::vector<std::string> c) {
    std::lock_guard lock(mu);
    codes = std::move(c);
  }
  std::mutex mu;
  std::vector<std::string> codes;
  std::atomic<int> snapshots{0};
};

TEST(StateWriter, CoalescesChangesAndWritesTheLastOnTheWayOut) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string path = dir.File("rooms");
  Rooms rooms;
  std::vector<std::string> logged;
  {
    StateWriter w(path, [&] { return rooms.Get(); }, [&](const std::string& l) { logged.push_back(l); }, 200ms);
    // A burst of changes within the coalescing delay is one write of the latest state.
    for (const char* code : {"AAAAAA", "BBBBBB", "CCCCCC"}) {
      rooms.Set({code});
      w.Changed();
    }
    ASSERT_TRUE(WaitUntil([&] { return w.Writes() > 0; }, 10s));
    // Until no further write comes for longer than the coalescing delay.
    EXPECT_TRUE(WaitUntilSteady([&] { return static_cast<uint64_t>(w.Writes()); }, 300ms, 10s));
    EXPECT_EQ(w.Writes(), 1u);
    EXPECT_EQ(LoadRoomCodes(path).value(), std::vector<std::string>{"CCCCCC"});

    // A change followed at once by the end is still written.
    rooms.Set({"DDDDDD", "EEEEEE"});
    w.Changed();
  }
  EXPECT_EQ(LoadRoomCodes(path).value(), (std::vector<std::string>{"DDDDDD", "EEEEEE"}));
  EXPECT_TRUE(logged.empty());

  // Nothing changed: nothing is written, not even at the end.
  {
    StateWriter idle(path + ".idle", [&] { return rooms.Get(); }, {}, 10ms);
    idle.Flush();
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".idle"));
}

TEST(StateWriter, AFailedWriteIsLoggedOnceAndStaysPending) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string path = dir.File("missing-dir/rooms");
  Rooms rooms;
  rooms.Set({"AAAAAA"});
  std::mutex mu;
  std::vector<std::string> logged;
  StateWriter w(path, [&] { return rooms.Get(); }, [&](const std::string& l) {
    std::lock_guard lock(mu);
    logged.push_back(l);
  }, 10ms);
  w.Changed();
  ASSERT_TRUE(WaitUntil([&] { return w.Writes() > 0; }, 10s));
  w.Changed();
  // The second attempt fails as well (Writes counts attempts).
  ASSERT_TRUE(WaitUntil([&] { return w.Writes() >= 2; }, 10s));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("cannot write the state file"), std::string::npos) << logged[0];
    EXPECT_EQ(logged[0].find("AAAAAA"), std::string::npos) << "a room code in the log";
  }
  // Once the directory exists the pending state gets there.
  std::filesystem::create_directory(dir.File("missing-dir"));
  w.Flush();
  EXPECT_EQ(LoadRoomCodes(path).value(), std::vector<std::string>{"AAAAAA"});
  std::lock_guard lock(mu);
  EXPECT_EQ(logged.back(), "state file " + path + " written again");
}

}  // namespace
}  // namespace talvox::server

#include "server/state_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "server/room_state.h"

namespace talvox::server {
namespace {

using namespace std::chrono_literals;

struct TempDir {
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "talvox-writer-XXXXXX").string();
    if (mkdtemp(t.data())) path = t;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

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
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/rooms";
  Rooms rooms;
  std::vector<std::string> logged;
  {
    StateWriter w(path, [&] { return rooms.Get(); }, [&](const std::string& l) { logged.push_back(l); }, 200ms);
    // A burst of changes within the coalescing delay is one write of the latest state.
    for (const char* code : {"AAAAAA", "BBBBBB", "CCCCCC"}) {
      rooms.Set({code});
      w.Changed();
    }
    for (int i = 0; i < 200 && w.Writes() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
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
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/missing-dir/rooms";
  Rooms rooms;
  rooms.Set({"AAAAAA"});
  std::mutex mu;
  std::vector<std::string> logged;
  StateWriter w(path, [&] { return rooms.Get(); }, [&](const std::string& l) {
    std::lock_guard lock(mu);
    logged.push_back(l);
  }, 10ms);
  w.Changed();
  for (int i = 0; i < 200 && w.Writes() == 0; ++i) std::this_thread::sleep_for(10ms);
  w.Changed();
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("cannot write the state file"), std::string::npos) << logged[0];
    EXPECT_EQ(logged[0].find("AAAAAA"), std::string::npos) << "a room code in the log";
  }
  // Once the directory exists the pending state gets there.
  std::filesystem::create_directory(dir.path + "/missing-dir");
  w.Flush();
  EXPECT_EQ(LoadRoomCodes(path).value(), std::vector<std::string>{"AAAAAA"});
  std::lock_guard lock(mu);
  EXPECT_EQ(logged.back(), "state file " + path + " written again");
}

}  // namespace
}  // namespace talvox::server

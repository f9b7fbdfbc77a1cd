/*
 * Tests SettingsStore against real files, with a fresh temporary directory for each test. It
 * covers missing and unusable files, the filtering done by Clean, merging and saving through
 * Update, failed saves, the default path rules and the server address check. The fixture points
 * file_ into a talvox subdirectory that does not exist until a test writes there.
 */
#include "shell/settings_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace talvox::shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class SettingsStoreTest : public ::testing::Test {
 protected:
  // mkdtemp gives each test its own directory, so no test sees another's files.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "talvox-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The talvox directory is left uncreated here, so Load sees no file and Update has to create
    // the directory.
    file_ = dir_ / "talvox" / "settings.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& text) {
    fs::create_directories(file_.parent_path());
    // Writes the text as is with no newline added, so an empty string gives an empty file.
    std::ofstream(file_, std::ios::binary) << text;
  }
  // Sorted names in the settings directory, used to check that no temporary file or extra copy is
  // left behind.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file_.parent_path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  fs::path file_;
};

// A missing file is a first start: defaults and nothing to report.
TEST_F(SettingsStoreTest, MissingFileGivesDefaultsWithoutAProblem) {
  SettingsStore store(file_);
  store.Load();
  EXPECT_EQ(store.Get(), json::object());
  EXPECT_FALSE(store.TakeProblem());
}

TEST_F(SettingsStoreTest, AnUnusableFileIsReportedOnceSetAsideAndReplacedByDefaults) {
  struct Case {
    std::string content;
    std::string why;
  };
  // Each content fails at a different check in Load. The truncated object and the empty file fail
  // at parsing; the array, the string and null fail at the object check. The oversized file fails
  // at the size check, before it is read.
  const std::vector<Case> cases = {
      {"{\"nickname\": \"Ada\"", "not valid JSON"},
      {"", "not valid JSON"},
      {"[1, 2]", "not a JSON object"},
      {"\"Ada\"", "not a JSON object"},
      {"null", "not a JSON object"},
      {std::string(SettingsStore::kMaxFileBytes + 1, ' '), "larger than 1 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why + ": " + c.content.substr(0, 40));
    // Clearing the directory keeps the previous case's settings.json.bad out of Files.
    fs::remove_all(file_.parent_path());
    Write(c.content);
    SettingsStore store(file_);
    store.Load();
    EXPECT_EQ(store.Get(), json::object());
    auto problem = store.TakeProblem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find(file_.string()), std::string::npos) << *problem;
    EXPECT_NE(problem->find(c.why), std::string::npos) << *problem;
    EXPECT_FALSE(store.TakeProblem()) << "reported once";
    EXPECT_EQ(Files(), std::vector<std::string>{"settings.json.bad"}) << "the user's text is kept aside";
    // the next start finds the defaults and has nothing to report
    SettingsStore again(file_);
    again.Load();
    EXPECT_EQ(again.Get(), json::object());
    EXPECT_FALSE(again.TakeProblem());
  }
}

TEST_F(SettingsStoreTest, CleanKeepsKnownKeysOfTheRightTypeWithinTheirRanges) {
  struct Case {
    const char* name;
    json in;
    json want;
  };
  // Integers come back as doubles where Clean clamps them, so 40 becomes 40.0. switches stays as
  // an empty object when it is an object whose values have the wrong types, while a peers array is
  // dropped whole. Peer entries go when their name is empty or 65 characters long, when they have
  // no fields, or when their value is not an object.
  const std::vector<Case> cases = {
      {"everything valid",
       {{"nickname", "Ada"}, {"serverUrl", "wss://rooms.example.org/ws"}, {"inputDevice", "6d6963"},
        {"outputDevice", ""}, {"micVolume", 40}, {"volume", 70.5}, {"pushToTalk", true},
        {"pushToTalkKey", "Backquote"}, {"notifications", false},
        {"switches", {{"aec", true}, {"noise-extra", false}}},
        {"peers", {{"Bob", {{"gain", 1.25}, {"muted", true}}}}}},
       {{"nickname", "Ada"}, {"serverUrl", "wss://rooms.example.org/ws"}, {"inputDevice", "6d6963"},
        {"outputDevice", ""}, {"micVolume", 40.0}, {"volume", 70.5}, {"pushToTalk", true},
        {"pushToTalkKey", "Backquote"}, {"notifications", false},
        {"switches", {{"aec", true}, {"noise-extra", false}}},
        {"peers", {{"Bob", {{"gain", 1.25}, {"muted", true}}}}}}},
      {"wrong types are dropped",
       {{"nickname", 5}, {"micVolume", "40"}, {"pushToTalk", 1}, {"switches", {{"aec", "on"}}}, {"peers", {1, 2}}},
       {{"switches", json::object()}}},
      {"unknown keys and switches are dropped",
       {{"theme", "dark"}, {"switches", {{"turbo", true}, {"vad", true}}}},
       {{"switches", {{"vad", true}}}}},
      {"volumes and gains are limited",
       {{"micVolume", -5}, {"volume", 250}, {"peers", {{"Bob", {{"gain", 10}}}, {"Cyd", {{"gain", 0.1}}}}}},
       {{"micVolume", 0.0}, {"volume", 100.0}, {"peers", {{"Bob", {{"gain", 4.0}}}, {"Cyd", {{"gain", 0.5}}}}}}},
      {"a bad server address is dropped", {{"serverUrl", "http://rooms.example.org"}}, json::object()},
      {"empty or overlong names and empty entries are dropped",
       {{"nickname", std::string(65, 'a')}, {"peers", {{"", {{"muted", true}}}, {std::string(65, 'b'), {{"muted", true}}},
                                                       {"Dee", json::object()}, {"Eve", "loud"}}}},
       {{"peers", json::object()}}},
      {"not an object", json::array({1, 2}), json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SettingsStore::Clean(c.in), c.want);
  }
}

TEST_F(SettingsStoreTest, PeersBeyondTheLimitAreDropped) {
  json peers = json::object();
  // kMaxPeers + 20 entries, each of them valid, so only the limit drops any.
  for (std::size_t i = 0; i < SettingsStore::kMaxPeers + 20; ++i) peers["p" + std::to_string(i)] = {{"muted", true}};
  EXPECT_EQ(SettingsStore::Clean({{"peers", peers}})["peers"].size(), SettingsStore::kMaxPeers);
}

TEST_F(SettingsStoreTest, UpdatesMergeSaveAtomicallyAndSurviveARestart) {
  SettingsStore store(file_);
  store.Load();
  // The first update runs against a directory that does not exist yet, so SaveLocked must create
  // it.
  ASSERT_TRUE(store.Update({{"nickname", "Ada"}, {"volume", 30}, {"peers", {{"Bob", {{"gain", 2}}}}}}));
  // The nickname is replaced, micVolume is added, and the unknown bogus key is dropped by Clean.
  ASSERT_TRUE(store.Update({{"micVolume", 55}, {"nickname", "Ada L."}, {"bogus", 1}}));
  // A null value erases the key, so volume disappears rather than being stored as null.
  ASSERT_TRUE(store.Update({{"volume", nullptr}}));  // null: back to the default
  // Bob's gain of 2 comes back as 2.0 after clamping, and micVolume 55 as 55.0.
  const json want = {{"nickname", "Ada L."}, {"micVolume", 55.0}, {"peers", {{"Bob", {{"gain", 2.0}}}}}};
  EXPECT_EQ(store.Get(), want);
  // Only settings.json remains, because the mkstemp file was renamed over it.
  EXPECT_EQ(Files(), std::vector<std::string>{"settings.json"}) << "no temporary file left behind";

  SettingsStore restarted(file_);
  restarted.Load();
  EXPECT_EQ(restarted.Get(), want);
  EXPECT_FALSE(restarted.TakeProblem());
  // Non-object changes fail before anything is touched.
  EXPECT_FALSE(store.Update(json::array()));
}

TEST_F(SettingsStoreTest, AFailedSaveSaysWhereAndWhyAndKeepsTheValues) {
  // The settings directory cannot be made: a plain file stands where it belongs
  // (this holds for root as well, unlike a directory without write permission).
  std::ofstream(dir_ / "talvox") << "not a directory";
  SettingsStore store(file_);
  // Load finds no file beneath a plain file and starts from the defaults.
  store.Load();
  // Update stores the values before saving, so its failure still leaves them in Get.
  auto st = store.Update({{"nickname", "Ada"}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("saving settings to " + file_.string() + ": "), std::string::npos)
      << st.error().Text();
  EXPECT_EQ(store.Get(), json({{"nickname", "Ada"}})) << "nothing lost in memory";

  // An empty path is what DefaultPath gives without XDG_CONFIG_HOME and HOME. Load returns at
  // once, and Update fails with the message below.
  SettingsStore nowhere{fs::path()};
  nowhere.Load();
  auto none = nowhere.Update({{"nickname", "Ada"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "saving settings: neither XDG_CONFIG_HOME nor HOME is set");
  EXPECT_EQ(nowhere.Get(), json({{"nickname", "Ada"}}));
}

TEST_F(SettingsStoreTest, DefaultPathFollowsTheBaseDirectoryRules) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  };
  // A relative or empty XDG_CONFIG_HOME falls back to HOME; with both unset the path is empty.
  const std::vector<Case> cases = {
      {"/cfg", "/home/ada", "/cfg/talvox/settings.json"},
      {nullptr, "/home/ada", "/home/ada/.config/talvox/settings.json"},
      {"", "/home/ada", "/home/ada/.config/talvox/settings.json"},
      {"relative/cfg", "/home/ada", "/home/ada/.config/talvox/settings.json"},
      {nullptr, nullptr, ""},
  };
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const char* oldHome = std::getenv("HOME");
  // Copied to strings because setenv may invalidate the pointers that getenv returned.
  const std::string savedXdg = oldXdg ? oldXdg : "", savedHome = oldHome ? oldHome : "";
  // A null value unsets the variable rather than setting it to empty.
  auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
  for (const auto& c : cases) {
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(SettingsStore::DefaultPath().string(), c.want) << (c.xdg ? c.xdg : "(unset)");
  }
  set("XDG_CONFIG_HOME", oldXdg ? savedXdg.c_str() : nullptr);
  set("HOME", oldHome ? savedHome.c_str() : nullptr);
}

TEST(SettingsServerURL, OnlyWebSocketAddressesWithAHostPass) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  // The prefixes are case-sensitive, and the host runs up to the first '/', '?' or '#'. An empty
  // host or one starting with ':' fails, while a bracketed IPv6 host passes.
  const std::vector<Case> cases = {
      {"", nullptr},
      {"ws://127.0.0.1:8080/ws", nullptr},
      {"wss://rooms.example.org/ws", nullptr},
      {"wss://[::1]:9000/ws", nullptr},
      {"http://rooms.example.org/ws", "the room server address must start with ws:// or wss://"},
      {"rooms.example.org", "the room server address must start with ws:// or wss://"},
      {"WSS://rooms.example.org", "the room server address must start with ws:// or wss://"},
      {"wss://", "the room server address has no host"},
      {"ws:///ws", "the room server address has no host"},
      {"ws://:8080/ws", "the room server address has no host"},
      {"wss://rooms example.org/ws", "the room server address must not contain spaces"},
  };
  for (const auto& c : cases) {
    auto st = SettingsStore::CheckServerURL(c.url);
    if (!c.error) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().Text(), c.error) << c.url;
    }
  }
  EXPECT_FALSE(SettingsStore::CheckServerURL("wss://" + std::string(2000, 'a')));
}

}  // namespace
}  // namespace talvox::shell

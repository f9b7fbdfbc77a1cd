/*
 * Exercises LoadRoomCodes and SaveRoomCodes against real files in a temporary directory. The first
 * test covers the round trip: a missing file, a private mode, no leftover temporary file, and
 * refused codes or paths. The second checks the exact error text for each kind of bad file; none
 * of these texts quotes the file's content. It also checks that repeated codes are dropped.
 */
#include "server/room_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace talvox::server {
namespace {

using talvox::testing::TempDir;

// Binary mode keeps the bytes as given, with no newline translation; the temporary stream closes
// at the end of the statement, so the file is complete before the next call.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(RoomState, RoundTripIsAtomicAndPrivate) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string path = dir.File("rooms");

  // A file that does not exist yet loads as an empty list, not as an error.
  auto missing = LoadRoomCodes(path);
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_TRUE(missing->empty());

  // An older file readable by everybody is replaced by a private one.
  WriteText(path, "old\n");
  // The old file starts world-readable, so the 0600 check below shows that saving sets the mode
  // itself rather than keeping the old one.
  chmod(path.c_str(), 0644);
  const std::vector<std::string> codes = {"ABCDEF", "XYZ234", "KMNPQR"};
  ASSERT_TRUE(SaveRoomCodes(path, codes));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = LoadRoomCodes(path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, codes);

  ASSERT_TRUE(SaveRoomCodes(path, {}));
  loaded = LoadRoomCodes(path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_TRUE(loaded->empty());
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);

  // One bad code fails the whole save.
  EXPECT_FALSE(SaveRoomCodes(path, {"ABCDEF", "../etc"}));
  // Saving needs the parent directory to exist already.
  EXPECT_FALSE(SaveRoomCodes(dir.File("no-such-dir/rooms"), codes));
}

TEST(RoomState, MalformedOrUnreadableFilesAreClearErrorsThatQuoteNothing) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string header(kRoomStateHeader);
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  // In the "binary" case there is no newline at all, so the missing end of line is reported before
  // the first line is judged as a header.
  const Case cases[] = {
      {"empty", "", "empty (no header line)"},
      {"other header", "SECRET\nABCDEF\n", "not a talvox-server state file (unknown first line)"},
      {"bad code", header + "\nABCDEF\nABCDE1\n", "line 3 is not a room code"},
      {"blank line", header + "\n\nABCDEF\n", "line 2 is not a room code"},
      {"trailing space", header + "\nABCDEF \n", "line 2 is not a room code"},
      {"cut short", header + "\nABCDEF\nABC", "truncated (no end of line after line 3)"},
      {"binary", std::string("\0\xff\x01", 3), "truncated (no end of line after line 1)"},
  };
  // Every case overwrites the same file, so no case sees an earlier one's content.
  for (const auto& c : cases) {
    const std::string path = dir.File("rooms");
    WriteText(path, c.text);
    auto got = LoadRoomCodes(path);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Text(), c.error) << c.what;
  }

  // Repeats are dropped, order is kept.
  WriteText(dir.File("rooms"), header + "\nBBBBBB\nAAAAAA\nBBBBBB\n");
  auto repeats = LoadRoomCodes(dir.File("rooms"));
  ASSERT_TRUE(repeats);
  EXPECT_EQ(*repeats, (std::vector<std::string>{"BBBBBB", "AAAAAA"}));

  // A directory, a huge file and (unless running as root) a file without read permission.
  EXPECT_EQ(LoadRoomCodes(dir.Path()).error().Text(), "not a regular file");
  // Growing the file one byte past the limit shows the size alone decides, whatever the content.
  std::filesystem::resize_file(dir.File("rooms"), kMaxRoomStateBytes + 1);
  EXPECT_EQ(LoadRoomCodes(dir.File("rooms")).error().Text(), "too large to be a state file");
  // Root ignores permission bits, so the unreadable case would open fine there.
  if (geteuid() != 0) {
    WriteText(dir.File("locked"), header + "\n");
    chmod(dir.File("locked").c_str(), 0);
    auto locked = LoadRoomCodes(dir.File("locked"));
    ASSERT_FALSE(locked);
    EXPECT_TRUE(locked.error().Text().starts_with("cannot open")) << locked.error().Text();
  }
}

}  // namespace
}  // namespace talvox::server

#pragma once

// The state file of talvox-server: the codes of the rooms it keeps, so that a
// restarted server still lets members back into them. Room codes are
// capabilities: the file is only ever written with mode 0600, and no error
// text quotes its contents.
//
// Format (text): the line "talvox-server rooms 1", then one room code per line.

#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace talvox::server {

inline constexpr std::string_view kRoomStateHeader = "talvox-server rooms 1";
// A larger file is refused rather than read (far beyond any real set of rooms).
inline constexpr std::size_t kMaxRoomStateBytes = 4 << 20;

// True for six characters of the room code alphabet.
bool IsRoomCode(std::string_view code);

// The codes in `path`, in file order without repeats. A missing file holds no
// rooms; an unreadable or malformed one is an error.
Result<std::vector<std::string>> LoadRoomCodes(const std::string& path);

// Replaces `path` atomically: a temporary file (mode 0600) in the same
// directory is written, flushed to disk and renamed over it, then the
// directory is flushed. Codes that are not room codes are refused.
Status SaveRoomCodes(const std::string& path, const std::vector<std::string>& codes);

}  // namespace talvox::server

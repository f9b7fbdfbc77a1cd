#pragma once

// Test support: a bare TCP connection to talvox-server from a chosen
// loopback source address (any of 127.0.0.0/8), speaking just enough
// WebSocket by hand to play a misbehaving client: upgrade, masked text
// frames out, unmasked frames in (text, close with its code and reason).
// Everything waits with a deadline; nothing blocks forever.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvox::testing {

class RawClient {
 public:
  // Connects from `source` to 127.0.0.1:`port`; Ok() tells whether it worked.
  explicit RawClient(std::uint16_t port, const std::string& source = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Ok() const { return fd_ >= 0; }
  bool Write(const std::string& bytes);
  // WebSocket upgrade on "/ws"; true on "101". False when refused or closed.
  bool Upgrade(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // One masked text frame.
  bool SendText(const std::string& payload);

  struct Frame {
    int opcode = 0;       // 1 text, 8 close, 9 ping, 10 pong
    std::string payload;  // for a close: without the code
    int closeCode = 0;
  };
  // The next frame within `limit` (0: only one already there); nullopt on timeout or
  // when the connection ended.
  std::optional<Frame> Next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The text frames until a close frame (answered with one, as clients do) or the
  // end of the connection, within `limit`.
  struct Ending {
    std::vector<std::string> texts;
    std::optional<Frame> close;  // the close frame, when one came
    bool ended = false;          // the connection ended (closed or reset) within the limit
  };
  Ending ReadToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Plain HTTP: sends `request` and returns what comes until the connection ends or `stop` appears.
  std::string Http(const std::string& request, const std::string& stop,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True once the server ended the connection, within `limit` (what arrives meanwhile is discarded).
  bool EndedWithin(std::chrono::milliseconds limit);
  bool Ended() const { return ended_; }
  void Close();

 private:
  // Reads more bytes into in_ until `deadline`; false on timeout or end.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool ended_ = false;
  std::string in_;
  std::string partial_;  // a fragmented message so far
  int partialOpcode_ = 0;
};

}  // namespace talvox::testing

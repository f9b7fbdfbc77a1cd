#pragma once

// The rooms of talvox-server, independent of the network: members connect,
// hand in the text of each WebSocket message they send, and disconnect; the
// hub answers with the messages to deliver and whether to drop the sender.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talvox::server {

struct HubLimits {
  std::size_t maxMembers = 8;      // members per room
  std::size_t maxNickname = 64;    // bytes
  int maxFailedJoins = 10;         // per connection; then it is dropped
  double messagesPerSecond = 100;  // sustained rate per connection
  double burst = 400;              // messages a connection may send at once
};

// Where a member's outgoing messages go. Deliver must not block.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Deliver(std::shared_ptr<const std::string> text) = 0;
};

using MemberId = std::uint64_t;
using Text = std::shared_ptr<const std::string>;

// What a call produced. The caller delivers it after the call returns, so no
// hub lock is held while sinks run.
struct Outbox {
  std::vector<std::pair<std::shared_ptr<Sink>, Text>> sends;
  bool dropSender = false;  // close the sender's connection
  std::string reason;       // why it is dropped
  void Deliver() const {
    for (const auto& [sink, text] : sends) sink->Deliver(text);
  }
};

// Room codes: six characters of this alphabet (no I, O, 0 or 1).
inline constexpr std::string_view kRoomCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kRoomCodeLength = 6;

class RoomHub {
 public:
  explicit RoomHub(HubLimits limits = {});

  MemberId Connect(std::shared_ptr<Sink> sink);
  // One message from a member; `nowNanos` drives the rate limit.
  Outbox Handle(MemberId id, std::string_view text, std::int64_t nowNanos);
  // The member's connection is gone: it leaves its room.
  Outbox Disconnect(MemberId id);

  std::size_t RoomCount() const;
  std::size_t MemberCount(const std::string& room) const;  // 0 when there is no such room

 private:
  struct Member {
    std::weak_ptr<Sink> sink;  // the connection owns the hub's entry, not the other way round
    std::string room;  // empty until created or joined
    std::string peerId;
    std::string nickname;
    int failedJoins = 0;
    double tokens = 0;
    std::int64_t lastRefill = 0;
  };
  struct Room {
    std::vector<MemberId> members;  // join order
  };

  Outbox handleLocked(MemberId id, Member& m, std::string_view text);
  static void Add(Outbox& out, const Member& to, Text text);
  void leaveLocked(MemberId id, Member& m, Outbox& out);
  std::string newRoomCodeLocked();

  const HubLimits limits_;
  mutable std::mutex mu_;
  MemberId nextId_ = 1;
  std::unordered_map<MemberId, Member> members_;
  std::unordered_map<std::string, Room> rooms_;
};

// 128-bit random peer id as 32 lower-case hex digits (cryptographic source).
std::string NewPeerId();

}  // namespace talvox::server

#pragma once

// The rooms of talvox-server, independent of the network: members connect,
// hand in the text of each WebSocket message they send, and disconnect; the
// hub answers with the messages to deliver and whether to drop the sender.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <vector>

#include "engine/signaling/messages.h"
#include "server/address_buckets.h"
#include "server/token_bucket.h"

namespace talvox::server {

struct HubLimits {
  std::size_t maxMembers = 8;      // members per room
  std::size_t maxNickname = 64;    // bytes
  int maxFailedJoins = 10;         // per connection; then it is dropped
  double messagesPerSecond = 100;  // sustained rate per connection
  double burst = 400;              // messages a connection may send at once
  // An emptied room stays joinable this long (members who all lost their
  // connection at once come back); 0 removes it at once.
  std::int64_t emptyRoomGraceNanos = 60'000'000'000;
  // Empty rooms kept at most; beyond it the one empty longest goes first, so
  // rooms left behind by a flood of connections cannot exhaust memory.
  std::size_t maxEmptyRooms = 10000;
  // Deepest nesting of arrays and objects in a message; deeper ones are
  // refused before they are parsed.
  std::size_t maxNesting = 16;
  // Bytes a connection may send, sustained and at once; beyond them it is dropped.
  double bytesPerSecond = 64 * 1024;
  double byteBurst = 256 * 1024;
  // Per source address (see AddressKey), across its connections: rooms
  // created a minute, and joins of unknown rooms a minute; an address that
  // used up its failed joins is refused any join for the cool-down.
  double roomsPerMinute = 20;
  double failedJoinsPerMinute = 20;
  std::int64_t failedJoinCoolDownNanos = 60'000'000'000;
  // Empty rooms kept per address that created them; beyond it that
  // address's room empty longest goes first, so nobody can push out the
  // rooms of others by creating and leaving rooms of their own.
  std::size_t maxEmptyRoomsPerAddress = 10;
};

// What an address hears once its failed joins are used up.
inline constexpr std::string_view kTooManyAttempts = "too many attempts, try again later";

// Where a member's outgoing messages go. Deliver must not block.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Deliver(std::shared_ptr<const std::string> text) = 0;
  // Ends the member's connection (after what was delivered) with an "error"
  // carrying `reason`, so it reconnects; must not block.
  virtual void Drop(std::string reason) { (void)reason; }
};

using MemberId = std::uint64_t;
using Text = std::shared_ptr<const std::string>;

// What a call produced. The caller delivers it after the call returns, so no
// hub lock is held while sinks run.
struct Outbox {
  std::vector<std::pair<std::shared_ptr<Sink>, Text>> sends;
  bool dropSender = false;    // close the sender's connection
  std::string reason;         // why it is dropped
  bool roomsChanged = false;  // a room was made or removed (see RoomCodes)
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

  // The ICE servers handed to a member (by its peer id) with "created" and
  // "joined", rejoins included; none when unset. Set before the first Connect.
  using IceServersFor = std::function<std::vector<signaling::IceServer>(const std::string& peerId)>;
  void SetIceServers(IceServersFor issue) { iceServersFor_ = std::move(issue); }

  // Times below are nanoseconds of a clock that does not jump (SteadyNanos in
  // the server); tests pass their own.
  // `address` is the group of the member's source address (AddressKey);
  // empty when unknown, and then the limits per address do not apply.
  MemberId Connect(std::shared_ptr<Sink> sink, std::string address = {});
  // One message from a member; `nowNanos` drives the rate limits and the
  // expiry of empty rooms. The text is parsed before the hub's lock is taken.
  Outbox Handle(MemberId id, std::string_view text, std::int64_t nowNanos);
  // The member's connection is gone: it leaves its room, which is kept for
  // the grace period when it is now empty.
  Outbox Disconnect(MemberId id, std::int64_t nowNanos);
  Outbox Disconnect(MemberId id) { return Disconnect(id, SteadyNanos()); }
  // Removes the empty rooms whose grace ended by `nowNanos`.
  Outbox Expire(std::int64_t nowNanos);
  // Adds rooms known from before a restart, empty and with the grace period
  // from `nowNanos`. Codes already present or malformed are skipped; returns
  // how many were added (with no grace, none are kept).
  std::size_t Restore(const std::vector<std::string>& codes, std::int64_t nowNanos);

  // The codes of all rooms, sorted: what the state file holds.
  std::vector<std::string> RoomCodes() const;
  std::size_t RoomCount() const;
  std::size_t EmptyRoomCount() const;
  std::size_t MemberCount(const std::string& room) const;  // 0 when there is no such room
  bool InRoom(MemberId id) const;  // has created or joined a room

  // The "error" message with this text, as sent to a member.
  static Text ErrorMessage(std::string message);

  static std::int64_t SteadyNanos();

 private:
  struct Member {
    std::weak_ptr<Sink> sink;  // the connection owns the hub's entry, not the other way round
    std::string room;  // empty until created or joined
    std::string peerId;
    std::string nickname;
    std::string token;  // secret, handed out with "created"/"joined"; presented again to rejoin
    int failedJoins = 0;
    double tokens = 0;
    std::int64_t lastRefill = 0;
    std::string address;
    TokenBucket bytes{0, 0};
  };
  // Empty rooms in the order they emptied: (when, sequence number).
  using EmptyKey = std::pair<std::int64_t, std::uint64_t>;
  // A member whose connection went: its token gets it back its peer id.
  struct Departed {
    std::string token;
    std::string peerId;
  };
  struct Room {
    std::vector<MemberId> members;  // join order
    std::optional<EmptyKey> emptySince;  // set while empty and kept
    std::string creator;  // address of the member who created it; empty when restored
    std::vector<Departed> departed;      // oldest first, bounded
  };
  // How a join with a session token places the member (placeByTokenLocked).
  struct Placement {
    std::string peerId;
    bool announce = true;  // tell the others through "peer_joined"
  };

  Outbox handleLocked(MemberId id, Member& m, const nlohmann::json& j, std::int64_t nowNanos);
  // The peer id for a join that presents `token` (and the `claimedId` it had),
  // or nullopt for a fresh one.
  std::optional<Placement> placeByTokenLocked(Room& room, const std::string& token, const std::string& claimedId,
                                              std::int64_t nowNanos);
  // A server that lost its rooms (restarted without a state file) takes a
  // member's word for the room and peer id it had, for the grace period
  // after its first message.
  bool claimsAcceptedLocked(std::int64_t nowNanos) const;
  static void Add(Outbox& out, const Member& to, Text text);
  void leaveLocked(MemberId id, Member& m, Outbox& out, std::int64_t nowNanos);
  // The room has no members now: keep it for the grace period, or remove it.
  void emptiedLocked(std::unordered_map<std::string, Room>::iterator room, Outbox& out, std::int64_t nowNanos);
  void expireLocked(Outbox& out, std::int64_t nowNanos);
  void removeLocked(std::unordered_map<std::string, Room>::iterator room, Outbox& out);
  // The room is no longer kept as empty (joined, or removed).
  void unmarkEmptyLocked(Room& room);
  std::string newRoomCodeLocked();

  const HubLimits limits_;
  IceServersFor iceServersFor_;
  mutable std::mutex mu_;
  MemberId nextId_ = 1;
  std::unordered_map<MemberId, Member> members_;
  std::unordered_map<std::string, Room> rooms_;
  std::map<EmptyKey, std::string> empty_;  // oldest first
  std::uint64_t nextEmptySeq_ = 1;
  std::unordered_map<std::string, std::set<EmptyKey>> emptyByCreator_;  // oldest first
  AddressBuckets creations_;
  AddressBuckets failedJoins_;
  std::optional<std::int64_t> firstMessage_;  // when the first message arrived
};

// 128-bit random peer id as 32 lower-case hex digits (cryptographic source).
std::string NewPeerId();

// Shared by the hubs (this one and the one whose rooms live in Redis):
// A room code of kRoomCodeLength random letters (cryptographic source).
std::string NewRoomCode();
// A server message as the text sent to members.
Text MessageText(const signaling::ServerMessage& m);
// Reads an optional string field of a request; false when present with another kind.
bool ReadOptionalString(const nlohmann::json& j, const char* key, std::string& out);
// Room codes are case-insensitive: what members type, in upper case.
std::string UpperCase(std::string s);

}  // namespace talvox::server

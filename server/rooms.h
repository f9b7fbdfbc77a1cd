#pragma once

// What the network side of talvox-server needs from the rooms: members
// connect, hand in each message they send, and disconnect. LocalRooms keeps
// the rooms in this process (a RoomHub); RedisHub shares them with other
// instances through Redis.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/room_hub.h"

namespace talvox::server {

class Rooms {
 public:
  virtual ~Rooms() = default;
  // `address` is the group of the member's source address (AddressKey);
  // empty when unknown, and then the limits per address do not apply.
  virtual MemberId Connect(std::shared_ptr<Sink> sink, std::string address = {}) = 0;
  // One message from a member; `nowNanos` is a clock that does not jump.
  virtual Outbox Handle(MemberId id, std::string_view text, std::int64_t nowNanos) = 0;
  // The member's connection is gone: it leaves its room.
  virtual Outbox Disconnect(MemberId id, std::int64_t nowNanos) = 0;
  // Removes the empty rooms whose grace ended by `nowNanos`.
  virtual Outbox Expire(std::int64_t nowNanos) = 0;
  // Rooms known from before a restart (see RoomHub::Restore).
  virtual std::size_t Restore(const std::vector<std::string>& codes, std::int64_t nowNanos) = 0;
  // The codes of all rooms this process keeps, sorted.
  virtual std::vector<std::string> RoomCodes() const = 0;
  virtual bool InRoom(MemberId id) const = 0;  // has created or joined a room
  // The ICE servers handed out with "created" and "joined" (RoomHub::SetIceServers).
  virtual void SetIceServers(RoomHub::IceServersFor issue) = 0;
  // The process stops: its members leave their rooms for good.
  virtual void Shutdown() {}
};

}  // namespace talvox::server

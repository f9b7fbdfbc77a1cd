/*
 * Implements the Rooms interface for a single process by forwarding every call, with its arguments
 * moved or passed through unchanged, to one RoomHub built from the given limits. The result of
 * each call is the hub's own result, so all room state and every rule about members, rooms, expiry
 * and restore live in the hub and nowhere in this class.
 */
#pragma once

// The rooms of one talvox-server process alone: a RoomHub.

#include "server/room_hub.h"
#include "server/rooms.h"

namespace talvox::server {

class LocalRooms final : public Rooms {
 public:
  explicit LocalRooms(const HubLimits& limits) : hub_(limits) {}
  MemberId Connect(std::shared_ptr<Sink> sink, std::string address) override {
    return hub_.Connect(std::move(sink), std::move(address));
  }
  Outbox Handle(MemberId id, std::string_view text, std::int64_t nowNanos) override {
    return hub_.Handle(id, text, nowNanos);
  }
  Outbox Disconnect(MemberId id, std::int64_t nowNanos) override { return hub_.Disconnect(id, nowNanos); }
  Outbox Expire(std::int64_t nowNanos) override { return hub_.Expire(nowNanos); }
  std::size_t Restore(const std::vector<std::string>& codes, std::int64_t nowNanos) override {
    return hub_.Restore(codes, nowNanos);
  }
  std::vector<std::string> RoomCodes() const override { return hub_.RoomCodes(); }
  bool InRoom(MemberId id) const override { return hub_.InRoom(id); }
  void SetIceServers(RoomHub::IceServersFor issue) override { hub_.SetIceServers(std::move(issue)); }

 private:
  // The only state: it is created with the limits and lives as long as this object.
  RoomHub hub_;
};

}  // namespace talvox::server

#pragma once

// Rooms shared by many talvox-server instances through one Redis. Room codes
// are reserved in Redis, membership, nicknames and session tokens live there,
// and an emptied room is kept by a Redis expiry for the grace period. Each
// instance listens on its own pub/sub channel for what concerns its members:
// arrivals, departures and signals relayed from other instances. An instance
// refreshes a heartbeat key; when one stops refreshing it (killed), any other
// removes its members once the key expired.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/error.h"
#include "server/rooms.h"

namespace talvox::server {

struct RedisOptions {
  std::string url;  // "redis://[:password@]host:port/db"; empty: no Redis
  // Replaces the password of the URL when set (read from a file or the environment).
  std::string password;
  // How long a killed instance's members stay in their rooms at most (and a third more).
  double heartbeatSeconds = 15;
};

class RedisHub final : public Rooms {
 public:
  // Connects to Redis (an unreachable Redis is an error) and starts listening.
  static Result<std::unique_ptr<RedisHub>> New(const RedisOptions& options, const HubLimits& limits,
                                               std::function<void(const std::string&)> log);
  ~RedisHub() override;

  MemberId Connect(std::shared_ptr<Sink> sink, std::string address) override;
  Outbox Handle(MemberId id, std::string_view text, std::int64_t nowNanos) override;
  Outbox Disconnect(MemberId id, std::int64_t nowNanos) override;
  Outbox Expire(std::int64_t) override { return {}; }  // Redis expires the rooms
  std::size_t Restore(const std::vector<std::string>&, std::int64_t) override { return 0; }
  std::vector<std::string> RoomCodes() const override;  // rooms with members on this instance
  bool InRoom(MemberId id) const override;
  void SetIceServers(RoomHub::IceServersFor issue) override;
  // Removes this instance's members from their rooms (the others hear they
  // left) and its heartbeat; later calls do nothing.
  void Shutdown() override;
  // Returns once everything other instances published to this one before
  // the call has been handled (for tests); false after `limit`.
  bool Settle(std::chrono::milliseconds limit);
  // The id this instance goes by in Redis.
  const std::string& Instance() const;

  struct Impl;

 private:
  explicit RedisHub(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvox::server

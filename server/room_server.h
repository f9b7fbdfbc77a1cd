#pragma once

// The network side of talvox-server: WebSocket on "/ws", "GET /healthz",
// optional TLS, keep-alive pings. The rooms themselves live in RoomHub.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/error.h"
#include "server/redis_hub.h"
#include "server/ice_server_issuer.h"
#include "server/room_hub.h"

namespace talvox::server {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8470;  // 0 picks a free port
  int threads = 2;
  std::size_t maxMessage = 64 * 1024;       // bytes; a larger message drops the connection
  std::size_t maxQueuedBytes = 1024 * 1024;  // unsent bytes per connection before it is dropped
  // A connection silent this long is pinged at half of it and dropped at the end.
  std::chrono::milliseconds idleTimeout{10000};
  // A member whose connection went silent (a suspended laptop, a network
  // that dropped out) keeps its place this long before the others are told
  // it left: coming back with its session token in that time, it takes its
  // place over and nobody hears of a departure. A connection that is closed
  // or reset (the program ended) leaves at once. 0: silent ones leave at once too.
  std::chrono::milliseconds silenceHold{10000};
  std::chrono::milliseconds handshakeTimeout{10000};
  // A WebSocket that has not created or joined a room this long after its
  // connection was accepted is dropped.
  std::chrono::milliseconds joinTimeout{30000};
  // Connections held at once, in all (0: the descriptor limit less a reserve)
  // and per source address (IPv6 per /64); more are closed at once.
  std::size_t maxConnections = 0;
  std::size_t maxConnectionsPerAddress = 50;
  std::string tlsCert;  // PEM certificate chain; with tlsKey, serve wss
  std::string tlsKey;   // PEM private key
  // When set, the room codes are kept in this file (mode 0600) and loaded
  // again at start, empty and with the grace period (limits.emptyRoomGraceNanos).
  std::string stateFile;
  HubLimits limits;
  // When redis.url is set, rooms are shared with other instances through Redis.
  RedisOptions redis;
  // STUN and TURN servers handed to members; none by default.
  IceSettings ice;
};

class RoomServer {
 public:
  // Binds and listens; the server does not serve until Run.
  static Result<std::unique_ptr<RoomServer>> New(const ServerOptions& options);
  ~RoomServer();

  std::uint16_t Port() const;
  // Serves until Stop (or SIGINT/SIGTERM when `handleSignals`); returns after the worker threads end.
  void Run(bool handleSignals);
  // Safe from any thread, also before Run.
  void Stop();

  struct Impl;

 private:
  explicit RoomServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvox::server

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "engine/error.h"

namespace talvox::server {
class RoomServer;
}

namespace talvox::shell {

// The room server run inside the program, so people on the same local
// network join without a server of their own: it listens on this computer's
// network address and serves until destroyed.
class LocalRoomServer {
 public:
  // The port it listens on unless told otherwise (talvox-server's own).
  static constexpr std::uint16_t kPort = 8470;

  // Listens on `address` (empty: the computer's first network address that
  // is not loopback, see NetworkAddress) and `port` (0 picks a free one).
  // Errors: "no network address found ...", "port N is in use ...", or what
  // the server says.
  static Result<std::unique_ptr<LocalRoomServer>> Start(const std::string& address, std::uint16_t port);
  // The first IPv4 address of an interface that is up, neither loopback nor
  // link-local.
  static Result<std::string> NetworkAddress();

  ~LocalRoomServer();
  LocalRoomServer(const LocalRoomServer&) = delete;
  LocalRoomServer& operator=(const LocalRoomServer&) = delete;

  // The address members dial: ws://ADDRESS:PORT/ws.
  const std::string& URL() const { return url_; }

 private:
  LocalRoomServer(std::unique_ptr<server::RoomServer> server, std::string url);

  std::unique_ptr<server::RoomServer> server_;
  std::string url_;
  std::thread thread_;
};

}  // namespace talvox::shell

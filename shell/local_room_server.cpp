#include "shell/local_room_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "server/room_server.h"

namespace talvox::shell {

Result<std::string> LocalRoomServer::NetworkAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(std::string("listing the network interfaces: ") + std::strerror(errno));
  std::string found;
  // The loop ends at the first address found, so interface order decides which one is used.
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    const std::uint32_t host = ntohl(a.s_addr);
    // Checked by value as well as by flag: host >> 24 is the first octet and host >> 16 the first
    // two.
    if ((host >> 24) == 127 || (host >> 16) == 0xA9FE) continue;  // loopback, link-local
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &a, text, sizeof text)) found = text;
  }
  // Runs on every path after the loop; found holds its own copy of the text.
  freeifaddrs(list);
  if (found.empty()) return Fail("no network address found: this computer is on no local network");
  return found;
}

Result<std::unique_ptr<LocalRoomServer>> LocalRoomServer::Start(const std::string& address, std::uint16_t port) {
  std::string listenOn = address;
  if (listenOn.empty()) {
    auto found = NetworkAddress();
    if (!found) return std::unexpected(found.error());
    listenOn = *found;
  }
  server::ServerOptions options;
  options.address = listenOn;
  options.port = port;
  options.threads = 1;
  auto started = server::RoomServer::New(options);
  if (!started) {
    const std::string& why = started.error().Text();
    // The server's error is matched by its strerror text, so these friendlier messages appear only
    // when that text is part of it.
    if (why.find(std::strerror(EADDRINUSE)) != std::string::npos) {
      return Fail("port " + std::to_string(port) + " is in use on " + listenOn + " by another program");
    }
    if (why.find(std::strerror(EADDRNOTAVAIL)) != std::string::npos) {
      return Fail("the address " + listenOn + " is not this computer's");
    }
    return std::unexpected(started.error());
  }
  // IPv6 literals contain ':' and need brackets in a URL, so ::1 becomes [::1].
  const std::string host = listenOn.find(':') != std::string::npos ? "[" + listenOn + "]" : listenOn;
  // The port is read back from the server rather than taken from the argument, which matters when
  // 0 was passed.
  const std::string url = "ws://" + host + ":" + std::to_string((*started)->Port()) + "/ws";
  return std::unique_ptr<LocalRoomServer>(new LocalRoomServer(std::move(*started), url));
}

LocalRoomServer::LocalRoomServer(std::unique_ptr<server::RoomServer> server, std::string url)
    : server_(std::move(server)), url_(std::move(url)) {
  // The thread holds a raw pointer to the server, which stays valid because the destructor joins
  // the thread before server_ is released.
  thread_ = std::thread([s = server_.get()] { s->Run(/*handleSignals=*/false); });
}

LocalRoomServer::~LocalRoomServer() {
  // Stop comes first so that Run returns and the join below can finish.
  server_->Stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace talvox::shell

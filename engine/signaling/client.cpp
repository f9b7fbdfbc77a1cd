#include "engine/signaling/client.h"

namespace talvox::signaling {

struct Client::Impl {};

Client::Client() = default;
Client::~Client() = default;
Status Client::CreateRoom(const std::string&) { return Fail("not connected"); }
Status Client::JoinRoom(const std::string&, const std::string&) { return Fail("not connected"); }
Status Client::Signal(const std::string&, const std::string&, const std::string&) { return Fail("not connected"); }
Status Client::Close() { return {}; }
std::stop_token Client::Done() const { return {}; }
std::shared_ptr<MessageQueue> Client::Messages() const { return nullptr; }
std::string Client::RoomCode() const { return {}; }
std::string Client::Nickname() const { return {}; }
bool Client::IsHost() const { return false; }

Result<std::shared_ptr<Client>> NewClient(CancelToken, const std::string&, RedialTiming) {
  return Fail("can't reach server: client not built yet");
}

}  // namespace talvox::signaling

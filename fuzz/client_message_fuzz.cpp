// The room server's handling of client messages: two members send the
// input's messages in turn (messages are separated by zero bytes, which JSON
// text never holds). Every message the server sends back is one the client
// decodes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/signaling/messages.h"
#include "fuzz/fuzz_check.h"
#include "server/room_hub.h"

namespace {

using namespace talvox::server;

class CheckingSink : public Sink {
 public:
  void Deliver(std::shared_ptr<const std::string> text) override {
    auto m = talvox::signaling::DecodeServerMessage(*text);
    FUZZ_CHECK(m.has_value());
    FUZZ_CHECK(!m->Type.empty());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  HubLimits limits;
  limits.maxFailedJoins = 4;
  RoomHub hub(limits);
  auto sink = std::make_shared<CheckingSink>();
  const MemberId members[2] = {hub.Connect(sink), hub.Connect(sink)};
  std::int64_t now = 1'000'000'000;
  for (int turn = 0; turn < 32 && !rest.empty(); ++turn) {
    const size_t end = rest.find('\0');
    const std::string_view text = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    now += 10'000'000;
    Outbox out = hub.Handle(members[turn % 2], text, now);
    FUZZ_CHECK(!out.dropSender || !out.reason.empty());
    out.Deliver();
  }
  for (MemberId id : members) hub.Disconnect(id, now).Deliver();
  FUZZ_CHECK(hub.RoomCount() == hub.EmptyRoomCount());
  return 0;
}

#include "engine/webrtc/connection_state.h"

namespace talvox::webrtc {

State JudgeState(const StateFacts& f) {
  State next = f.stack;
  if (next == State::Connecting && f.wasUp) next = State::Connected;
  if (next == State::Connected) {
    if (f.silentMillis >= kSilentFailedMillis) {
      next = State::Failed;
    } else if (f.silentMillis >= kSilentDisconnectedMillis) {
      next = State::Disconnected;
    }
  }
  if (f.errorSinceLastPacket && next != State::New) next = State::Failed;
  return next;
}

bool CarriesMedia(State stack, bool wasUp) {
  return stack == State::Connected || (stack == State::Connecting && wasUp);
}

std::string_view RouteName(Route r) {
  switch (r) {
    case Route::Direct: return "direct";
    case Route::DirectThroughNAT: return "direct through NAT";
    case Route::Relayed: return "relayed";
    case Route::Unknown: break;
  }
  return "";
}

Route RouteFromCandidateTypes(std::string_view local, std::string_view remote) {
  auto known = [](std::string_view t) { return t == "host" || t == "srflx" || t == "prflx" || t == "relay"; };
  if (!known(local) || !known(remote)) return Route::Unknown;
  if (local == "relay" || remote == "relay") return Route::Relayed;
  if (local != "host" || remote != "host") return Route::DirectThroughNAT;
  return Route::Direct;
}

}  // namespace talvox::webrtc

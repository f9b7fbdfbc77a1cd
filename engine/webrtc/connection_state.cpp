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

}  // namespace talvox::webrtc

#pragma once

// How a connection's reported state follows from the stack's own state and
// from what the wrapper observes itself (packets, pipeline errors). Kept
// apart from the GStreamer code so it can be checked case by case.

#include <cstdint>
#include <string_view>

#include "engine/webrtc/peer_connection.h"

namespace talvox::webrtc {

struct StateFacts {
  State stack = State::New;        // what the stack reports now
  bool wasUp = false;              // the stack has reported "connected" before
  int64_t silentMillis = 0;        // since the last packet, or since coming up
  bool errorSinceLastPacket = false;  // a pipeline error and no packet after it
};

// The state to report. Once up, a relapse of the stack to "connecting" (it
// checks candidate pairs again, for example after a late candidate, while the
// selected pair keeps carrying media) counts as still connected; silence
// decides when a connected remote is "disconnected" (kSilentDisconnectedMillis)
// or "failed" (kSilentFailedMillis). A pipeline error with no packet after it
// is "failed" once anything has started.
State JudgeState(const StateFacts& f);

// Whether written samples are handed to the stack. Before the transport has
// first come up they are dropped (the stack would hold them and send them all
// at once later, and the far side would play everything that late for the
// rest of the call); after that a relapse to "connecting" keeps them flowing.
bool CarriesMedia(State stack, bool wasUp);

// The route of a selected candidate pair from the ICE candidate types of its
// two ends ("host", "srflx", "prflx", "relay"): a relay on either end makes
// it Relayed, else a reflexive address on either end DirectThroughNAT, else
// two host candidates Direct. Unknown when a type is missing or unknown.
Route RouteFromCandidateTypes(std::string_view local, std::string_view remote);

}  // namespace talvox::webrtc

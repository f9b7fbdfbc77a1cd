#pragma once

// The texts a peer connection exchanges through the room server: session
// descriptions as {"type","sdp"} and ICE candidates as W3C candidate-init
// objects, plus the few facts read back out of SDP.

#include <optional>
#include <string>
#include <vector>

#include "engine/error.h"

namespace talvox::webrtc {

struct SessionDescription {
  // Lower case: "offer", "pranswer", "answer" or "rollback".
  std::string type;
  std::string sdp;
};

// Reads {"type": ..., "sdp": ...}; the type is accepted in any letter case.
// Errors carry the JSON decoder's message, or name the unknown type.
Result<SessionDescription> ParseSessionDescription(const std::string& text);
// {"type":...,"sdp":...}
Result<std::string> EncodeSessionDescription(const SessionDescription& d);

struct CandidateInit {
  std::string candidate;  // "candidate:..." (may be empty: end of candidates)
  std::optional<std::string> sdpMid;
  std::optional<int> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

Result<CandidateInit> ParseCandidateInit(const std::string& text);
// Keys in the order candidate, sdpMid, sdpMLineIndex, usernameFragment;
// absent optional values are written as null.
Result<std::string> EncodeCandidateInit(const CandidateInit& c);

// The a=mid value of every m= section, in order ("" where a section has none).
std::vector<std::string> MediaIDs(const std::string& sdp);
// The payload types of the audio sections whose a=rtpmap is opus/48000
// (any letter case) and that the m= line lists.
std::vector<int> OpusPayloadTypes(const std::string& sdp);
// The connection address of a candidate text ("candidate:f c proto prio ADDR port typ ..."),
// or "" when it has too few fields.
std::string CandidateAddress(const std::string& candidate);

}  // namespace talvox::webrtc

// The texts another member sends through the room server: a session
// description, an ICE candidate, and the facts read out of SDP. The first
// byte picks which; what parses encodes back to a text that parses the same.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/webrtc/signal_text.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvox::webrtc;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto d = ParseSessionDescription(text)) {
        auto encoded = EncodeSessionDescription(*d);
        FUZZ_CHECK(encoded.has_value());
        auto again = ParseSessionDescription(*encoded);
        FUZZ_CHECK(again.has_value() && again->type == d->type && again->sdp == d->sdp);
      }
      break;
    case 1:
      if (auto c = ParseCandidateInit(text)) {
        auto encoded = EncodeCandidateInit(*c);
        FUZZ_CHECK(encoded.has_value());
        auto again = ParseCandidateInit(*encoded);
        FUZZ_CHECK(again.has_value() && again->candidate == c->candidate && again->sdpMid == c->sdpMid &&
                   again->sdpMLineIndex == c->sdpMLineIndex && again->usernameFragment == c->usernameFragment);
        (void)CandidateAddress(c->candidate);
      }
      break;
    case 2:
      (void)MediaIDs(text);
      (void)OpusPayloadTypes(text);
      (void)CandidateAddress(text);
      break;
  }
  return 0;
}

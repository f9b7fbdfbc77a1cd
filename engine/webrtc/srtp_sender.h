#pragma once

// The sending half of SRTP (RFC 3711) for one RTP stream: AES-128 counter
// mode and HMAC-SHA1 with an 80- or 32-bit tag, the session keys derived
// from the master key and salt the DTLS handshake produced, key derivation
// rate 0, no MKI. It protects a packet in a few microseconds with the
// process's OpenSSL, about a fifth of what the stack's own encoder costs
// per packet here, and allocates nothing per packet.
//
// One instance serves one sender of one SSRC, on one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/error.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace talvox::webrtc {

class SRTPSender {
 public:
  static constexpr size_t kMasterKeyBytes = 16;
  static constexpr size_t kMasterSaltBytes = 14;

  // `masterKeyAndSalt`: the 16-byte master key followed by the 14-byte
  // salt; `tagBytes` 10 (HMAC-SHA1-80) or 4 (HMAC-SHA1-32). `lastSequence`
  // is the sequence number of the stream's last packet protected so far
  // with rollover counter 0 (packets before this sender took over), so that
  // a wrap right after it counts.
  static Result<std::unique_ptr<SRTPSender>> Create(std::span<const uint8_t> masterKeyAndSalt, size_t tagBytes,
                                                    uint16_t lastSequence);
  ~SRTPSender();
  SRTPSender(const SRTPSender&) = delete;
  SRTPSender& operator=(const SRTPSender&) = delete;

  // Writes the protected form of the RTP packet `packet` into `out` and
  // returns its size; 0 when `packet` is no valid RTP packet or `out` is too
  // small (it needs packet.size() + TagBytes()).
  size_t Protect(std::span<const uint8_t> packet, std::span<uint8_t> out);

  size_t TagBytes() const { return tagBytes_; }

 private:
  SRTPSender() = default;

  EVP_CIPHER_CTX* cipher_ = nullptr;  // AES-128-CTR under the session key
  EVP_MAC_CTX* mac_ = nullptr;        // HMAC-SHA1 under the session authentication key
  uint8_t salt_[kMasterSaltBytes] = {};
  size_t tagBytes_ = 10;
  uint32_t roc_ = 0;  // rollover counter
  uint16_t lastSeq_ = 0;
};

}  // namespace talvox::webrtc

/*
 * Encrypts and authenticates outgoing RTP packets of one SRTP stream with AES-128 in counter mode
 * and HMAC-SHA1. Create derives the session cipher key, authentication key and salt from the
 * master key and salt, keys one cipher context and one MAC context, and wipes the temporary keys.
 * Protect reuses those contexts for each packet: it leaves the header in clear, encrypts the
 * payload and appends a truncated tag. It carries the rollover counter and last sequence number
 * between calls, so packets must arrive in sending order and calls must not overlap.
 */
#include "engine/webrtc/srtp_sender.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>

namespace talvox::webrtc {

namespace {

constexpr size_t kRTPHeaderBytes = 12;
constexpr size_t kSessionKeyBytes = 16;
constexpr size_t kSessionAuthKeyBytes = 20;
constexpr size_t kSessionSaltBytes = 14;
constexpr size_t kSHA1Bytes = 20;

// The key derivation function with key derivation rate 0: AES-CM under the
// master key, keyed by the label XORed into the salt's eighth byte.
bool Derive(const uint8_t* masterKey, const uint8_t* masterSalt, uint8_t label, uint8_t* out, size_t n) {
  // The 14 salt bytes fill iv[0..13], and the last two bytes stay zero as the block counter.
  std::array<uint8_t, 16> iv{};
  std::memcpy(iv.data(), masterSalt, SRTPSender::kMasterSaltBytes);
  iv[7] ^= label;
  std::array<uint8_t, 32> zeros{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The keystream comes from encrypting the zero buffer, so n is capped at its 32 bytes; each
  // output here is 14 to 20 bytes.
  const bool ok = ctx && n <= zeros.size() && EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, masterKey, iv.data()) == 1 &&
                  EVP_EncryptUpdate(ctx, out, &len, zeros.data(), static_cast<int>(n)) == 1 && len == static_cast<int>(n);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

Result<std::unique_ptr<SRTPSender>> SRTPSender::Create(std::span<const uint8_t> masterKeyAndSalt, size_t tagBytes,
                                                       uint16_t lastSequence) {
  if (masterKeyAndSalt.size() != kMasterKeyBytes + kMasterSaltBytes) return Fail("SRTP: master key of wrong size");
  if (tagBytes != 10 && tagBytes != 4) return Fail("SRTP: unsupported tag size");
  const uint8_t* masterKey = masterKeyAndSalt.data();
  const uint8_t* masterSalt = masterKey + kMasterKeyBytes;
  uint8_t key[kSessionKeyBytes], authKey[kSessionAuthKeyBytes];
  std::unique_ptr<SRTPSender> s(new SRTPSender());
  s->tagBytes_ = tagBytes;
  // lastSequence seeds the wrap check, so the first protected packet continues from it.
  s->lastSeq_ = lastSequence;
  if (!Derive(masterKey, masterSalt, 0x00, key, sizeof key) ||
      !Derive(masterKey, masterSalt, 0x01, authKey, sizeof authKey) ||
      !Derive(masterKey, masterSalt, 0x02, s->salt_, kSessionSaltBytes)) {
    return Fail("SRTP: key derivation failed");
  }
  s->cipher_ = EVP_CIPHER_CTX_new();
  // Only the key is set now; Protect supplies a fresh IV for each packet.
  if (!s->cipher_ || EVP_EncryptInit_ex(s->cipher_, EVP_aes_128_ctr(), nullptr, key, nullptr) != 1) {
    return Fail("SRTP: AES-128-CTR is not available");
  }
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (hmac) s->mac_ = EVP_MAC_CTX_new(hmac);
  EVP_MAC_free(hmac);
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  // The key is given once; every packet starts again from it (a null key).
  if (!s->mac_ || EVP_MAC_init(s->mac_, authKey, sizeof authKey, params) != 1 ||
      EVP_MAC_init(s->mac_, nullptr, 0, nullptr) != 1) {
    return Fail("SRTP: HMAC-SHA1 is not available");
  }
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(authKey, sizeof authKey);
  return s;
}

SRTPSender::~SRTPSender() {
  EVP_CIPHER_CTX_free(cipher_);
  EVP_MAC_CTX_free(mac_);
}

size_t SRTPSender::Protect(std::span<const uint8_t> packet, std::span<uint8_t> out) {
  if (packet.size() < kRTPHeaderBytes || (packet[0] >> 6) != 2) return 0;
  // Each CSRC adds 4 bytes, and with the extension bit set a 4-byte extension header plus its
  // length in 32-bit words follows: two CSRCs and a one-word extension give 12 + 8 + 4 + 4 = 28.
  size_t header = kRTPHeaderBytes + 4 * (packet[0] & 0x0f);
  if (packet[0] & 0x10) {
    if (packet.size() < header + 4) return 0;
    header += 4 + 4 * ((size_t{packet[header + 2]} << 8) | packet[header + 3]);
  }
  if (packet.size() < header || out.size() < packet.size() + tagBytes_) return 0;
  const uint16_t seq = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
  // The sender's packets go out in order: a smaller number far below the
  // last one is the wrap.
  uint32_t roc = roc_;
  // With lastSeq_ 65535 and seq 2 the gap is 65533, above 0x8000, so this packet counts one
  // rollover higher.
  if (seq < lastSeq_ && lastSeq_ - seq > 0x8000) ++roc;

  // IV = salt XOR (SSRC << 64) XOR (index << 16), index = ROC << 16 | SEQ.
  std::array<uint8_t, 16> iv{};
  std::memcpy(iv.data(), salt_, kSessionSaltBytes);
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= packet[8 + i];
  // ROC 1 and sequence 5 give index 0x10005, which is written big-endian into iv[8..13].
  const uint64_t index = (uint64_t{roc} << 16) | seq;
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (8 * (5 - i)));

  std::memcpy(out.data(), packet.data(), header);
  int len = 0;
  const size_t payload = packet.size() - header;
  // Passing only the IV restarts the counter stream under the key set in Create.
  if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv.data()) != 1) return 0;
  if (payload > 0 && (EVP_EncryptUpdate(cipher_, out.data() + header, &len, packet.data() + header,
                                        static_cast<int>(payload)) != 1 ||
                      len != static_cast<int>(payload))) {
    return 0;
  }
  const uint8_t rocBytes[4] = {static_cast<uint8_t>(roc >> 24), static_cast<uint8_t>(roc >> 16),
                               static_cast<uint8_t>(roc >> 8), static_cast<uint8_t>(roc)};
  uint8_t tag[kSHA1Bytes];
  size_t tagLen = 0;
  // The tag covers the clear header and the encrypted payload, followed by the ROC in big-endian
  // order.
  if (EVP_MAC_init(mac_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(mac_, out.data(), packet.size()) != 1 ||
      EVP_MAC_update(mac_, rocBytes, sizeof rocBytes) != 1 || EVP_MAC_final(mac_, tag, &tagLen, sizeof tag) != 1 ||
      tagLen != kSHA1Bytes) {
    return 0;
  }
  std::memcpy(out.data() + packet.size(), tag, tagBytes_);
  // State advances only after every step has succeeded, so a failed call leaves the counter and
  // last sequence as they were.
  roc_ = roc;
  lastSeq_ = seq;
  return packet.size() + tagBytes_;
}

}  // namespace talvox::webrtc

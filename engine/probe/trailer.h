#pragma once

// The 32-byte probe trailer. While the probe is on, the sender appends it to
// every Opus packet; sent alone it is a control message (echo reply, ping
// request, ping reply). All fields little-endian, no padding:
//
//   offset  0  u64  sequence number
//   offset  8  i64  first time stamp (ns)
//   offset 16  i64  second time stamp (ns)
//   offset 24  u32  flags (0 on plain audio frames)
//   offset 28  4 B  magic "TLVX" (little-endian 0x58564C54)
//
// The magic always takes the last four bytes, so a receiver finds the trailer
// at the end of what it received.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvox::probe {

inline constexpr size_t TrailerSize = 32;
inline constexpr uint32_t TrailerMagic = 0x58564C54;  // "TLVX"

inline constexpr uint32_t FlagEchoRequest = 1;  // audio frame asks for an echo reply
inline constexpr uint32_t FlagEchoReply = 2;    // control message: answer to an echo request
inline constexpr uint32_t FlagPingRequest = 4;  // control message: answer at once with a ping reply
inline constexpr uint32_t FlagPingReply = 8;    // control message: answer to a ping request

// What SplitTrailer found. Payload views the leading bytes of the input (no
// copy) and lives as long as the input does.
struct SplitResult {
  std::span<const uint8_t> Payload;
  uint64_t Seq = 0;
  int64_t T1 = 0;
  int64_t T2 = 0;
  uint32_t Flags = 0;
  bool Found = false;
};

// Splits one received media sample into payload and trailer. When there is no
// trailer (fewer than 32 bytes, or the last four bytes are not the magic) the
// result has Found == false, an empty payload and zeros: the caller then treats
// all of the bytes as an Opus packet. Pure; any thread.
SplitResult SplitTrailer(std::span<const uint8_t> data);

// Writes a trailer into exactly 32 bytes.
void WriteTrailer(std::span<uint8_t, TrailerSize> out, uint64_t seq, int64_t t1, int64_t t2,
                  uint32_t flags);

// Appends a trailer to a packet buffer (the buffer should have room reserved
// so that an audio thread does not allocate).
void AppendTrailer(std::vector<uint8_t>& packet, uint64_t seq, int64_t t1, int64_t t2,
                   uint32_t flags);

// A control message: the 32-byte trailer alone, both time stamps equal to `t`.
std::array<uint8_t, TrailerSize> ControlMessage(uint64_t seq, int64_t t, uint32_t flags);

}  // namespace talvox::probe

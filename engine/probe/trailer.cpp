/*
 * Packs and unpacks the 32-byte little-endian trailer. WriteTrailer lays out the sequence number,
 * two stamps, flags and magic, and AppendTrailer and ControlMessage build on it. SplitTrailer
 * reads the same offsets back, but only when the magic sits in the last four bytes.
 */
#include "engine/probe/trailer.h"

namespace talvox::probe {

namespace {
uint64_t getLE64(const uint8_t* p) {
  uint64_t v = 0;
  // Walking from byte 7 down shifts the earlier bytes into lower places, so bytes 01 02 00 00 00
  // 00 00 00 give 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t getLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void putLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

SplitResult SplitTrailer(std::span<const uint8_t> data) {
  SplitResult r;
  const size_t n = data.size();
  if (n < TrailerSize) return r;
  const uint8_t* t = data.data() + (n - TrailerSize);
  if (getLE32(t + 28) != TrailerMagic) return r;
  r.Payload = data.first(n - TrailerSize);
  r.Seq = getLE64(t);
  // The conversion from uint64 to int64 is modular, so a negative stamp stored by putLE64 comes
  // back unchanged.
  r.T1 = static_cast<int64_t>(getLE64(t + 8));
  r.T2 = static_cast<int64_t>(getLE64(t + 16));
  r.Flags = getLE32(t + 24);
  r.Found = true;
  return r;
}

void WriteTrailer(std::span<uint8_t, TrailerSize> out, uint64_t seq, int64_t t1, int64_t t2,
                  uint32_t flags) {
  uint8_t* p = out.data();
  putLE64(p, seq);
  putLE64(p + 8, static_cast<uint64_t>(t1));
  putLE64(p + 16, static_cast<uint64_t>(t2));
  putLE32(p + 24, flags);
  putLE32(p + 28, TrailerMagic);
}

void AppendTrailer(std::vector<uint8_t>& packet, uint64_t seq, int64_t t1, int64_t t2,
                   uint32_t flags) {
  const size_t n = packet.size();
  packet.resize(n + TrailerSize);
  WriteTrailer(std::span<uint8_t, TrailerSize>(packet.data() + n, TrailerSize), seq, t1, t2, flags);
}

std::array<uint8_t, TrailerSize> ControlMessage(uint64_t seq, int64_t t, uint32_t flags) {
  std::array<uint8_t, TrailerSize> m{};
  WriteTrailer(m, seq, t, t, flags);
  return m;
}

}  // namespace talvox::probe

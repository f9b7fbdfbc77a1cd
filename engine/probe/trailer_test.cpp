/*
 * Checks the trailer codec. WriteTrailer and AppendTrailer lay out a fixed-size little-endian
 * record that ends in a magic value. SplitTrailer recognises that record only when the magic fills
 * the last four bytes of an input at least TrailerSize long, and returns the bytes before it as a
 * view into the input.
 */
#include "engine/probe/trailer.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvox::probe {
namespace {

// Narrows each int to a byte, so an expected table can mix hex values with character literals.
std::vector<uint8_t> Bytes(std::initializer_list<int> xs) {
  std::vector<uint8_t> v;
  for (int x : xs) v.push_back(static_cast<uint8_t>(x));
  return v;
}

TEST(TrailerTest, LayoutIsLittleEndianWithMagicLast) {
  // The fields in order are an 8-byte sequence number, an 8-byte first time stamp (here -2 in
  // two's complement), an 8-byte second time stamp, 4 flag bytes and then the magic: 8+8+8+4+4 =
  // 32 bytes.
  std::array<uint8_t, TrailerSize> t{};
  WriteTrailer(t, 0x0102030405060708ULL, -2, 0x1122334455667788LL, FlagEchoRequest);
  const std::vector<uint8_t> want = Bytes({
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // sequence number
      0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // -2
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // second time stamp
      0x01, 0x00, 0x00, 0x00,                          // flags
      'T',  'L',  'V',  'X'});
  EXPECT_EQ(std::vector<uint8_t>(t.begin(), t.end()), want);
  EXPECT_EQ(TrailerMagic, 0x58564C54u);
}

TEST(TrailerTest, SplitFindsTrailerOnlyAtTheEnd) {
  const auto control = ControlMessage(9, 1234, FlagPingRequest);
  std::vector<uint8_t> magicFirst(40, 0);
  magicFirst[0] = 'T', magicFirst[1] = 'L', magicFirst[2] = 'V', magicFirst[3] = 'X';
  std::vector<uint8_t> magicMidway(control.begin(), control.end());
  magicMidway.push_back(0);  // magic now at n-5..n-2
  // Dropping the first byte keeps the magic at the end but leaves one byte fewer than a trailer
  // needs.
  std::vector<uint8_t> short31(control.begin() + 1, control.end());  // ends in "TLVX", 31 bytes

  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    bool found;
  } cases[] = {
      {"empty", {}, false},
      {"31 bytes ending in the magic", short31, false},
      {"magic at the start", magicFirst, false},
      {"magic one byte before the end", magicMidway, false},
      {"32-byte control message", std::vector<uint8_t>(control.begin(), control.end()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SplitResult r = SplitTrailer(c.in);
    EXPECT_EQ(r.Found, c.found);
    EXPECT_TRUE(r.Payload.empty());
    // A miss returns every field as zero along with Found false.
    if (!c.found) {
      EXPECT_EQ(r.Seq, 0u);
      EXPECT_EQ(r.T1, 0);
      EXPECT_EQ(r.T2, 0);
      EXPECT_EQ(r.Flags, 0u);
    } else {
      // A control message has no payload and carries the same time in both stamps.
      EXPECT_EQ(r.Seq, 9u);
      EXPECT_EQ(r.T1, 1234);
      EXPECT_EQ(r.T2, 1234);
      EXPECT_EQ(r.Flags, FlagPingRequest);
    }
  }
}

TEST(TrailerTest, SplitReturnsPacketAsViewAndFieldsAsWritten) {
  // Sizes 0, 1 and 31 give payloads shorter than the trailer itself; at 160 the byte values i*7+3
  // wrap modulo 256.
  for (size_t n : {size_t{0}, size_t{1}, size_t{31}, size_t{160}}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> packet(n);
    for (size_t i = 0; i < n; ++i) packet[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> wire = packet;
    wire.reserve(n + TrailerSize);
    AppendTrailer(wire, 0xFFFFFFFFFFFFFFFFULL, -1700000000000000000LL, 1700000000123456789LL,
                  FlagEchoRequest);
    ASSERT_EQ(wire.size(), n + TrailerSize);

    const SplitResult r = SplitTrailer(wire);
    ASSERT_TRUE(r.Found);
    EXPECT_EQ(r.Payload.data(), wire.data());  // a view, not a copy
    EXPECT_EQ(std::vector<uint8_t>(r.Payload.begin(), r.Payload.end()), packet);
    EXPECT_EQ(r.Seq, 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(r.T1, -1700000000000000000LL);
    EXPECT_EQ(r.T2, 1700000000123456789LL);
    EXPECT_EQ(r.Flags, FlagEchoRequest);
  }
}

}  // namespace
}  // namespace talvox::probe

#include "engine/audio/playout_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace talvox::audio {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kFrameNs = 20 * kMs;

// A packet every 20 ms of media; `late(i)` is packet i's arrival after its
// nominal time, `pause(i)` how long the sender was silent before it (its
// time stamps go on per packet, its clock does not).
struct Link {
  std::function<int64_t(size_t)> late;
  std::function<int64_t(size_t)> pause = [](size_t) { return int64_t{0}; };
};

// What the target must be once `after` + 1 packets arrived: within [min, max] ms.
struct Expect {
  size_t after;
  int64_t minMs, maxMs;
};

int64_t Pseudo(size_t i, int64_t range) { return static_cast<int64_t>((i * 7919 + 13) % static_cast<size_t>(range)); }

TEST(PlayoutTargetTest, FollowsTheLatenessOfArrivals) {
  constexpr size_t kClean = 200;  // 4 s before anything happens
  struct Case {
    const char* name;
    Link link;
    std::vector<Expect> expect;
  } cases[] = {
      {"clean: stays near zero (one frame of depth)",
       {[](size_t i) { return Pseudo(i, 3) * 300'000; }},
       {{10, 0, 1}, {kClean, 0, 1}, {1000, 0, 1}}},
      {"a burst of late packets raises it at once, it decays slowly and comes back",
       {[](size_t i) { return i >= kClean && i < kClean + 10 ? 60 * kMs : 0; }},
       {{kClean - 1, 0, 0},
        {kClean + 9, 60, 60},        // at once
        {kClean + 9 + 100, 60, 60},  // held while the burst is in the window (3 s)
        {kClean + 9 + 175, 20, 50},  // then falling
        {kClean + 9 + 150 + 500, 0, 1}}},
      {"a single spike does not raise it",
       {[](size_t i) { return i == kClean ? 300 * kMs : 0; }},
       {{kClean, 0, 0}, {kClean + 50, 0, 0}}},
      // (The first spike, among the first few packets, raises it for a while.)
      {"a spike every second does not ratchet",
       {[](size_t i) { return i % 50 == 7 ? 200 * kMs : 0; }},
       {{600, 0, 0}, {1000, 0, 0}}},
      {"40 +- 30 ms jitter: the 95th percentile of 0..60 ms",
       {[](size_t i) { return 10 * kMs + Pseudo(i, 61) * kMs; }},
       {{kClean, 54, 60}, {1000, 54, 60}}},
      {"lateness beyond the cap is capped",
       {[](size_t i) { return i >= kClean ? Pseudo(i, 400) * kMs : 0; }},
       {{kClean + 20, 120, 120}, {1000, 120, 120}}},
      // Packets 200..214 held until 300 ms after 200 was due, released at once.
      {"a stall counts once",
       {[](size_t i) { return i >= kClean && i < kClean + 15 ? int64_t(kClean + 15 - i) * kFrameNs : 0; }},
       {{kClean + 10, 0, 0}, {kClean + 20, 0, 0}, {kClean + 200, 0, 0}}},
      {"a pause in sending long enough to be a silence is not lateness",
       {[](size_t) { return int64_t{0}; }, [](size_t i) { return i % 100 == 0 ? 130 * kMs : 0; }},
       {{kClean + 1, 0, 0}, {1000, 0, 0}}},
      {"talk spurts after silences are not lateness",
       {[](size_t) { return int64_t{0}; }, [](size_t i) { return i % 100 == 0 ? 1'300 * kMs : 0; }},
       {{kClean + 1, 0, 0}, {1000, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Time stamps start near the wrap of 32 bits.
    const uint32_t ts0 = 0xFFFF'F000u;
    struct Packet {
      uint32_t ts;
      int64_t nominalNs, arrivalNs;
    };
    std::vector<Packet> packets;
    int64_t paused = 0;
    for (size_t i = 0; i <= c.expect.back().after + 1; ++i) {
      paused += c.link.pause(i);
      const int64_t nominal = 1'000 * kMs + paused + static_cast<int64_t>(i) * kFrameNs;
      packets.push_back({static_cast<uint32_t>(ts0 + i * 960), nominal, nominal + c.link.late(i)});
    }
    std::vector<Packet> arrivals = packets;
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Packet& a, const Packet& b) { return a.arrivalNs < b.arrivalNs; });
    PlayoutTarget t;
    EXPECT_FALSE(t.Known());
    size_t e = 0;
    for (size_t k = 0; k < arrivals.size() && e < c.expect.size(); ++k) {
      t.Arrived(arrivals[k].ts, arrivals[k].arrivalNs);
      ASSERT_TRUE(t.Known());
      if (k == c.expect[e].after) {
        SCOPED_TRACE(k);
        EXPECT_GE(t.TargetNs(), c.expect[e].minMs * kMs);
        EXPECT_LE(t.TargetNs(), c.expect[e].maxMs * kMs + kMs - 1);
        // A packet is due at its earliest arrival plus the target.
        const Packet& next = packets[k + 1];
        EXPECT_GE(t.DueNs(next.ts) - next.nominalNs, t.TargetNs() - 2 * kMs);
        EXPECT_LE(t.DueNs(next.ts) - next.nominalNs, t.TargetNs() + 10 * kMs + 1);
        ++e;
      }
    }
    EXPECT_EQ(e, c.expect.size());
  }
}

TEST(PlayoutTargetTest, InterarrivalJitter) {
  PlayoutTarget clean, jittery;
  for (size_t i = 0; i < 500; ++i) {
    const auto ts = static_cast<uint32_t>(i * 960);
    clean.Arrived(ts, static_cast<int64_t>(i) * kFrameNs);
    jittery.Arrived(ts, static_cast<int64_t>(i) * kFrameNs + Pseudo(i, 61) * kMs);
  }
  EXPECT_EQ(clean.JitterNs(), 0);
  // Uniform 0..60 ms: the mean difference of two draws is 20 ms.
  EXPECT_GT(jittery.JitterNs(), 12.0 * kMs);
  EXPECT_LT(jittery.JitterNs(), 28.0 * kMs);
}

}  // namespace
}  // namespace talvox::audio

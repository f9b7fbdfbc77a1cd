#include "engine/audio/mixer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "engine/audio/level.h"
#include "tests/support/wait_until.h"

namespace talvox::audio {
namespace {

std::vector<uint8_t> Frame(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> pcm(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) StoreSample(pcm, i, samples[i]);
  return pcm;
}

std::vector<uint8_t> Constant(size_t samples, int16_t v) {
  return Frame(std::vector<int16_t>(samples, v));
}

std::vector<int16_t> Samples(std::span<const uint8_t> pcm) {
  std::vector<int16_t> out(SampleCount(pcm));
  for (size_t i = 0; i < out.size(); ++i) out[i] = SampleAt(pcm, i);
  return out;
}

// Bytes 0, 1, 2, … (mod 251, so positions are recognisable across the ring).
std::vector<uint8_t> Counting(size_t n, size_t from = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((from + i) % 251);
  return v;
}

// The ring itself is tested in byte_ring_test.
TEST(StreamBufferTest, LevelIsThatOfTheLastWrite) {
  StreamBuffer buf;
  EXPECT_EQ(buf.LastRMS(), 0.0);
  buf.Write(Constant(960, 16384));
  EXPECT_EQ(buf.LastRMS(), 0.5);
  buf.Write(Constant(960, 0));
  EXPECT_EQ(buf.LastRMS(), 0.0);
  EXPECT_EQ(buf.Count(), 3840u);
}

TEST(MixerTest, WriteWithoutStreamIsDropped) {
  auto mixer = NewMixer();
  mixer->WriteStream("ghost", Constant(960, 1000));
  EXPECT_EQ(mixer->PeerQueueDepth("ghost"), 0);
  EXPECT_EQ(mixer->PeerLevel("ghost"), 0.0);
  EXPECT_TRUE(mixer->PeerLevels().empty());
  EXPECT_EQ(mixer->Mix(960), std::vector<uint8_t>(1920, 0));
  // No buffer was created on the way: adding the stream now starts empty.
  mixer->AddStream("ghost");
  EXPECT_EQ(mixer->Mix(960), std::vector<uint8_t>(1920, 0));
}

TEST(MixerTest, OverflowThenMixStartsAtByte640) {
  auto mixer = NewMixer();
  mixer->AddStream("a");
  const auto data = Counting(16000);
  mixer->WriteStream("a", data);
  EXPECT_EQ(mixer->PeerQueueDepth("a"), 8);
  const auto out = mixer->Mix(960);
  EXPECT_EQ(out, std::vector<uint8_t>(data.begin() + 640, data.begin() + 640 + 1920));
}

TEST(MixerTest, PartialStreamIsFollowedBySilenceAndEmptied) {
  auto mixer = NewMixer();
  mixer->AddStream("a");
  mixer->WriteStream("a", Constant(500, 1234));
  const auto out = Samples(mixer->Mix(960));
  ASSERT_EQ(out.size(), 960u);
  for (size_t j = 0; j < 500; ++j) ASSERT_EQ(out[j], 1234) << j;
  for (size_t j = 500; j < 960; ++j) ASSERT_EQ(out[j], 0) << j;
  EXPECT_EQ(mixer->PeerQueueDepth("a"), 0);
  EXPECT_EQ(mixer->Mix(960), std::vector<uint8_t>(1920, 0));
}

TEST(MixerTest, OddQueuedByteCountPadsTheLastSample) {
  auto mixer = NewMixer();
  mixer->AddStream("a");
  mixer->WriteStream("a", std::vector<uint8_t>{0x10, 0x20, 0x7f});  // a sample and half of the next
  EXPECT_EQ(Samples(mixer->Mix(3)), (std::vector<int16_t>{0x2010, 0x007f, 0}));
}

TEST(MixerTest, SumsTruncatesAndClamps) {
  struct Stream {
    int16_t sample;
    double gain;  // 0 means never set
  };
  struct Case {
    const char* name;
    std::vector<Stream> streams;
    int16_t want;
  };
  const Case cases[] = {
      {"two loud streams clamp high", {{30000, 0}, {30000, 0}}, 32767},
      {"two loud streams clamp low", {{-30000, 0}, {-30000, 0}}, -32768},
      {"gain 1.5 truncates 3 to 4", {{3, 1.5}}, 4},
      {"gain 1.5 truncates -3 to -4", {{-3, 1.5}}, -4},
      {"each stream truncated before summing", {{3, 1.5}, {3, 1.5}}, 8},
      {"opposite streams cancel", {{1000, 0}, {-1000, 0}}, 0},
      {"gain 4 clamps one stream", {{10000, 4.0}}, 32767},
      {"gain 0.5 halves toward zero", {{-7, 0.5}}, -3},
      {"loud and quiet", {{30000, 0}, {-30000, 2.0}, {100, 0}}, -29900},
  };
  for (const auto& c : cases) {
    auto mixer = NewMixer();
    for (size_t i = 0; i < c.streams.size(); ++i) {
      const std::string id = "p" + std::to_string(i);
      mixer->AddStream(id);
      if (c.streams[i].gain != 0) mixer->SetPeerGain(id, c.streams[i].gain);
      mixer->WriteStream(id, Constant(960, c.streams[i].sample));
    }
    const auto out = Samples(mixer->Mix(960));
    ASSERT_EQ(out.size(), 960u) << c.name;
    EXPECT_EQ(out.front(), c.want) << c.name;
    EXPECT_EQ(out.back(), c.want) << c.name;
  }
}

TEST(MixerTest, GainIsClampedAndDefaultsToOne) {
  auto mixer = NewMixer();
  EXPECT_EQ(mixer->PeerGain("p"), 1.0);
  struct Case {
    double set, want;
  };
  const Case cases[] = {{0.1, 0.5}, {10, 4.0}, {0.5, 0.5}, {4.0, 4.0}, {2.25, 2.25},
                        {-3, 0.5}, {INFINITY, 4.0}};
  for (const auto& c : cases) {
    mixer->SetPeerGain("p", c.set);
    EXPECT_EQ(mixer->PeerGain("p"), c.want) << c.set;
  }
  mixer->SetPeerGain("p", NAN);  // refused: the stored gain stays
  EXPECT_EQ(mixer->PeerGain("p"), 4.0);
}

TEST(MixerTest, MutedStreamKeepsFillingAndIsHeardFromItsOldestByte) {
  auto mixer = NewMixer();
  mixer->AddStream("a");
  mixer->AddStream("b");
  mixer->SetPeerMuted("a", true);
  EXPECT_TRUE(mixer->IsPeerMuted("a"));
  EXPECT_FALSE(mixer->IsPeerMuted("b"));
  // Ten frames numbered 1 … 10 while muted: the ring keeps the newest eight.
  for (int16_t f = 1; f <= 10; ++f) {
    mixer->WriteStream("a", Constant(960, f));
    EXPECT_EQ(Samples(mixer->Mix(960))[0], 0);
  }
  EXPECT_EQ(mixer->PeerQueueDepth("a"), 8);
  mixer->SetPeerMuted("a", false);
  EXPECT_EQ(Samples(mixer->Mix(960))[0], 3);
  EXPECT_EQ(Samples(mixer->Mix(960))[0], 4);
}

TEST(MixerTest, AddStreamAgainDiscardsAudioButKeepsMuteAndGain) {
  auto mixer = NewMixer();
  mixer->SetPeerGain("a", 2.0);  // flags and gains exist without a stream
  mixer->SetPeerMuted("a", true);
  mixer->AddStream("a");
  mixer->WriteStream("a", Constant(960, 100));
  mixer->AddStream("a");
  EXPECT_EQ(mixer->PeerQueueDepth("a"), 0);
  EXPECT_EQ(mixer->PeerLevel("a"), 0.0);
  EXPECT_TRUE(mixer->IsPeerMuted("a"));
  EXPECT_EQ(mixer->PeerGain("a"), 2.0);
  mixer->SetPeerMuted("a", false);
  mixer->WriteStream("a", Constant(960, 100));
  EXPECT_EQ(Samples(mixer->Mix(960))[0], 200);
}

TEST(MixerTest, RemoveStreamForgetsEverything) {
  auto mixer = NewMixer();
  mixer->AddStream("a");
  mixer->SetPeerGain("a", 3.0);
  mixer->SetPeerMuted("a", true);
  mixer->WriteStream("a", Constant(960, 100));
  mixer->RemoveStream("a");
  EXPECT_EQ(mixer->PeerGain("a"), 1.0);
  EXPECT_FALSE(mixer->IsPeerMuted("a"));
  EXPECT_EQ(mixer->PeerQueueDepth("a"), 0);
  EXPECT_TRUE(mixer->PeerLevels().empty());
  mixer->RemoveStream("never-there");
}

TEST(MixerTest, QueueDepthCountsWholeFrames) {
  struct Case {
    size_t bytes;
    int want;
  };
  const Case cases[] = {{0, 0}, {1919, 0}, {1920, 1}, {3839, 1}, {3840, 2}, {15360, 8}, {20000, 8}};
  for (const auto& c : cases) {
    auto mixer = NewMixer();
    mixer->AddStream("a");
    mixer->WriteStream("a", std::vector<uint8_t>(c.bytes, 1));
    EXPECT_EQ(mixer->PeerQueueDepth("a"), c.want) << c.bytes;
  }
}

TEST(MixerTest, LevelsLeaveOutSilentStreams) {
  auto mixer = NewMixer();
  mixer->AddStream("loud");
  mixer->AddStream("quiet");
  mixer->AddStream("never");
  mixer->WriteStream("loud", Constant(960, 16384));
  mixer->WriteStream("quiet", Constant(960, 0));
  const auto levels = mixer->PeerLevels();
  EXPECT_EQ(levels, (std::map<std::string, double>{{"loud", 0.5}}));
  EXPECT_EQ(mixer->PeerLevel("loud"), 0.5);
  EXPECT_EQ(mixer->PeerLevel("quiet"), 0.0);
  // The level is measured before gain and mute.
  mixer->SetPeerGain("loud", 4.0);
  mixer->SetPeerMuted("loud", true);
  mixer->WriteStream("loud", Constant(960, -32768));
  EXPECT_EQ(mixer->PeerLevel("loud"), 1.0);
}

TEST(MixerTest, MixSizesAndOddOutputByte) {
  auto mixer = NewMixer();
  mixer->AddStream("a");
  EXPECT_TRUE(mixer->Mix(0).empty());
  mixer->WriteStream("a", Constant(4, 7));
  EXPECT_EQ(Samples(mixer->Mix(2)), (std::vector<int16_t>{7, 7}));
  std::vector<uint8_t> out(5, 0xab);
  mixer->MixInto(out);
  EXPECT_EQ(out, (std::vector<uint8_t>{7, 0, 7, 0, 0xab}));
  // Larger than the ring: everything queued, then silence.
  mixer->WriteStream("a", Constant(7680, 9));
  const auto big = Samples(mixer->Mix(10000));
  ASSERT_EQ(big.size(), 10000u);
  EXPECT_EQ(big[7679], 9);
  EXPECT_EQ(big[7680], 0);
}

// A source that has `frames` frames of value 1, 2, 3, … to give.
class CountingSource : public PlayoutSource {
 public:
  explicit CountingSource(size_t frames) : left_(frames) {}
  size_t PullFrame(std::span<uint8_t> out, size_t, size_t) override {
    ++pulls;
    if (left_ == 0) return 0;
    --left_;
    ++value_;
    for (size_t i = 0; i < static_cast<size_t>(kFrameSamples); ++i) StoreSample(out, i, value_);
    return kFrameBytes;
  }
  size_t BufferedFrames() const override { return left_; }
  int pulls = 0;

 private:
  size_t left_;
  int16_t value_ = 0;
};

TEST(MixerTest, AStreamSourceIsPulledOnlyWhenTheMixNeedsIt) {
  auto mixer = NewMixer();
  auto src = std::make_shared<CountingSource>(3);
  mixer->SetStreamSource("a", src);  // no stream yet: ignored
  mixer->AddStream("a");
  EXPECT_EQ(mixer->Mix(960), Constant(960, 0));
  EXPECT_EQ(src->pulls, 0);
  mixer->SetStreamSource("a", src);
  EXPECT_EQ(mixer->PeerQueueDepth("a"), 3);
  // Half frames: one pull serves two mixes.
  EXPECT_EQ(mixer->Mix(480), Constant(480, 1));
  EXPECT_EQ(mixer->Mix(480), Constant(480, 1));
  EXPECT_EQ(src->pulls, 1);
  // Muted: pulled and dropped, so it stays in step.
  mixer->SetPeerMuted("a", true);
  EXPECT_EQ(mixer->Mix(960), Constant(960, 0));
  EXPECT_EQ(src->pulls, 2);
  mixer->SetPeerMuted("a", false);
  EXPECT_EQ(mixer->Mix(960), Constant(960, 3));
  EXPECT_EQ(mixer->PeerQueueDepth("a"), 0);
  // Run dry: silence; written audio still plays.
  EXPECT_EQ(mixer->Mix(960), Constant(960, 0));
  mixer->WriteStream("a", Constant(960, 5));
  EXPECT_EQ(mixer->Mix(960), Constant(960, 5));
  // A fresh stream has no source.
  const int before = src->pulls;
  mixer->AddStream("a");
  mixer->Mix(960);
  EXPECT_EQ(src->pulls, before);
}

// A source that gives 2.5 ms pieces of one value and notes what it was asked.
class PieceSource : public PlayoutSource {
 public:
  size_t PullFrame(std::span<uint8_t> out, size_t held, size_t wanted) override {
    asked.push_back({held, wanted});
    for (size_t i = 0; i < 120; ++i) StoreSample(out, i, 7);
    return 240;
  }
  size_t BufferedFrames() const override { return 0; }
  std::vector<std::pair<size_t, size_t>> asked;  // held, wanted (bytes)
};

TEST(MixerTest, ASourceGivingPiecesIsAskedAgainUntilTheBlockIsFull) {
  auto mixer = NewMixer();
  mixer->AddStream("a");
  auto pieces = std::make_shared<PieceSource>();
  mixer->SetStreamSource("a", pieces);
  std::vector<uint8_t> out(960);
  EXPECT_EQ(mixer->MixInto(out), 4u);
  EXPECT_EQ(out, Constant(480, 7));
  const std::vector<std::pair<size_t, size_t>> asked = {{0, 960}, {240, 720}, {480, 480}, {720, 240}};
  EXPECT_EQ(pieces->asked, asked);

  // A whole frame serves several small blocks: pulled once, and the blocks
  // after it take nothing from the source.
  mixer->AddStream("b");
  auto frames = std::make_shared<CountingSource>(1);
  mixer->SetStreamSource("b", frames);
  mixer->SetPeerMuted("a", true);
  std::vector<uint8_t> small(240);
  EXPECT_EQ(mixer->MixInto(small), 2u);  // a (muted, kept in step) and b
  EXPECT_EQ(small, Constant(120, 1));
  mixer->RemoveStream("a");
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(mixer->MixInto(small), 0u) << i;
    EXPECT_EQ(small, Constant(120, 1)) << i;
  }
  EXPECT_EQ(frames->pulls, 1);
}

// Writers on several threads, a reader mixing, the page's thread changing
// gains and mutes and streams coming and going. Every peer writes whole
// frames of its own constant value, so every mixed sample must be a sum of
// a subset of those values (gain 1 or 2 each).
TEST(MixerConcurrencyTest, WritersAndMixerRunTogether) {
  auto mixer = NewMixer();
  const std::vector<std::string> peers = {"a", "b", "c", "d"};
  const std::vector<int16_t> values = {1, 8, 64, 512};
  for (const auto& p : peers) mixer->AddStream(p);
  std::set<int> allowed;
  for (int mask = 0; mask < 81; ++mask) {  // each peer: absent, gain 1 or gain 2
    int sum = 0, m = mask;
    for (int16_t v : values) {
      sum += v * (m % 3);
      m /= 3;
    }
    allowed.insert(sum);
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < peers.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto frame = Constant(960, values[i]);
      while (!stop.load()) {
        mixer->WriteStream(peers[i], frame);
        (void)mixer->PeerQueueDepth(peers[i]);
        std::this_thread::yield();
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; !stop.load(); ++round) {
      const auto& p = peers[round % peers.size()];
      mixer->SetPeerGain(p, round % 2 ? 2.0 : 1.0);
      mixer->SetPeerMuted(p, round % 5 == 0);
      if (round % 7 == 0) mixer->AddStream(p);
      if (round % 11 == 0) {
        mixer->RemoveStream(p);
        mixer->AddStream(p);
      }
      (void)mixer->PeerLevels();
      std::this_thread::yield();
    }
  });

  std::vector<uint8_t> out(1920);
  size_t bad = 0;
  for (int i = 0; i < 3000; ++i) {
    mixer->MixInto(out);
    for (int16_t s : Samples(out)) bad += allowed.count(s) ? 0 : 1;
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0u);
}

// A source of endless frames of one value that notes the thread it was
// destroyed on.
class MarkedSource : public PlayoutSource {
 public:
  MarkedSource(int16_t value, std::atomic<std::thread::id>* destroyedOn) : value_(value), destroyedOn_(destroyedOn) {}
  ~MarkedSource() override { destroyedOn_->store(std::this_thread::get_id()); }
  size_t PullFrame(std::span<uint8_t> out, size_t, size_t) override {
    for (size_t i = 0; i < static_cast<size_t>(kFrameSamples); ++i) StoreSample(out, i, value_);
    return kFrameBytes;
  }
  size_t BufferedFrames() const override { return 1; }

 private:
  int16_t value_;
  std::atomic<std::thread::id>* destroyedOn_;
};

// Two control threads add, change and remove streams of their own peers
// (and write to them) while a mix runs and two receive threads write to
// streams that stay. Every change goes through a new table: a table built
// from a stale one loses the other thread's change (seen in the control
// thread's checks), a table freed while the mix or a write still reads it is
// a use after free (AddressSanitizer) or a race (ThreadSanitizer), and a
// source must go on the thread that removed it, never on the mix thread.
TEST(MixerConcurrencyTest, TableSwapsKeepEveryChangeAndFreeOffTheMixThread) {
  constexpr int kRounds = 150;
  auto mixer = NewMixer();
  const std::vector<std::vector<std::string>> ownPeers = {{"a", "b"}, {"c", "d"}};
  const std::vector<std::string> steadyPeers = {"e", "f"};
  // a … d at gain 1 or 2 (or not heard), e and f at gain 1 (or not heard).
  const std::vector<int16_t> values = {1, 8, 64, 512, 2048, 4096};
  std::set<int> allowed = {0};
  for (size_t i = 0; i < values.size(); ++i) {
    std::set<int> more;
    for (int sum : allowed) {
      for (int g = 1; g <= (i < 4 ? 2 : 1); ++g) more.insert(sum + g * values[i]);
    }
    allowed.insert(more.begin(), more.end());
  }
  auto valueOf = [&](const std::string& p) { return values[static_cast<size_t>(p[0] - 'a')]; };
  for (const auto& p : steadyPeers) mixer->AddStream(p);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> mixes{0};
  std::atomic<size_t> badSamples{0};
  std::thread mixThread([&] {
    std::vector<uint8_t> out(1920);
    while (!stop.load()) {
      mixer->MixInto(out);
      for (int16_t v : Samples(out)) badSamples += allowed.count(v) ? 0 : 1;
      ++mixes;
    }
  });
  std::vector<std::thread> receivers;
  for (const auto& p : steadyPeers) {
    receivers.emplace_back([&, p] {
      const auto frame = Constant(960, valueOf(p));
      while (!stop.load()) {
        mixer->WriteStream(p, frame);
        std::this_thread::yield();
      }
    });
  }
  ASSERT_TRUE(talvox::testing::WaitUntil([&] { return mixes.load() > 0; }, std::chrono::seconds(30)));

  struct Failures {
    int lostWrite = 0, lostMute = 0, lostGain = 0, leftOver = 0, sourceNotFreedHere = 0;
  };
  std::vector<Failures> failures(ownPeers.size());
  std::vector<std::thread> controls;
  for (size_t c = 0; c < ownPeers.size(); ++c) {
    controls.emplace_back([&, c] {
      Failures& f = failures[c];
      std::atomic<std::thread::id> destroyedOn;
      for (int round = 0; round < kRounds; ++round) {
        for (const auto& p : ownPeers[c]) {
          const double gain = round % 2 ? 2.0 : 1.0;
          mixer->AddStream(p);
          mixer->SetPeerMuted(p, true);  // a muted stream without a source is not drained
          mixer->SetPeerGain(p, gain);
          mixer->WriteStream(p, Constant(960, valueOf(p)));
          if (mixer->PeerQueueDepth(p) < 1) ++f.lostWrite;
          if (!mixer->IsPeerMuted(p)) ++f.lostMute;
          if (mixer->PeerGain(p) != gain) ++f.lostGain;
          destroyedOn.store(std::thread::id());
          mixer->SetStreamSource(p, std::make_shared<MarkedSource>(valueOf(p), &destroyedOn));
          mixer->SetPeerMuted(p, false);  // heard for a while
          std::this_thread::yield();
          mixer->RemoveStream(p);
          if (destroyedOn.load() != std::this_thread::get_id()) ++f.sourceNotFreedHere;
          if (mixer->IsPeerMuted(p) || mixer->PeerGain(p) != 1.0 || mixer->PeerQueueDepth(p) != 0) ++f.leftOver;
        }
      }
    });
  }
  for (auto& t : controls) t.join();
  stop.store(true);
  mixThread.join();
  for (auto& t : receivers) t.join();

  for (size_t c = 0; c < failures.size(); ++c) {
    SCOPED_TRACE("control thread " + std::to_string(c));
    EXPECT_EQ(failures[c].lostWrite, 0);
    EXPECT_EQ(failures[c].lostMute, 0);
    EXPECT_EQ(failures[c].lostGain, 0);
    EXPECT_EQ(failures[c].leftOver, 0);
    EXPECT_EQ(failures[c].sourceNotFreedHere, 0);
  }
  EXPECT_EQ(badSamples.load(), 0u);
}

}  // namespace
}  // namespace talvox::audio

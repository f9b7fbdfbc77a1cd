// The capture and playback paths of the engine driven directly, without a
// room: the audio paths are built on their own and a recording broadcaster
// stands in for the mesh.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "engine/audio/level.h"
#include "engine/audio_paths.h"
#include "engine/clock.h"
#include "engine/engine.h"
#include "engine/engine_test_access.h"
#include "engine/loops.h"
#include "engine/probe/trailer.h"
#include "engine/session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace talvox::engine {

// The audio paths' state that only the paths' own tests read or set.
struct AudioPathsTestAccess {
  static void SetEncoder(AudioPaths& p, std::shared_ptr<audio::OpusEncoder> enc) { p.encoder_.store(std::move(enc)); }
  static audio::ByteRing& MonitorRing(AudioPaths& p) { return p.monitorRing_; }
  static double SelfLevel(const AudioPaths& p) { return p.selfLevel_.load(); }
  static void SetSelfLevel(AudioPaths& p, double level) { p.selfLevel_.store(level); }
  static ConcurrentMap<uint64_t, int64_t>& PendingEchoes(AudioPaths& p) { return p.pendingEchoes_; }
  static ConcurrentMap<uint64_t, int64_t>& PendingDCPings(AudioPaths& p) { return p.pendingDCPings_; }
  static uint32_t NonSpeechRun(const AudioPaths& p) { return p.vadNonSpeechRun_.load(); }
};

namespace {

using namespace std::chrono_literals;

class RecordingBroadcaster : public AudioBroadcaster {
 public:
  void BroadcastAudio(std::span<const uint8_t> packet) override {
    std::lock_guard lk(mu_);
    packets_.emplace_back(packet.begin(), packet.end());
  }
  std::vector<std::vector<uint8_t>> Packets() const {
    std::lock_guard lk(mu_);
    return packets_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> packets_;
};

using testing::TempDir;

// CSV lines after the header.
std::vector<std::vector<std::string>> ReadRows(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

probe::Options FullTrace(const TempDir& dir, uint64_t echoEvery) {
  probe::Options o;
  o.InitialMode = probe::ModeFullTrace;
  o.SendLogPath = dir.File("send.csv");
  o.RecvLogPath = dir.File("recv.csv");
  o.PlayedLogPath = dir.File("played.csv");
  o.EchoLogPath = dir.File("echo.csv");
  o.VADLogPath = dir.File("vad.csv");
  o.DCPingLogPath = dir.File("ping.csv");
  o.EchoEvery = echoEvery;
  return o;
}

std::vector<uint8_t> Frame(int16_t value, size_t samples = audio::kFrameSamples) {
  std::vector<uint8_t> f(samples * 2);
  for (size_t i = 0; i < samples; ++i) audio::StoreSample(f, i, value);
  return f;
}

// A 440 Hz tone at the given amplitude, phase continuing over frames.
std::vector<uint8_t> Tone(uint64_t frameIndex, double amplitude) {
  std::vector<uint8_t> f(audio::kFrameBytes);
  for (size_t i = 0; i < audio::kFrameSamples; ++i) {
    const double t = static_cast<double>(frameIndex * audio::kFrameSamples + i) / audio::kSampleRate;
    audio::StoreSample(f, i, static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 440 * t)));
  }
  return f;
}

struct Rig {
  explicit Rig(std::optional<probe::Options> probeOpts = std::nullopt, Options o = {}) : opts(std::move(o)) {
    if (probeOpts) opts.Probe = std::make_shared<probe::Options>(*probeOpts);
    machinery = std::make_unique<AudioPaths>(opts, Clock::System());
  }
  AudioPaths& paths() { return *machinery; }
  audio::ByteRing& ring() { return AudioPathsTestAccess::MonitorRing(paths()); }
  double selfLevel() { return AudioPathsTestAccess::SelfLevel(paths()); }
  uint32_t nonSpeechRun() { return AudioPathsTestAccess::NonSpeechRun(paths()); }
  ConcurrentMap<uint64_t, int64_t>& echoes() { return AudioPathsTestAccess::PendingEchoes(paths()); }
  ConcurrentMap<uint64_t, int64_t>& pings() { return AudioPathsTestAccess::PendingDCPings(paths()); }
  // What a session provides to the capture path.
  void Arm() {
    paths().SetBroadcaster(sent);
    auto enc = audio::NewOpusEncoder();
    ASSERT_TRUE(enc.has_value());
    AudioPathsTestAccess::SetEncoder(paths(), std::shared_ptr<audio::OpusEncoder>(std::move(*enc)));
  }
  void AddPeer(const std::string& id) {
    auto dec = audio::NewOpusDecoder();
    ASSERT_TRUE(dec.has_value());
    ASSERT_TRUE(paths().AddPeer(id, std::shared_ptr<audio::OpusDecoder>(std::move(*dec))));
  }
  std::vector<uint8_t> Mix(uint32_t frames) {
    std::vector<uint8_t> out(frames * 2, 0xAA);
    out.resize(paths().MixForOutput(frames, out));
    return out;
  }
  std::shared_ptr<RecordingBroadcaster> sent = std::make_shared<RecordingBroadcaster>();
  Options opts;  // the paths keep a reference
  std::unique_ptr<AudioPaths> machinery;
};

std::vector<uint8_t> OpusPacket(int16_t amplitude) {
  auto enc = audio::NewOpusEncoder();
  std::vector<int16_t> pcm(audio::kFrameSamples);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(amplitude * std::sin(i * 0.06));
  return *(*enc)->Encode(pcm);
}

TEST(CapturePath, FramesOutsideASessionTouchNothing) {
  Rig rig;
  rig.paths().SetMonitorEnabled(true);
  auto f = Frame(1000);
  rig.paths().ProcessCapturedFrame(f);
  EXPECT_EQ(rig.ring().Size(), 0u);
  EXPECT_EQ(rig.selfLevel(), 0.0);
}

TEST(CapturePath, MonitorRingKeepsTheNewestRawBytesAndSpeechIsSent) {
  Rig rig;
  rig.Arm();
  rig.paths().SetMonitorEnabled(true);
  rig.paths().agc->SetEnabled(true);  // changes the frame, never the ring
  std::vector<uint8_t> raw;
  for (uint64_t i = 0; i < 10; ++i) {
    auto f = Tone(i, 3000);
    raw.insert(raw.end(), f.begin(), f.end());
    rig.paths().ProcessCapturedFrame(f);
  }
  // The detector is off: every frame counts as speech and is sent bare.
  EXPECT_EQ(rig.sent->Packets().size(), 10u);
  for (const auto& p : rig.sent->Packets()) EXPECT_FALSE(probe::SplitTrailer(p).Found);

  ASSERT_EQ(rig.ring().Size(), kMonitorRingBytes);
  EXPECT_GT(rig.selfLevel(), 0.0);
  std::vector<uint8_t> held(kMonitorRingBytes);
  ASSERT_EQ(rig.ring().Read(held), kMonitorRingBytes);
  EXPECT_TRUE(std::equal(held.begin(), held.end(), raw.end() - kMonitorRingBytes));
}

TEST(CapturePath, EchoRequestsFollowEchoEvery) {
  struct Case {
    uint64_t every;
    std::vector<uint64_t> want;
  };
  for (const Case& c : {Case{50, {0, 50, 100}}, Case{0, {}}}) {
    TempDir dir;
    Rig rig(FullTrace(dir, c.every));
    rig.Arm();
    for (uint64_t i = 0; i < 101; ++i) {
      auto f = Tone(i, 3000);
      rig.paths().ProcessCapturedFrame(f);
    }
    auto packets = rig.sent->Packets();
    ASSERT_EQ(packets.size(), 101u);
    std::vector<uint64_t> asked;
    for (size_t i = 0; i < packets.size(); ++i) {
      auto t = probe::SplitTrailer(packets[i]);
      ASSERT_TRUE(t.Found);
      EXPECT_EQ(t.Seq, i);
      EXPECT_LE(t.T1, t.T2);
      EXPECT_FALSE(t.Payload.empty());
      if (t.Flags == probe::FlagEchoRequest) asked.push_back(t.Seq);
      else EXPECT_EQ(t.Flags, 0u);
    }
    EXPECT_EQ(asked, c.want) << "EchoEvery " << c.every;
    for (uint64_t s : c.want) EXPECT_TRUE(rig.echoes().Load(s).has_value());
    EXPECT_EQ(rig.echoes().Size(), c.want.size());
  }
}

TEST(CapturePath, OnsetAfterFiveSilentFramesIsRecordedAndNothingSilentIsSent) {
  TempDir dir;
  {
    Rig rig(FullTrace(dir, 0));
    rig.Arm();
    rig.paths().vad.SetEnabled(true);
    // The detector needs two active frames, so four silent frames and the
    // first tone frame make the five-frame non-speech run.
    for (int i = 0; i < 4; ++i) {
      auto f = Frame(0);
      rig.paths().ProcessCapturedFrame(f);
    }
    EXPECT_TRUE(rig.sent->Packets().empty());
    EXPECT_EQ(rig.nonSpeechRun(), 4u);
    for (uint64_t i = 0; i < 3; ++i) {
      auto f = Tone(i, 12000);
      rig.paths().ProcessCapturedFrame(f);
    }
    EXPECT_EQ(rig.nonSpeechRun(), 0u);
    EXPECT_EQ(rig.sent->Packets().size(), 2u);
  }  // the engine's end flushes the trace files
  auto vad = ReadRows(dir.File("vad.csv"));
  ASSERT_GE(vad.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(vad[i][1], "1");
    EXPECT_EQ(vad[i][2], "0");
  }
  EXPECT_EQ(vad[5][1], "3");
  EXPECT_EQ(vad[5][2], "5");
  auto send = ReadRows(dir.File("send.csv"));
  ASSERT_FALSE(send.empty());
  EXPECT_EQ(send[0][0], "0");
  EXPECT_EQ(send[0][10], "5");   // VADOnsetFrames
  ASSERT_EQ(send.size(), 2u);
  EXPECT_EQ(send[1][10], "0");
  // The DSP-done time is the detector's time: encode time follows it.
  EXPECT_LE(std::stoll(send[0][2]), std::stoll(send[0][3]));
  // The next speech frame is neither onset nor hangover: no row.
  EXPECT_EQ(vad.size(), 6u);
}

TEST(ReceivePath, ControlPacketsAreAnsweredOrMatchedAndNeverDecoded) {
  TempDir dir;
  {
    Rig rig(FullTrace(dir, 0));
    rig.Arm();
    rig.AddPeer("p1");
    rig.AddPeer("p2");

    // A ping request is answered to everybody with the same sequence.
    auto ping = probe::ControlMessage(7, 111, probe::FlagPingRequest);
    rig.paths().HandlePeerAudio("p1", ping);
    auto sent = rig.sent->Packets();
    ASSERT_EQ(sent.size(), 1u);
    auto reply = probe::SplitTrailer(sent[0]);
    EXPECT_TRUE(reply.Found && reply.Payload.empty());
    EXPECT_EQ(reply.Seq, 7u);
    EXPECT_EQ(reply.Flags, probe::FlagPingReply);
    EXPECT_EQ(reply.T1, 111);  // the request's own stamp comes back
    EXPECT_GT(reply.T2, 111);  // beside the time of the answer

    // Two peers answering one echo request: two rows, the entry stays.
    // Replies reach every member, and every member numbers its own
    // requests: an answer to another member's request 50 (another stamp)
    // or to a number never asked for is no answer to ours.
    rig.echoes().Store(50, 1000);
    rig.paths().HandlePeerAudio("p1", probe::ControlMessage(50, 1000, probe::FlagEchoReply));
    rig.paths().HandlePeerAudio("p2", probe::ControlMessage(50, 1000, probe::FlagEchoReply));
    rig.paths().HandlePeerAudio("p2", probe::ControlMessage(50, 777, probe::FlagEchoReply));
    rig.paths().HandlePeerAudio("p2", probe::ControlMessage(51, 1000, probe::FlagEchoReply));
    EXPECT_TRUE(rig.echoes().Load(50).has_value());

    // A ping: an answer to another member's ping 3 leaves ours waiting; the
    // first answer to ours counts; a second one gives nothing.
    rig.pings().Store(3, 2000);
    rig.paths().HandlePeerAudio("p2", probe::ControlMessage(3, 1999, probe::FlagPingReply));
    EXPECT_TRUE(rig.pings().Load(3).has_value());
    rig.paths().HandlePeerAudio("p1", probe::ControlMessage(3, 2000, probe::FlagPingReply));
    rig.paths().HandlePeerAudio("p2", probe::ControlMessage(3, 2000, probe::FlagPingReply));
    EXPECT_FALSE(rig.pings().Load(3).has_value());

    // A bare trailer without a control flag is not decoded either.
    rig.paths().HandlePeerAudio("p1", probe::ControlMessage(9, 5, 0));
    EXPECT_EQ(rig.paths().mixer.PeerQueueDepth("p1"), 0);
    EXPECT_EQ(rig.paths().mixer.PeerQueueDepth("p2"), 0);
    EXPECT_EQ(rig.sent->Packets().size(), 1u);
  }
  auto echo = ReadRows(dir.File("echo.csv"));
  ASSERT_EQ(echo.size(), 2u);
  EXPECT_EQ(echo[0][0], "50");
  EXPECT_EQ(echo[0][2], "1000");
  std::set<std::string> from{echo[0][1], echo[1][1]};
  EXPECT_EQ(from, (std::set<std::string>{"p1", "p2"}));
  EXPECT_EQ(std::stoll(echo[0][4]), std::stoll(echo[0][3]) - 1000);
  auto ping = ReadRows(dir.File("ping.csv"));
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_EQ(ping[0][0], "3");
  EXPECT_EQ(ping[0][1], "2000");
}

TEST(ReceivePath, AudioIsDecodedQueuedAndEchoRequestsAnsweredAfterwards) {
  TempDir dir;
  {
    Rig rig(FullTrace(dir, 0));
    rig.Arm();
    rig.AddPeer("p1");
    const auto opus = OpusPacket(8000);

    // Without a trailer (or with bytes that only look short) the whole packet is audio.
    rig.paths().HandlePeerAudio("p1", opus);
    EXPECT_EQ(rig.paths().mixer.PeerQueueDepth("p1"), 1);
    EXPECT_TRUE(rig.sent->Packets().empty());

    // With a trailer asking for an echo: decoded, queued, then answered.
    auto stamped = opus;
    probe::AppendTrailer(stamped, 42, 10, 20, probe::FlagEchoRequest);
    rig.paths().HandlePeerAudio("p1", stamped);
    EXPECT_EQ(rig.paths().mixer.PeerQueueDepth("p1"), 2);
    auto sent = rig.sent->Packets();
    ASSERT_EQ(sent.size(), 1u);
    auto reply = probe::SplitTrailer(sent[0]);
    EXPECT_EQ(reply.Seq, 42u);
    EXPECT_EQ(reply.T1, 10);  // the request's capture stamp
    EXPECT_EQ(reply.Flags, probe::FlagEchoReply);

    // A peer without a decoder is dropped; a broken packet is dropped.
    rig.paths().HandlePeerAudio("stranger", opus);
    rig.paths().HandlePeerAudio("p1", std::vector<uint8_t>{0xff, 0xff, 0xff});
    EXPECT_EQ(rig.paths().mixer.PeerQueueDepth("p1"), 2);
    EXPECT_EQ(rig.paths().mixer.PeerQueueDepth("stranger"), 0);
  }
  auto recv = ReadRows(dir.File("recv.csv"));
  ASSERT_EQ(recv.size(), 1u);
  EXPECT_EQ(recv[0][0], "42");
  EXPECT_EQ(recv[0][4], "0");  // TPlayedNs
  EXPECT_EQ(recv[0][6], "2");  // JitterDepth
  EXPECT_EQ(recv[0][7], std::to_string(OpusPacket(8000).size()));
}

TEST(PlaybackPath, ComfortNoiseFillsSilenceOnlyWhenEnabled) {
  Rig rig;
  auto quiet = rig.Mix(480);
  EXPECT_EQ(quiet, std::vector<uint8_t>(960, 0));
  rig.paths().cng.SetEnabled(true);
  auto noise = rig.Mix(480);
  ASSERT_EQ(noise.size(), 960u);
  EXPECT_GT(audio::CalculateRMS(noise), 0.0);
}

TEST(PlaybackPath, MonitorBytesAreAddedAtTheStartAndTheSumClamps) {
  Rig rig;
  rig.Arm();
  rig.paths().SetMonitorEnabled(true);
  // 50 samples of monitor signal (a 100-byte frame cannot be encoded, so only
  // the ring sees it).
  auto small = Frame(1000, 50);
  rig.paths().ProcessCapturedFrame(small);
  ASSERT_EQ(rig.ring().Size(), 100u);
  auto out = rig.Mix(960);
  ASSERT_EQ(out.size(), 1920u);
  for (size_t i = 0; i < 960; ++i) ASSERT_EQ(audio::SampleAt(out, i), i < 50 ? 1000 : 0) << i;
  EXPECT_EQ(rig.ring().Size(), 0u);

  // Peer and monitor together saturate instead of wrapping.
  struct Case {
    int16_t peer, monitor, want;
  };
  for (const Case& c : {Case{30000, 30000, 32767}, Case{-30000, -30000, -32768}}) {
    rig.paths().mixer.AddStream("loud");
    rig.paths().mixer.WriteStream("loud", Frame(c.peer));
    auto m = Frame(c.monitor);
    rig.paths().ProcessCapturedFrame(m);
    auto mixed = rig.Mix(960);
    EXPECT_EQ(audio::SampleAt(mixed, 0), c.want);
    EXPECT_EQ(audio::SampleAt(mixed, 959), c.want);
  }
}

// What the level loop reports: the own level under the peer id (none
// without one) and every peer's, each capped at 1; the own level is taken.
TEST(Loops, LevelsAreOwnAndPeersCappedAtOne) {
  Rig rig;
  EXPECT_TRUE(rig.paths().TakeLevels("").empty());  // no peer id, no peers: nothing to say
  AudioPathsTestAccess::SetSelfLevel(rig.paths(), 0.25);
  rig.paths().mixer.AddStream("quiet");
  rig.paths().mixer.AddStream("loud");
  rig.paths().mixer.WriteStream("loud", Frame(-32768));
  EXPECT_EQ(rig.paths().TakeLevels("me"), (std::map<std::string, double>{{"me", 0.25}, {"loud", 1.0}}));
  EXPECT_EQ(rig.paths().TakeLevels("me"), (std::map<std::string, double>{{"me", 0.0}, {"loud", 1.0}}));
}

TEST(Loops, PingsAndEchoReaping) {
  Rig rig;
  rig.paths().SendDCPing(500);  // no broadcaster: nothing
  rig.Arm();
  rig.paths().SendDCPing(1000);
  rig.paths().SendDCPing(1001);
  auto sent = rig.sent->Packets();
  ASSERT_EQ(sent.size(), 2u);
  for (uint64_t i = 0; i < 2; ++i) {
    auto t = probe::SplitTrailer(sent[i]);
    EXPECT_EQ(t.Seq, i);
    EXPECT_EQ(t.Flags, probe::FlagPingRequest);
    EXPECT_EQ(t.T1, static_cast<int64_t>(1000 + i));  // stamped with the tick's time
    EXPECT_EQ(rig.pings().Load(i), t.T1);
  }
  // A reconnection replaces the broadcaster: the next ping takes the new one.
  auto next = std::make_shared<RecordingBroadcaster>();
  rig.paths().SetBroadcaster(next);
  rig.paths().SendDCPing(1002);
  EXPECT_EQ(rig.sent->Packets().size(), 2u);
  ASSERT_EQ(next->Packets().size(), 1u);
  EXPECT_EQ(probe::SplitTrailer(next->Packets()[0]).Seq, 2u);
  const int64_t now = 100'000'000'000;
  rig.echoes().Store(1, now - 5'000'000'001);
  rig.echoes().Store(2, now - 4'000'000'000);
  // Unanswered control pings go like unanswered echo requests.
  rig.pings().Store(101, now - 5'000'000'001);
  rig.pings().Store(102, now - 4'000'000'000);
  rig.paths().ReapEchoes(now);
  EXPECT_FALSE(rig.echoes().Load(1).has_value());
  EXPECT_TRUE(rig.echoes().Load(2).has_value());
  EXPECT_FALSE(rig.pings().Load(101).has_value());
  EXPECT_TRUE(rig.pings().Load(102).has_value());
}

// Loops on their own: the ticks run on the owner's threads, take their time
// from the clock they were given, and end when told; a ping loop runs only
// with a period.
TEST(Loops, TicksTakeTheirClocksTimeAndEndWhenTold) {
  struct FixedWallClock : Clock {
    std::chrono::steady_clock::time_point Steady() const override { return std::chrono::steady_clock::now(); }
    int64_t WallNanos() const override { return 42'000'000'000; }
  } clock;
  std::mutex mu;
  std::vector<std::thread> threads;
  std::vector<int64_t> pingTimes;
  std::atomic<int> levelTicks{0};
  Loops loops(
      clock,
      [&](std::function<void()> fn) {
        std::lock_guard lk(mu);
        threads.emplace_back(std::move(fn));
      },
      Loops::Ticks{.level = [&] { ++levelTicks; },
                   .dcPing =
                       [&](int64_t now) {
                         std::lock_guard lk(mu);
                         pingTimes.push_back(now);
                       },
                   .echoReap = [](int64_t) {}});
  auto pings = [&] {
    std::lock_guard lk(mu);
    return pingTimes;
  };
  // Joined without `mu` held: a tick under way when the loops were told to
  // end still takes it.
  auto joinAll = [&] {
    std::vector<std::thread> ended;
    {
      std::lock_guard lk(mu);
      ended.swap(threads);
    }
    for (auto& t : ended) t.join();
  };

  loops.Start(std::chrono::milliseconds(1), false);
  EXPECT_TRUE(loops.IsRunning().level && loops.IsRunning().dcPing && !loops.IsRunning().echoReaper);
  ASSERT_TRUE(testing::WaitUntil([&] { return pings().size() >= 3 && levelTicks.load() >= 1; }, 30s));
  loops.Stop();
  EXPECT_FALSE(loops.IsRunning().level || loops.IsRunning().dcPing);
  joinAll();  // every loop ended at its next wait
  for (int64_t t : pings()) EXPECT_EQ(t, 42'000'000'000);

  // Without a ping period no ping loop starts.
  const size_t pinged = pings().size();
  loops.Start(std::nullopt, true);
  EXPECT_FALSE(loops.IsRunning().dcPing);
  EXPECT_TRUE(loops.IsRunning().echoReaper);
  ASSERT_TRUE(testing::WaitUntil([&] { return levelTicks.load() >= 3; }, 30s));
  loops.Stop();
  joinAll();
  EXPECT_EQ(pings().size(), pinged);
}

// A ticker that fell behind (the machine stalled, a tick took long) goes on
// at the next tick on its grid after now: the missed ticks are skipped.
TEST(Loops, TickersSkipMissedTicks) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct Case {
    const char* name;
    milliseconds nowAfterLast;
    milliseconds want;  // after the last tick
  };
  const Case cases[] = {
      {"on time", milliseconds(30), milliseconds(100)},
      {"exactly due", milliseconds(100), milliseconds(100)},
      {"three behind", milliseconds(350), milliseconds(400)},
      {"a long stall", milliseconds(6000), milliseconds(6100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextTick(t0, milliseconds(100), t0 + c.nowAfterLast) - t0, c.want);
  }
}

// TURN credentials in the shared-secret scheme carry their expiry in the
// user name; the engine asks for fresh ones at half the time left.
TEST(Loops, CredentialRenewalFollowsTheExpiry) {
  using signaling::IceServer;
  struct ExpiryCase {
    const char* name;
    std::vector<IceServer> offered;
    std::optional<int64_t> expiry;
  };
  const ExpiryCase expiries[] = {
      {"nothing offered", {}, std::nullopt},
      {"STUN only", {{{"stun:s:3478"}, "", ""}}, std::nullopt},
      {"fixed credentials", {{{"turn:t:3478"}, "alice", "pw"}}, std::nullopt},
      {"shared-secret scheme", {{{"turn:t:3478"}, "1800000004:p1", "pw"}}, 1800000004},
      {"the earliest of two", {{{"turn:a:3478"}, "1800000900:p1", "x"}, {{"turn:b:3478"}, "1800000300:p1", "y"}},
       1800000300},
      {"no digits before the colon", {{{"turn:t:3478"}, ":p1", "pw"}}, std::nullopt},
      {"not a number", {{{"turn:t:3478"}, "18x0:p1", "pw"}}, std::nullopt},
      {"user name without credential", {{{"turn:t:3478"}, "1800000004:p1", ""}}, std::nullopt},
  };
  for (const auto& c : expiries) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CredentialExpiry(c.offered), c.expiry);
  }
  struct DelayCase {
    int64_t left;
    std::optional<int64_t> delay;
  };
  const DelayCase delays[] = {{3600, 1800}, {5, 2}, {2, 1}, {1, std::nullopt}, {0, std::nullopt}, {-60, std::nullopt}};
  for (const auto& c : delays) {
    SCOPED_TRACE(c.left);
    auto d = RenewalDelay(1'800'000'000 + c.left, 1'800'000'000);
    ASSERT_EQ(d.has_value(), c.delay.has_value());
    if (d) {
      EXPECT_EQ(d->count(), *c.delay);
    }
  }
}

TEST(Loops, PingPeriodFollowsThePingRate) {
  struct Case {
    int64_t hz;
    std::optional<int64_t> periodNs;  // none: no ping loop
  };
  const Case cases[] = {{3, 333'333'333}, {1, 1'000'000'000}, {50, 20'000'000}, {0, std::nullopt}, {-4, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    auto p = DCPingPeriod(c.hz);
    ASSERT_EQ(p.has_value(), c.periodNs.has_value());
    if (p) {
      EXPECT_EQ(p->count(), *c.periodNs);
    }
  }
}

// The reaper ticks every 2 s and removes requests older than 5 s, so an
// unanswered request goes between 5 and 7 s after it was stored, whatever
// the ticks' phase; its late reply then records nothing.
TEST(Loops, UnansweredEchoRequestGoesWithinFiveToSevenSecondsAndItsLateReplyIsIgnored) {
  constexpr int64_t kSec = 1'000'000'000;
  const int64_t stored = 1'000 * kSec;
  for (int64_t phase : {int64_t{0}, kSec / 2, kSec, 2 * kSec - 1}) {
    SCOPED_TRACE(phase);
    Rig rig;
    rig.echoes().Store(7, stored);
    int64_t goneAt = -1;
    for (int64_t tick = stored + phase; tick <= stored + 10 * kSec; tick += kEchoReaperPeriod.count() * 1'000'000) {
      rig.paths().ReapEchoes(tick);
      if (!rig.echoes().Load(7)) {
        goneAt = tick;
        break;
      }
    }
    ASSERT_NE(goneAt, -1);
    EXPECT_GT(goneAt - stored, 5 * kSec);
    EXPECT_LE(goneAt - stored, 7 * kSec);
  }

  TempDir dir;
  {
    Rig rig(FullTrace(dir, 0));
    rig.Arm();
    rig.AddPeer("p1");
    const int64_t now = NowNanos();
    rig.echoes().Store(1, now - 6 * kSec);  // unanswered, due
    rig.echoes().Store(2, now - 1 * kSec);  // answered in time
    rig.paths().ReapEchoes(now);
    rig.paths().HandlePeerAudio("p1", probe::ControlMessage(1, now - 6 * kSec, probe::FlagEchoReply));
    rig.paths().HandlePeerAudio("p1", probe::ControlMessage(2, now - 1 * kSec, probe::FlagEchoReply));
  }
  auto echo = ReadRows(dir.File("echo.csv"));
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo[0][0], "2");
}

TEST(Controls, MonitorSwitching) {
  Rig rig;
  rig.Arm();
  auto ringBytes = [&] { return rig.ring().Size(); };
  rig.paths().SetMonitorEnabled(true);
  auto f = Frame(1000);
  rig.paths().ProcessCapturedFrame(f);
  ASSERT_EQ(ringBytes(), audio::kFrameBytes);

  // On again while on: whatever the ring held is discarded.
  rig.paths().SetMonitorEnabled(true);
  EXPECT_EQ(ringBytes(), 0u);
  EXPECT_EQ(rig.Mix(960), std::vector<uint8_t>(1920, 0));

  // Off: the next playback request carries no monitor signal, and captured
  // frames no longer reach a ring.
  rig.paths().ProcessCapturedFrame(f);
  rig.paths().SetMonitorEnabled(false);
  EXPECT_EQ(rig.Mix(960), std::vector<uint8_t>(1920, 0));
  rig.paths().ProcessCapturedFrame(f);
  EXPECT_EQ(ringBytes(), 0u);
}

TEST(Controls, ProbeAndDeviceListsWithoutTheirParts) {
  Options o;
  auto engine = Engine::New({}, o);
  EXPECT_EQ(engine->ProbeMode(), probe::ModeOff);
  EXPECT_EQ(engine->ListInputDevices().error().Text(), "no device manager configured");
  EXPECT_EQ(engine->ListOutputDevices().error().Text(), "no device manager configured");
  EXPECT_FALSE(engine->GetPeerLatencies().has_value());
  engine->SetPeerGain("x", 10);
  EXPECT_EQ(engine->GetPeerGain("x"), 4.0);
  EXPECT_EQ(engine->GetPeerGain("never"), 1.0);
  // Outside a session a device change only stores the id.
  EXPECT_TRUE(engine->SetInputDevice("abc").has_value());
  const auto held = EngineTestAccess::ControlState(*engine);
  EXPECT_EQ(held.inputDevice, "abc");
  EXPECT_FALSE(held.inputOpen);
}

TEST(Construction, ServerURLResolution) {
  struct Case {
    std::string option;
    const char* env;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {
      {"ws://a/ws", "ws://b/ws", "ws://a/ws"},
      {"", "ws://b/ws", "ws://b/ws"},
      {"", "", DefaultServerURL()},
      {"", nullptr, DefaultServerURL()},
  };
  for (const auto& c : cases) {
    if (c.env) {
      setenv("TALVOX_SERVER_URL", c.env, 1);
    } else {
      unsetenv("TALVOX_SERVER_URL");
    }
    Options o;
    o.ServerURL = c.option;
    EXPECT_EQ(Engine::New({}, o)->ServerURL(), c.want);
    // the same rule when the address is named later
    o.ServerURL = "ws://earlier/ws";
    auto later = Engine::New({}, o);
    later->SetServerURL(c.option);
    EXPECT_EQ(later->ServerURL(), c.want);
  }
  unsetenv("TALVOX_SERVER_URL");
  EXPECT_TRUE(DefaultServerURL().starts_with("wss://"));
  EXPECT_TRUE(DefaultServerURL().ends_with("/ws"));
}

TEST(Construction, ABrokenProbeOnlyRemovesTheProbe) {
  probe::Options p;
  p.InitialMode = probe::ModeFullTrace;
  p.SendLogPath = "/nonexistent-dir/send.csv";
  p.RecvLogPath = "/nonexistent-dir/recv.csv";
  Options o;
  o.Probe = std::make_shared<probe::Options>(p);
  EXPECT_FALSE(Rig(p).paths().probe.Present());
  auto engine = Engine::New({}, o);
  // Without a recorder the probe controls do nothing and build none (a
  // recorder would report the full trace asked for).
  EXPECT_EQ(engine->ProbeMode(), probe::ModeOff);
  engine->SetProbeMode(probe::ModeStats);
  EXPECT_EQ(engine->ProbeMode(), probe::ModeOff);
  EXPECT_EQ(engine->GetLatencyStats(), probe::Analysis{});
}

}  // namespace
}  // namespace talvox::engine

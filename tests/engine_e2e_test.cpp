// Three engines in one process, the real room server on loopback and real
// WebRTC connections between them: what one says, the others hear.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "devices/fake/fake_devices.h"
#include "engine/engine.h"
#include "engine/engine_test_access.h"
#include "tests/support/test_server.h"
#include "tests/support/speech.h"
#include "tests/support/talker_member.h"

namespace talvox {
namespace {

using namespace std::chrono_literals;
using devices::fake::FakeDevices;
using testing::Talker;
using testing::WaitUntil;

// One member: an engine with fake devices whose microphone is a Talker.
struct Member {
  Member(const std::string& url, double f0, uint64_t echoEvery = 0) : talker(f0) {
    engine::Options o = testing::TalkerOptions(url, devices, talker);
    o.Callbacks.OnDisconnected = [this] { disconnects++; };
    o.Callbacks.OnPeerLeft = [this](const std::string& id) {
      std::lock_guard lk(mu);
      left.push_back(id);
    };
    o.Callbacks.OnPeerUnreachable = [this](const std::string&) { unreachable++; };
    if (echoEvery > 0) {  // probe off, as the window starts it
      auto probeOpts = std::make_shared<probe::Options>();
      probeOpts->EchoEvery = echoEvery;
      o.Probe = probeOpts;
    }
    eng = engine::Engine::New({}, o);
    eng->SetVADEnabled(true);
  }
  ~Member() { eng.reset(); }

  size_t Decoders() {
    return engine::EngineTestAccess::ConnectedPeers(*eng).size();
  }
  std::vector<std::string> Left() {
    std::lock_guard lk(mu);
    return left;
  }

  Talker talker;
  FakeDevices devices;
  std::unique_ptr<engine::Engine> eng;
  std::atomic<int> disconnects{0};
  std::atomic<int> unreachable{0};  // connections that failed before carrying audio
  std::mutex mu;
  std::vector<std::string> left;
};

class ThreeMembers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TALVOX_STUN_URL", "", 1);
    setenv("TALVOX_ICE_ADDRESSES", "127.0.0.1", 1);
  }
};

// What one listener heard of an utterance: the level of what it played and
// the best correlation of a stretch of what was said with it.
struct Heard {
  double rms = 0;
  double correlation = 0;
  bool Enough() const { return rms > 0.02 && correlation > 0.35; }  // measured 0.040 to 0.050, 0.55 to 0.94
};

// RMS of the loudest `n` samples in a row: the level of an utterance in what
// was played, whatever silence came before and after it.
double LoudestRms(std::span<const int16_t> x, size_t n) {
  if (x.size() <= n) return testing::Rms(x);
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  double best = e;
  for (size_t i = n; i < x.size(); ++i) {
    e += static_cast<double>(x[i]) * x[i] - static_cast<double>(x[i - n]) * x[i - n];
    best = std::max(best, e);
  }
  return std::sqrt(std::max(best, 0.0) / static_cast<double>(n)) / 32768.0;
}

// Says about 1.5 s of speech at `speaker` and returns what each listener
// heard of it. Time is counted in samples the devices moved (the speaker's
// microphone, the listeners' speakers), never on the wall clock: on a loaded
// machine a fake device's thread falls behind and catches up in bursts.
std::map<Member*, Heard> SayOnce(Member& speaker, const std::vector<Member*>& listeners) {
  constexpr size_t kUtterance = 72000;  // 1.5 s
  constexpr size_t kTail = 48000;       // 1 s more for the tail to drain through queue and mixer
  std::map<Member*, size_t> mark;
  for (auto* l : listeners) mark[l] = l->devices.LastOutput()->PlayedSamples();
  const size_t from = speaker.talker.SaidSamples();
  speaker.talker.Speak(true);
  const bool said = WaitUntil([&] { return speaker.talker.SaidSamples() >= from + kUtterance; }, 30s);
  speaker.talker.Speak(false);
  EXPECT_TRUE(said) << "the speaker's microphone delivered too little";
  const auto all = speaker.talker.Said();
  const std::span<const int16_t> utterance(all.data() + from, all.size() - from);
  EXPECT_TRUE(WaitUntil([&] {
    for (auto* l : listeners) {
      if (l->devices.LastOutput()->PlayedSamples() < mark[l] + utterance.size() + kTail) return false;
    }
    return true;
  }, 30s)) << "a listener's speaker played too little";

  // Up to three overlapping 0.5 s stretches from the middle of what was said,
  // until one is found: on a loaded machine a frame may be concealed or
  // dropped to shorten the queue, which breaks the alignment inside one
  // stretch, seldom inside all three. A stretch is looked for where it can
  // be: from a little before its place in the utterance (the speaker may lag
  // behind its clock) to the tail after it.
  std::map<Member*, Heard> heard;
  for (auto* l : listeners) {
    const auto played = l->devices.LastOutput()->PlayedSince(mark[l]);
    Heard h{LoudestRms(played, utterance.size()), 0};
    for (size_t at = utterance.size() / 6; at + 24000 <= utterance.size() * 5 / 6 && !h.Enough(); at += 12000) {
      const size_t lo = std::min(played.size(), at > 12000 ? at - 12000 : 0);
      const size_t hi = std::min(played.size(), at + 24000 + kTail);
      const std::span<const int16_t> where(played.data() + lo, hi - lo);
      h.correlation = std::max(h.correlation, testing::BestCorrelation(where, utterance.subspan(at, 24000)));
    }
    heard[l] = h;
  }
  return heard;
}

// Says something at `speaker` until every listener has heard it, loud enough
// and recognisably what was said, or until a generous deadline; true when
// they did. What each listener heard is printed.
bool SayUntilHeard(Member& speaker, const std::vector<Member*>& listeners, const char* name) {
  std::vector<Member*> waiting = listeners;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
    const auto heard = SayOnce(speaker, waiting);
    std::vector<Member*> still;
    for (auto* l : waiting) {
      std::printf("%s -> listener: rms %.4f correlation %.3f\n", name, heard.at(l).rms, heard.at(l).correlation);
      if (!heard.at(l).Enough()) still.push_back(l);
    }
    waiting = still;
  }
  return waiting.empty();
}

TEST_F(ThreeMembers, HearEachOtherOverRealConnections) {
  auto server = testing::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  const std::string url = (*server)->Url();

  Member a(url, 140), b(url, 210), c(url, 110);
  auto code = a.eng->HostRoom("Ann");
  ASSERT_TRUE(code) << code.error().Text();
  ASSERT_TRUE(b.eng->JoinRoom(*code, "Bob")) << "join b";
  ASSERT_TRUE(c.eng->JoinRoom(*code, "Cat")) << "join c";

  ASSERT_TRUE(WaitUntil([&] { return a.Decoders() == 2 && b.Decoders() == 2 && c.Decoders() == 2; }, 30s))
      << "decoders " << a.Decoders() << " " << b.Decoders() << " " << c.Decoders() << ", unreachable "
      << a.unreachable << " " << b.unreachable << " " << c.unreachable;

  // Everybody silent: with the detector on nothing is sent, so nothing is
  // queued, after half a second of frames through every capture path.
  for (auto* m : {&a, &b, &c}) {
    ASSERT_TRUE(m->devices.WaitForInputFrames(m->devices.LastInput()->FramesDelivered() + 25, 30s));
  }
  const std::string aID = a.eng->PeerID();
  const std::string bID = b.eng->PeerID();
  EXPECT_EQ(engine::EngineTestAccess::PeerQueueDepth(*b.eng, aID), 0);
  EXPECT_EQ(engine::EngineTestAccess::PeerLevel(*b.eng, aID), 0.0);
  EXPECT_EQ(engine::EngineTestAccess::PeerLevel(*c.eng, aID), 0.0);

  EXPECT_TRUE(SayUntilHeard(a, {&b, &c}, "A"));
  EXPECT_TRUE(SayUntilHeard(b, {&a, &c}, "B"));

  // Leaving: everyone hears about it, and each session ends exactly once.
  a.eng->Disconnect();
  a.eng->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return a.disconnects == 1; }, 30s));
  EXPECT_TRUE(WaitUntil([&] {
    auto l = b.Left();
    return std::find(l.begin(), l.end(), aID) != l.end();
  }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return b.Decoders() == 1 && c.Decoders() == 1; }, 30s));
  b.eng->Disconnect();
  c.eng->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return b.disconnects == 1 && c.disconnects == 1; }, 30s));
  std::this_thread::sleep_for(200ms);  // a second report would come in this window
  EXPECT_EQ(a.disconnects, 1);
  EXPECT_EQ(b.disconnects, 1);
  EXPECT_EQ(c.disconnects, 1);
  EXPECT_EQ(a.devices.OpenCount() + b.devices.OpenCount() + c.devices.OpenCount(), 0);
  // Session values survive the teardown.
  EXPECT_EQ(a.eng->PeerID(), aID);
  EXPECT_EQ(a.eng->RoomCode(), *code);
  EXPECT_EQ(b.eng->PeerID(), bID);
}

// The window's engine starts with the probe off and asks for an echo every
// 50 frames; its live view switches the probe on in the middle of a call and
// then shows the round trip to each peer and, once the peers stamp their
// frames too (their live view is open as well), the playback stages and the
// total.
TEST_F(ThreeMembers, LiveStatisticsOnceTheProbeIsSwitchedOnMidCall) {
  auto server = testing::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  const std::string url = (*server)->Url();

  Member a(url, 140, /*echoEvery=*/50), b(url, 210, /*echoEvery=*/50);
  auto code = a.eng->HostRoom("Ann");
  ASSERT_TRUE(code) << code.error().Text();
  ASSERT_TRUE(b.eng->JoinRoom(*code, "Bob"));
  ASSERT_TRUE(WaitUntil([&] { return a.Decoders() == 1 && b.Decoders() == 1; }, 30s));

  a.eng->SetProbeMode(probe::ModeStats);
  b.eng->SetProbeMode(probe::ModeStats);
  a.talker.Speak(true);
  b.talker.Speak(true);
  const std::string bID = b.eng->PeerID();
  const bool gotAll = WaitUntil([&] {
    const auto s = a.eng->GetLatencyStats();
    return s.EchoRTT.N > 0 && s.PerPeerRTT && s.PerPeerRTT->contains(bID) && s.Stages &&
           s.Stages->at("playout").N > 0 && s.Stages->at("total").N > 0;
  }, 30s);
  a.talker.Speak(false);
  b.talker.Speak(false);
  const auto s = a.eng->GetLatencyStats();
  EXPECT_TRUE(gotAll) << probe::ToJson(s);
  if (s.PerPeerRTT && s.PerPeerRTT->contains(bID)) {
    EXPECT_GT(s.PerPeerRTT->at(bID).P50, 0);
    EXPECT_LT(s.PerPeerRTT->at(bID).P50, 1'000'000'000);  // a loopback round trip, not seconds
  }
}

}  // namespace
}  // namespace talvox

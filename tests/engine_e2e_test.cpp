// Three engines in one process, the real room server on loopback and real
// WebRTC connections between them: what one says, the others hear.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>

#include "engine/engine.h"
#include "engine/engine_impl.h"
#include "server/test_server.h"
#include "tests/support/fake_devices.h"
#include "tests/support/speech.h"

namespace talvox {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevices;
using testing::Talker;
using testing::WaitUntil;

// One member: an engine with fake devices whose microphone is a Talker.
struct Member {
  Member(const std::string& url, double f0, uint64_t echoEvery = 0) : talker(f0) {
    FakeDevices::Config cfg;
    cfg.source = [this](uint64_t, std::span<int16_t> s) { talker.Fill(s); };
    devices.SetConfig(cfg);
    engine::Options o;
    o.ServerURL = url;
    o.CreateAudioInput = devices.InputFactory();
    o.CreateAudioOutput = devices.OutputFactory();
    o.Callbacks.OnDisconnected = [this] { disconnects++; };
    o.Callbacks.OnPeerLeft = [this](const std::string& id) {
      std::lock_guard lk(mu);
      left.push_back(id);
    };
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
    std::lock_guard lk(eng->Internals().mu);
    return eng->Internals().decoder.size();
  }
  std::vector<std::string> Left() {
    std::lock_guard lk(mu);
    return left;
  }

  Talker talker;
  FakeDevices devices;
  std::unique_ptr<engine::Engine> eng;
  std::atomic<int> disconnects{0};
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

// Says something at `speaker` and returns, per listener, the RMS of what it
// played and the best correlation with what was said.
std::map<Member*, std::pair<double, double>> SayAndListen(Member& speaker, std::vector<Member*> listeners) {
  std::map<Member*, size_t> mark;
  for (auto* l : listeners) mark[l] = l->devices.LastOutput()->PlayedSamples();
  speaker.talker.Speak(true);
  std::this_thread::sleep_for(1500ms);
  speaker.talker.Speak(false);
  std::this_thread::sleep_for(600ms);  // the tail drains through queue and mixer

  const auto said = speaker.talker.Said();
  // A 0.5 s stretch from the middle of what was said.
  const size_t from = said.size() / 3;
  const std::span<const int16_t> tmpl(said.data() + from, std::min<size_t>(24000, said.size() - from));
  std::map<Member*, std::pair<double, double>> heard;
  for (auto* l : listeners) {
    auto played = l->devices.LastOutput()->PlayedSince(mark[l]);
    heard[l] = {testing::Rms(played), testing::BestCorrelation(played, tmpl)};
  }
  return heard;
}

TEST_F(ThreeMembers, HearEachOtherOverRealConnections) {
  auto server = server::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  const std::string url = (*server)->Url();

  Member a(url, 140), b(url, 210), c(url, 110);
  auto code = a.eng->HostRoom("Ann");
  ASSERT_TRUE(code) << code.error().Text();
  ASSERT_TRUE(b.eng->JoinRoom(*code, "Bob")) << "join b";
  ASSERT_TRUE(c.eng->JoinRoom(*code, "Cat")) << "join c";

  ASSERT_TRUE(WaitUntil([&] { return a.Decoders() == 2 && b.Decoders() == 2 && c.Decoders() == 2; }, 30s))
      << a.Decoders() << " " << b.Decoders() << " " << c.Decoders();

  // Everybody silent: with the detector on nothing is sent, so nothing is queued.
  std::this_thread::sleep_for(500ms);
  const std::string aID = a.eng->PeerID();
  const std::string bID = b.eng->PeerID();
  EXPECT_EQ(b.eng->Internals().mixer.PeerQueueDepth(aID), 0);
  EXPECT_EQ(b.eng->Internals().mixer.PeerLevel(aID), 0.0);
  EXPECT_EQ(c.eng->Internals().mixer.PeerLevel(aID), 0.0);

  auto fromA = SayAndListen(a, {&b, &c});
  for (auto* l : {&b, &c}) {
    std::printf("A -> listener: rms %.4f correlation %.3f\n", fromA[l].first, fromA[l].second);
    EXPECT_GT(fromA[l].first, 0.02);  // measured 0.046 to 0.052
    EXPECT_GT(fromA[l].second, 0.35);  // measured 0.51 to 0.78
  }
  auto fromB = SayAndListen(b, {&a, &c});
  for (auto* l : {&a, &c}) {
    std::printf("B -> listener: rms %.4f correlation %.3f\n", fromB[l].first, fromB[l].second);
    EXPECT_GT(fromB[l].first, 0.02);
    EXPECT_GT(fromB[l].second, 0.35);
  }

  // Leaving: everyone hears about it, and each session ends exactly once.
  a.eng->Disconnect();
  a.eng->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return a.disconnects == 1; }, 5s));
  EXPECT_TRUE(WaitUntil([&] {
    auto l = b.Left();
    return std::find(l.begin(), l.end(), aID) != l.end();
  }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return b.Decoders() == 1 && c.Decoders() == 1; }, 10s));
  b.eng->Disconnect();
  c.eng->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return b.disconnects == 1 && c.disconnects == 1; }, 5s));
  std::this_thread::sleep_for(200ms);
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
  auto server = server::TestServer::Start();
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
  }, 10s);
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

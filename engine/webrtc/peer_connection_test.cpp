// Two real webrtcbin connections in one process, on 127.0.0.1 only, with no
// STUN server; the test moves the signaling texts between them itself.

#include "engine/webrtc/peer_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock.h"
#include "engine/webrtc/signal_text.h"
#include "tests/support/wait_until.h"

namespace talvox::webrtc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

ICESettings Loopback() { return ICESettings{"", {"127.0.0.1"}}; }

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return v;
}

// Everything one connection reports, with waits.
struct Observed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> candidates;
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<std::string> receiveThreads;  // the name of the thread that handed each payload over
  std::vector<PacketInfo> infos;
  std::vector<State> states;
  std::vector<Route> routes;

  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }
  bool WaitState(State s, std::chrono::milliseconds limit = 20s) {
    return WaitFor([&] { return std::find(states.begin(), states.end(), s) != states.end(); }, limit);
  }
  size_t Count(State s) {
    std::lock_guard lock(mu);
    return std::count(states.begin(), states.end(), s);
  }
};

// A connection with every hook recording into an Observed.
struct Side {
  std::shared_ptr<Observed> seen = std::make_shared<Observed>();
  std::shared_ptr<PeerConnection> pc;

  explicit Side(const std::string& remoteID) {
    auto o = seen;
    auto made = NewPeerConnection(
        remoteID,
        [o](const std::string& sdp, const std::string& ice) {
          EXPECT_EQ(sdp, "");
          std::lock_guard lock(o->mu);
          o->candidates.push_back(ice);
          o->cv.notify_all();
        },
        Loopback());
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Text());
    if (!made) return;
    pc = *made;
    pc->OnAudio = [o](std::span<const uint8_t> payload) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(o->mu);
      o->payloads.emplace_back(payload.begin(), payload.end());
      o->receiveThreads.emplace_back(name);
      o->cv.notify_all();
    };
    pc->OnPacketInfo = [o](const PacketInfo& info) {
      std::lock_guard lock(o->mu);
      o->infos.push_back(info);
    };
    pc->OnConnectionStateChange([o](State s) {
      std::lock_guard lock(o->mu);
      o->states.push_back(s);
      o->cv.notify_all();
    });
    pc->OnRouteChange([o](Route r) {
      std::lock_guard lock(o->mu);
      o->routes.push_back(r);
      o->cv.notify_all();
    });
  }
};

// Offerer and answerer, negotiated. Candidates are relayed the way the
// engine does it: a candidate the other side refuses (no remote description
// yet) is simply lost.
struct Pair {
  Side a{"b"};
  Side b{"a"};
  std::atomic<bool> stop{false};
  std::thread relay;
  // Applied to the offer's SDP before the answerer sees it (empty: none).
  std::function<void(std::string& sdp)> editOffer;
  // The descriptions as each side sent them.
  std::string offerSDP, answerSDP;

  bool Connect() { return Negotiate() && a.seen->WaitState(State::Connected) && b.seen->WaitState(State::Connected); }

  // Exchanges the descriptions and starts relaying candidates; the transport
  // comes up on its own afterwards.
  bool Negotiate() {
    if (!a.pc || !b.pc) return false;
    auto dc = a.pc->CreateDataChannel("data");
    EXPECT_TRUE(dc.has_value());
    auto offer = a.pc->CreateOffer();
    EXPECT_TRUE(offer.has_value()) << offer.error().Text();
    if (!offer) return false;
    if (editOffer) {
      auto d = ParseSessionDescription(*offer);
      EXPECT_TRUE(d.has_value());
      if (!d) return false;
      editOffer(d->sdp);
      offer = EncodeSessionDescription(*d);
    }
    auto answer = b.pc->HandleOffer(*offer);
    EXPECT_TRUE(answer.has_value()) << answer.error().Text();
    if (!answer) return false;
    if (auto o = ParseSessionDescription(*offer)) offerSDP = o->sdp;
    if (auto an = ParseSessionDescription(*answer)) answerSDP = an->sdp;
    auto st = a.pc->HandleAnswer(*answer);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    relay = std::thread([this] {
      size_t sentA = 0, sentB = 0;
      while (!stop) {
        Forward(a, b, sentA);
        Forward(b, a, sentB);
        std::this_thread::sleep_for(5ms);
      }
    });
    return true;
  }
  static void Forward(Side& from, Side& to, size_t& sent) {
    std::vector<std::string> fresh;
    {
      std::lock_guard lock(from.seen->mu);
      fresh.assign(from.seen->candidates.begin() + sent, from.seen->candidates.end());
      sent = from.seen->candidates.size();
    }
    for (const auto& c : fresh) (void)to.pc->AddICECandidate(c);
  }
  ~Pair() {
    stop = true;
    if (relay.joinable()) relay.join();
    if (a.pc) (void)a.pc->Close();
    if (b.pc) (void)b.pc->Close();
    WaitForClosedConnections();
  }
};

TEST(PeerConnection, CarriesEveryPayloadUnchangedOnePacketPerSampleInOrder) {
  Pair p;
  // Before negotiation a sample is dropped without an error.
  auto early = Bytes(40, 99);
  ASSERT_TRUE(p.a.pc->WriteAudio(early).has_value());
  ASSERT_TRUE(p.Connect());

  // Opus-sized packets, Opus + 32-byte trailer, bare 32-byte messages, a
  // single byte and a large packet, interleaved.
  std::vector<std::vector<uint8_t>> sent;
  const size_t sizes[] = {80, 80 + 32, 32, 1, 1000, 32, 120};
  for (int i = 0; i < 60; ++i) sent.push_back(Bytes(sizes[i % 7], static_cast<uint8_t>(i)));
  for (const auto& s : sent) {
    ASSERT_TRUE(p.a.pc->WriteAudio(s).has_value());
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(p.b.seen->WaitFor([&] { return p.b.seen->payloads.size() >= sent.size(); }));
  std::this_thread::sleep_for(200ms);  // nothing extra may follow: a duplicate would come in this window

  std::lock_guard lock(p.b.seen->mu);
  ASSERT_EQ(p.b.seen->payloads.size(), sent.size());
  EXPECT_EQ(p.b.seen->payloads, sent);
  // Once connected, packets come straight from the ICE source's thread: no
  // hand-off to another thread (a wake-up per packet) on the way.
  for (const std::string& t : p.b.seen->receiveThreads) EXPECT_THAT(t, StartsWith("nicesrc"));
  ASSERT_EQ(p.b.seen->infos.size(), sent.size());
  for (size_t i = 0; i < p.b.seen->infos.size(); ++i) {
    EXPECT_EQ(p.b.seen->infos[i].PayloadType, 111);
    if (i == 0) continue;
    EXPECT_EQ(static_cast<uint32_t>(p.b.seen->infos[i].Timestamp - p.b.seen->infos[i - 1].Timestamp), 960u)
        << "packet " << i;
    EXPECT_EQ(static_cast<uint16_t>(p.b.seen->infos[i].Sequence - p.b.seen->infos[i - 1].Sequence), 1u);
  }
}

// The SSRCs a description announces for its audio (a=ssrc lines).
std::vector<uint32_t> AnnouncedSSRCs(const std::string& sdp) {
  std::vector<uint32_t> out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("a=ssrc:")) continue;
    uint32_t ssrc = static_cast<uint32_t>(std::stoul(line.substr(7)));
    if (std::find(out.begin(), out.end(), ssrc) == out.end()) out.push_back(ssrc);
  }
  return out;
}

// After the first packet the connection writes the RTP headers itself; a
// standard peer finds the stream by the SSRC the description announced (if
// it announced one) and by the payload type negotiated for Opus. Every
// packet each way must carry both and follow on in sequence and time stamp.
TEST(PeerConnection, OwnPacketsCarryTheAnnouncedSSRCAndTheNegotiatedPayloadType) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  ASSERT_EQ(OpusPayloadTypes(p.answerSDP), std::vector<int>{111}) << p.answerSDP;
  constexpr int kSamples = 30;
  for (int i = 0; i < kSamples; ++i) {
    ASSERT_TRUE(p.a.pc->WriteAudio(Bytes(60, static_cast<uint8_t>(i))).has_value());
    ASSERT_TRUE(p.b.pc->WriteAudio(Bytes(61, static_cast<uint8_t>(i))).has_value());
    std::this_thread::sleep_for(2ms);
  }
  struct Way {
    const char* name;
    Side& receiver;
    const std::string& senderSDP;
  };
  for (const Way& w : {Way{"offerer to answerer", p.b, p.offerSDP}, Way{"answerer to offerer", p.a, p.answerSDP}}) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(w.receiver.seen->WaitFor([&] { return w.receiver.seen->payloads.size() >= kSamples; }));
    std::lock_guard lock(w.receiver.seen->mu);
    const auto& infos = w.receiver.seen->infos;
    ASSERT_EQ(infos.size(), static_cast<size_t>(kSamples));
    const auto announced = AnnouncedSSRCs(w.senderSDP);
    ASSERT_LE(announced.size(), 1u) << w.senderSDP;
    for (size_t i = 0; i < infos.size(); ++i) {
      EXPECT_EQ(infos[i].PayloadType, 111) << "packet " << i;
      EXPECT_EQ(infos[i].SSRC, announced.empty() ? infos[0].SSRC : announced[0]) << "packet " << i;
      if (i > 0) {
        EXPECT_EQ(static_cast<uint16_t>(infos[i].Sequence - infos[i - 1].Sequence), 1u) << "packet " << i;
        EXPECT_EQ(static_cast<uint32_t>(infos[i].Timestamp - infos[i - 1].Timestamp), 960u) << "packet " << i;
      }
    }
  }
}

TEST(PeerConnection, PacketsBetweenSamplesDoNotHoldLaterAudioBack) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  // Audio at its real pace with an extra 32-byte message after each sample,
  // as probe replies and control messages come. Nothing may wait for the
  // stamps of the samples: were each packet given its own 20 ms slot and
  // held until then, every sample would arrive 20 ms later than the one
  // before it, a second later by the fiftieth. The delay is compared along
  // the run, as medians of ten, so a loaded machine's stalls (which come and
  // go) do not count as a backlog (which only grows). One-way delays
  // themselves are a benchmark figure (bench/webrtc_bench.cpp).
  constexpr int kSamples = 50;
  std::vector<int64_t> written;
  for (int i = 0; i < kSamples; ++i) {
    written.push_back(NowNanos());
    ASSERT_TRUE(p.a.pc->WriteAudio(Bytes(80, static_cast<uint8_t>(i))).has_value());
    ASSERT_TRUE(p.a.pc->WriteAudio(Bytes(32, 0xEE)).has_value());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(p.b.seen->WaitFor([&] { return p.b.seen->payloads.size() >= 2 * kSamples; }));
  std::lock_guard lock(p.b.seen->mu);
  std::vector<int64_t> delays;
  for (size_t i = 0; i < p.b.seen->payloads.size() && delays.size() < kSamples; ++i) {
    if (p.b.seen->payloads[i].size() != 80) continue;
    delays.push_back(p.b.seen->infos[i].ArrivalNanos - written[delays.size()]);
  }
  ASSERT_EQ(delays.size(), static_cast<size_t>(kSamples));
  auto median = [](std::vector<int64_t> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const int64_t first = median({delays.begin(), delays.begin() + 10});
  const int64_t last = median({delays.end() - 10, delays.end()});
  EXPECT_LT(last - first, 400'000'000) << "the delay grew from " << first / 1000000 << " ms to " << last / 1000000
                                       << " ms along the run";
}

TEST(PeerConnection, AudioWrittenBeforeTheTransportIsUpIsDroppedNotSentLate) {
  // Between the descriptions and a connected transport the stack would queue
  // what it is given and flush it all once the transport is up: the far side
  // then holds that backlog in its playout queue for the whole call.
  Pair p;
  ASSERT_TRUE(p.Negotiate());
  const auto early = Bytes(80, 1);
  int written = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (p.a.seen->Count(State::Connected) == 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(p.a.pc->WriteAudio(early).has_value());
    ++written;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(p.b.seen->WaitState(State::Connected));
  const auto live = Bytes(81, 2);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(p.a.pc->WriteAudio(live).has_value());
    std::this_thread::sleep_for(5ms);
  }
  auto countOf = [&](const std::vector<uint8_t>& which) {
    return std::count(p.b.seen->payloads.begin(), p.b.seen->payloads.end(), which);
  };
  ASSERT_TRUE(p.b.seen->WaitFor([&] { return countOf(live) >= 10; }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(p.b.seen->mu);
  // The state report runs just after the transport opens, so a sample
  // written in between may legitimately go out.
  EXPECT_LE(countOf(early), 2) << "of " << written << " samples written before the transport was up";
}

TEST(PeerConnection, AudioFlowsBothWays) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  auto toB = Bytes(60, 1), toA = Bytes(70, 2);
  ASSERT_TRUE(p.a.pc->WriteAudio(toB).has_value());
  ASSERT_TRUE(p.b.pc->WriteAudio(toA).has_value());
  ASSERT_TRUE(p.b.seen->WaitFor([&] { return !p.b.seen->payloads.empty(); }));
  ASSERT_TRUE(p.a.seen->WaitFor([&] { return !p.a.seen->payloads.empty(); }));
  EXPECT_EQ(p.b.seen->payloads.front(), toB);
  EXPECT_EQ(p.a.seen->payloads.front(), toA);
}

// The engine loses every candidate that overtakes its description; the
// descriptions themselves carry the candidates gathered while they were made.
TEST(PeerConnection, ConnectsOnTheDescriptionsAloneWhenEveryTrickledCandidateIsLost) {
  Side a("b"), b("a");
  ASSERT_TRUE(a.pc && b.pc);
  ASSERT_TRUE(a.pc->CreateDataChannel("data").has_value());
  auto offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer.has_value());
  EXPECT_THAT(ParseSessionDescription(*offer)->sdp, HasSubstr("a=candidate:"));
  auto answer = b.pc->HandleOffer(*offer);
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(ParseSessionDescription(*answer)->sdp, HasSubstr("a=candidate:"));
  ASSERT_TRUE(a.pc->HandleAnswer(*answer).has_value());
  EXPECT_TRUE(a.seen->WaitState(State::Connected));
  EXPECT_TRUE(b.seen->WaitState(State::Connected));
  (void)a.pc->Close();
  (void)b.pc->Close();
  WaitForClosedConnections();
}

TEST(PeerConnection, OfferersDataChannelReachesTheAnswerer) {
  Pair p;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<DataChannel> got;
  p.b.pc->OnDataChannel([&](std::shared_ptr<DataChannel> dc) {
    std::lock_guard lock(mu);
    got = std::move(dc);
    cv.notify_all();
  });
  ASSERT_TRUE(p.Connect());
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return got != nullptr; }));
  EXPECT_EQ(got->Label(), "data");
  EXPECT_TRUE(got->Ordered());
  EXPECT_TRUE(talvox::testing::WaitUntil([&] { return got->ReadyState() == "open"; }, 20s))
      << got->ReadyState();
  EXPECT_TRUE(got->SendText("hello").has_value());
  (void)p.b.pc->Close();
  WaitForClosedConnections();
  EXPECT_EQ(got->ReadyState(), "closed");
  EXPECT_FALSE(got->SendText("late").has_value());
}

TEST(PeerConnection, OfferNegotiatesOpusFirstWithOneAudioAndOneDataSection) {
  Side a("b");
  ASSERT_TRUE(a.pc);
  ASSERT_TRUE(a.pc->CreateDataChannel("data").has_value());
  auto offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer.has_value()) << offer.error().Text();
  auto d = ParseSessionDescription(*offer);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->type, "offer");
  auto j = nlohmann::ordered_json::parse(*offer);
  EXPECT_EQ(j.begin().key(), "type");

  const std::string& sdp = d->sdp;
  EXPECT_THAT(sdp, HasSubstr("m=audio "));
  EXPECT_THAT(sdp, HasSubstr("m=application "));
  EXPECT_THAT(sdp, HasSubstr("a=sendrecv"));
  EXPECT_THAT(sdp, HasSubstr("a=rtpmap:111 OPUS/48000/2"));
  EXPECT_THAT(sdp, HasSubstr("a=fmtp:111 minptime=10;useinbandfec=1"));
  // The audio m-line lists Opus first.
  auto mline = sdp.substr(sdp.find("m=audio "));
  mline = mline.substr(0, mline.find('\n'));
  EXPECT_THAT(mline, HasSubstr("SAVPF 111 9 0 8")) << mline;
  EXPECT_EQ(MediaIDs(sdp).size(), 2u);
  EXPECT_EQ(OpusPayloadTypes(sdp), std::vector<int>{111});
  (void)a.pc->Close();
  WaitForClosedConnections();
}

TEST(PeerConnection, DescriptionTextsAreCheckedBeforeTheConnectionIsTouched) {
  Side a("b"), b("a");
  ASSERT_TRUE(a.pc && b.pc);
  auto offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer.has_value());

  struct Case {
    const char* text;
    const char* wantPrefix;
  };
  const Case bad[] = {
      {"not json", "unmarshaling offer: "},
      {"", "unmarshaling offer: "},
      {R"({"type":"bogus","sdp":"v=0"})", "unmarshaling offer: unknown session description type"},
      {R"({"sdp":"v=0"})", "unmarshaling offer: "},
      {"[1,2]", "unmarshaling offer: "},
  };
  for (const auto& c : bad) {
    auto r = b.pc->HandleOffer(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_THAT(r.error().Text(), StartsWith(c.wantPrefix)) << c.text;
  }
  EXPECT_EQ(b.pc->ConnectionState(), State::New);
  // Garbage SDP inside valid JSON reaches the stack and is refused there.
  auto garbage = b.pc->HandleOffer(R"({"type":"offer","sdp":"hello"})");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_THAT(garbage.error().Text(), StartsWith("setting remote description: "));

  // The connection is as it was: a real offer, its type in capitals, works.
  auto j = nlohmann::json::parse(*offer);
  j["type"] = "OFFER";
  auto answer = b.pc->HandleOffer(j.dump());
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(nlohmann::json::parse(*answer)["type"], "answer");

  auto badAnswer = a.pc->HandleAnswer("{");
  ASSERT_FALSE(badAnswer.has_value());
  EXPECT_THAT(badAnswer.error().Text(), StartsWith("unmarshaling answer: "));
  EXPECT_TRUE(a.pc->HandleAnswer(*answer).has_value());
  (void)a.pc->Close();
  (void)b.pc->Close();
  WaitForClosedConnections();
}

TEST(PeerConnection, CandidatesAreLoopbackOnlyAndRefusedBeforeARemoteDescription) {
  Side a("b"), b("a");
  ASSERT_TRUE(a.pc && b.pc);
  ASSERT_TRUE(a.pc->CreateDataChannel("data").has_value());
  auto offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer.has_value());
  ASSERT_TRUE(a.seen->WaitFor([&] { return !a.seen->candidates.empty(); }));
  // The rest of the gathering: until no candidate came for a while.
  talvox::testing::WaitUntilSteady(
      [&] {
        std::lock_guard lock(a.seen->mu);
        return static_cast<uint64_t>(a.seen->candidates.size());
      },
      300ms, 30s);

  std::vector<std::string> cands;
  {
    std::lock_guard lock(a.seen->mu);
    cands = a.seen->candidates;
  }
  std::vector<std::string> mids = MediaIDs(ParseSessionDescription(*offer)->sdp);
  for (const auto& text : cands) {
    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"}));
    EXPECT_TRUE(j["usernameFragment"].is_null());
    std::string cand = j["candidate"];
    EXPECT_THAT(cand, StartsWith("candidate:"));
    EXPECT_EQ(CandidateAddress(cand), "127.0.0.1") << cand;
    int index = j["sdpMLineIndex"];
    ASSERT_LT(index, static_cast<int>(mids.size()));
    EXPECT_EQ(j["sdpMid"], mids[index]);
  }

  // b has no remote description yet: the candidate is refused.
  auto refused = b.pc->AddICECandidate(cands.front());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "remote description is not set");
  // a has its own offer but no answer yet: refused as well.
  auto refusedA = a.pc->AddICECandidate(cands.front());
  ASSERT_FALSE(refusedA.has_value());

  auto garbled = b.pc->AddICECandidate("{oops");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_THAT(garbled.error().Text(), StartsWith("unmarshaling ICE candidate: "));

  ASSERT_TRUE(b.pc->HandleOffer(*offer).has_value());
  EXPECT_TRUE(b.pc->AddICECandidate(cands.front()).has_value());
  auto unknownMid = b.pc->AddICECandidate(
      R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","sdpMid":"nope","sdpMLineIndex":null})");
  ASSERT_FALSE(unknownMid.has_value());
  auto injected = b.pc->AddICECandidate(
      R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host\r\na=x","sdpMLineIndex":0})");
  ASSERT_FALSE(injected.has_value());
  (void)a.pc->Close();
  (void)b.pc->Close();
  WaitForClosedConnections();
}

TEST(PeerConnection, CloseReportsClosedExactlyOnceAndStopsEverything) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(p.a.pc->Close().has_value());
  ASSERT_TRUE(p.a.pc->Close().has_value());  // second close does nothing
  EXPECT_TRUE(p.a.pc->WriteAudio(Bytes(10, 1)).has_value());
  ASSERT_TRUE(p.a.seen->WaitState(State::Closed));
  WaitForClosedConnections();
  EXPECT_EQ(p.a.seen->Count(State::Closed), 1u);
  EXPECT_EQ(p.a.pc->ConnectionState(), State::Closed);
  {
    std::lock_guard lock(p.a.seen->mu);
    EXPECT_EQ(p.a.seen->states.back(), State::Closed);
  }
  EXPECT_FALSE(p.a.pc->CreateOffer().has_value());
  EXPECT_LT(p.a.pc->RoundTripMillis(), 0);
  // Whatever still holds the stack after this, it cannot call into a
  // connection that is gone.
  EXPECT_FALSE(p.a.pc->StackCallsBackForTesting());
}

TEST(PeerConnection, CloseFromInsideHandlersDoesNotDeadlock) {
  Pair p;
  // b closes itself from its own receive thread, in the middle of OnAudio,
  // and a from its own state handler once b's audio stops.
  std::atomic<bool> closedInAudio{false};
  std::shared_ptr<PeerConnection> bpc = p.b.pc;
  std::weak_ptr<PeerConnection> weakB = bpc;
  auto seenB = p.b.seen;
  p.b.pc->OnAudio = [weakB, &closedInAudio, seenB](std::span<const uint8_t>) {
    if (auto me = weakB.lock()) {
      (void)me->Close();
      WaitForClosedConnections();  // must not block here
      closedInAudio = true;
      seenB->cv.notify_all();
    }
  };
  ASSERT_TRUE(p.Connect());
  std::weak_ptr<PeerConnection> weakA = p.a.pc;
  auto seenA = p.a.seen;
  p.a.pc->OnConnectionStateChange([weakA, seenA](State s) {
    {
      std::lock_guard lock(seenA->mu);
      seenA->states.push_back(s);
    }
    seenA->cv.notify_all();
    if (s == State::Disconnected) {
      if (auto me = weakA.lock()) (void)me->Close();
    }
  });
  ASSERT_TRUE(p.a.pc->WriteAudio(Bytes(30, 3)).has_value());
  ASSERT_TRUE(p.b.seen->WaitFor([&] { return closedInAudio.load(); }));
  ASSERT_TRUE(p.b.seen->WaitState(State::Closed));
  // With b gone, a notices the silence, reports it and closes from there.
  ASSERT_TRUE(p.a.seen->WaitState(State::Closed, std::chrono::milliseconds(kSilentDisconnectedMillis + 10000)));
}

TEST(PeerConnection, VanishedRemoteIsReportedDisconnectedWithinTheBound) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  // Keep audio flowing a -> b for a moment, then b's pipeline stops dead,
  // with no goodbye of any kind.
  for (int i = 0; i < 10; ++i) {
    (void)p.a.pc->WriteAudio(Bytes(50, i));
    (void)p.b.pc->WriteAudio(Bytes(50, i));
    std::this_thread::sleep_for(20ms);
  }
  int64_t killedAt = NowNanos();
  p.b.pc->HaltForTesting();

  // Reported by the connection's own silence watch, not after the 45 to 60 s
  // the stack would take; the slack above the bound is for a loaded machine.
  ASSERT_TRUE(p.a.seen->WaitState(State::Disconnected, std::chrono::milliseconds(kSilentDisconnectedMillis + 30000)));
  int64_t tookMillis = (NowNanos() - killedAt) / 1'000'000;
  EXPECT_GE(tookMillis, kSilentDisconnectedMillis - 1000) << "reported before the silence lasted";
  EXPECT_LE(tookMillis, kSilentDisconnectedMillis + 6000);
  EXPECT_EQ(p.a.pc->ConnectionState(), State::Disconnected);
}

TEST(PeerConnection, SilentButLiveRemoteStaysConnected) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  // No audio at all either way: the RTCP reports alone keep it up.
  std::this_thread::sleep_for(std::chrono::milliseconds(kSilentDisconnectedMillis + 1500));
  EXPECT_EQ(p.a.pc->ConnectionState(), State::Connected);
  EXPECT_EQ(p.b.pc->ConnectionState(), State::Connected);
  EXPECT_EQ(p.a.seen->Count(State::Disconnected), 0u);
}

// A remote that offers no Opus still gets a connection (the data channel),
// but nothing it sends on the audio section is handed on as audio.
TEST(PeerConnection, RemoteWithoutOpusIsNeverRead) {
  Pair p;
  bool stripped = false;
  p.editOffer = [&stripped](std::string& sdp) {
    // Strip Opus (and G.722) from the offered audio section: only PCMU/PCMA remain.
    std::string out;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("m=audio ")) {
        line = line.substr(0, line.find("SAVPF") + 5) + " 0 8\r";
      } else if (line.find(":111 ") != std::string::npos || line.find(":9 ") != std::string::npos ||
                 line.starts_with("a=rtcp-fb:111")) {
        continue;
      }
      out += line + "\n";
    }
    sdp = out;
    stripped = OpusPayloadTypes(sdp).empty();
  };
  ASSERT_TRUE(p.Connect()) << "the link must come up without Opus";
  ASSERT_TRUE(stripped);
  // A second of audio, paced like the capture path, over the live link.
  for (int i = 0; i < 50; ++i) {
    (void)p.a.pc->WriteAudio(Bytes(40, static_cast<uint8_t>(i)));
    (void)p.b.pc->WriteAudio(Bytes(40, static_cast<uint8_t>(i)));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(p.a.pc->ConnectionState(), State::Connected);
  std::lock_guard lockB(p.b.seen->mu);
  EXPECT_TRUE(p.b.seen->payloads.empty());
  std::lock_guard lockA(p.a.seen->mu);
  EXPECT_TRUE(p.a.seen->payloads.empty());
}

TEST(PeerConnection, RoundTripAppearsOnceAudioFlows) {
  Pair p;
  EXPECT_LT(p.a.pc->RoundTripMillis(), 0);
  ASSERT_TRUE(p.Connect());
  double rtt = -1;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; rtt <= 0 && std::chrono::steady_clock::now() < deadline; ++i) {
    (void)p.a.pc->WriteAudio(Bytes(60, i));
    (void)p.b.pc->WriteAudio(Bytes(60, i));
    std::this_thread::sleep_for(20ms);
    if (i % 25 == 24) rtt = p.a.pc->RoundTripMillis();
  }
  EXPECT_GT(rtt, 0);
  EXPECT_LT(rtt, 1000);
}

// Two connections on one machine use host candidates on both ends: the
// route is found from the stack's statistics.
TEST(PeerConnection, RouteOnLoopbackIsDirect) {
  Pair p;
  EXPECT_EQ(p.a.pc->CurrentRoute(), Route::Unknown);
  ASSERT_TRUE(p.Connect());
  for (Side* s : {&p.a, &p.b}) {
    ASSERT_TRUE(s->seen->WaitFor([&] { return !s->seen->routes.empty(); }));
    EXPECT_EQ(s->pc->CurrentRoute(), Route::Direct);
    std::lock_guard lock(s->seen->mu);
    EXPECT_EQ(s->seen->routes.front(), Route::Direct);
  }
}

// TURN servers and the relay-only policy reach the stack; a bad TURN URL
// fails the connection's creation with a text that keeps the password out.
TEST(PeerConnection, TURNServersAndPolicyAreCheckedAtCreation) {
  ICESettings ice = Loopback();
  ice.TURNURLs = {"turn:ann:pw@198.18.0.1:3478?transport=udp", "turns:1765000000%3Am1:x%2By@relay.example.org"};
  ice.Policy = "relay";
  auto ok = NewPeerConnection("p", [](const std::string&, const std::string&) {}, ice);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  (void)(*ok)->Close();
  ice.TURNURLs = {"turn:ann:hunter2@198.18.0.1:99999"};
  auto bad = NewPeerConnection("p", [](const std::string&, const std::string&) {}, ice);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "creating peer connection: invalid TURN URL \"turn:ann:***@198.18.0.1:99999\": bad port");
  WaitForClosedConnections();
}

}  // namespace
}  // namespace talvox::webrtc

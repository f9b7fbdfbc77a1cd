// The capture path (device frame -> stages -> detector -> Opus -> mesh) and
// the playback path (peer packet -> decoder -> mixer queue; mixer -> device).

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "engine/audio/level.h"
#include "engine/clock.h"
#include "engine/engine_impl.h"
#include "engine/probe/trailer.h"

namespace talvox::engine {
namespace {

int16_t ReadSample(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0]) | static_cast<uint16_t>(p[1]) << 8);
}

void WriteSample(uint8_t* p, int16_t s) {
  const auto u = static_cast<uint16_t>(s);
  p[0] = static_cast<uint8_t>(u & 0xff);
  p[1] = static_cast<uint8_t>(u >> 8);
}

uint32_t RmsX1000(double rms) { return static_cast<uint32_t>(std::trunc(rms * 1000.0)); }

}  // namespace

// ---- devices ----

Status Engine::Impl::startAudio(std::unique_lock<std::mutex>& lk) {
  if (!opts.CreateAudioInput || !opts.CreateAudioOutput) {
    return Fail("audio I/O factories not configured");
  }
  auto enc = audio::NewOpusEncoder();
  if (!enc) return Fail("mic not available");
  if (!opts.Receive.FEC) (*enc)->SetFEC(false);
  encoder.store(std::shared_ptr<audio::OpusEncoder>(std::move(*enc)));

  auto in = opts.CreateAudioInput(inputDeviceID);
  if (!in || !*in) return Fail("mic not available");
  input = *in;
  input->SetOnFrame([this](std::span<uint8_t> frame) { processCapturedFrame(frame); });
  // New devices get the user's last settings: a muted user stays muted.
  input->SetMuted(muted);
  input->SetVolume(micVolume);

  auto out = opts.CreateAudioOutput(outputDeviceID);
  if (!out || !*out) {
    auto i = std::move(input);
    input.reset();
    lk.unlock();
    i->Close();
    lk.lock();
    return Fail("audio output not available");
  }
  output = *out;
  output->SetOnNeedData(
      [this](uint32_t frameCount, std::span<uint8_t> buf) { return mixForOutput(frameCount, buf); });
  output->SetVolume(speakerVolume);

  // After a failed start the devices are stopped and closed with mu released:
  // a frame callback already running may be waiting for it.
  auto dropBoth = [&](bool stopInput) {
    auto i = std::move(input);
    auto o = std::move(output);
    input.reset();
    output.reset();
    lk.unlock();
    if (stopInput) (void)i->Stop();
    i->Close();
    o->Close();
    lk.lock();
  };
  if (!input->Start()) {
    dropBoth(false);
    return Fail("mic not available");
  }
  if (!output->Start()) {
    dropBoth(true);
    return Fail("audio output not available");
  }
  return {};
}

// ---- capture ----

void Engine::Impl::processCapturedFrame(std::span<uint8_t> frame) {
  std::shared_ptr<AudioBroadcaster> b = broadcaster.load();
  std::shared_ptr<audio::OpusEncoder> enc = encoder.load();
  if (!b || !enc) return;

  const int64_t tCapture = NowNanos();
  // Keep the newest raw bytes: a full ring drops its oldest first.
  if (monitorEnabled.load(std::memory_order_relaxed)) (void)monitorRing.Write(frame);

  const int64_t t0 = NowNanos();
  aec.Process(frame);
  const int64_t t1 = NowNanos();
  noiseSuppressor.Process(frame);
  const int64_t t2 = NowNanos();
  dereverb.Process(frame);
  const int64_t t3 = NowNanos();
  agc->Process(frame);
  const int64_t t4 = NowNanos();

  const double rms = audio::CalculateRMS(frame);
  selfLevel.store(rms, std::memory_order_relaxed);

  const int64_t tVadStart = NowNanos();
  const bool speech = vad.IsSpeech(frame);
  const int64_t tVad = NowNanos();
  const bool on = probeOn();

  if (!speech) {
    vadNonSpeechRun.fetch_add(1);
    if (on) probe.RecordVAD(probe::VADRow{tVad, probe::VADEventNonSpeech, 0, RmsX1000(rms)});
    return;
  }

  const uint32_t onset = vadNonSpeechRun.exchange(0);
  const bool hangover = vad.LastWasHangover();
  if (on) {
    if (onset > 0) {
      probe.RecordVAD(probe::VADRow{tVad, probe::VADEventOnset, onset, RmsX1000(rms)});
    } else if (hangover) {
      probe.RecordVAD(probe::VADRow{tVad, probe::VADEventHangover, 0, RmsX1000(rms)});
    }
  }

  const size_t n = frame.size() / 2;
  captureSamples.resize(n);
  for (size_t i = 0; i < n; ++i) captureSamples[i] = ReadSample(&frame[2 * i]);

  if (const int loss = expectedLossPercent.load(std::memory_order_relaxed); loss != appliedLossPercent) {
    enc->SetExpectedLoss(loss);
    appliedLossPercent = loss;
  }
  sendPacket.resize(audio::kMaxPacketBytes + probe::TrailerSize);
  auto encoded = enc->EncodeInto(captureSamples, std::span<uint8_t>(sendPacket).first(audio::kMaxPacketBytes));
  if (!encoded) return;
  const size_t opusBytes = *encoded;
  const int64_t tEncoded = NowNanos();

  if (!on) {
    b->BroadcastAudio(std::span<const uint8_t>(sendPacket).first(opusBytes));
    return;
  }

  const uint64_t seq = sendSeq.fetch_add(1);
  const uint64_t every = probe.EchoEvery();
  const bool echo = every > 0 && seq % every == 0;
  if (echo) pendingEchoes.Store(seq, tCapture);
  probe::WriteTrailer(std::span<uint8_t>(sendPacket).subspan(opusBytes).first<probe::TrailerSize>(), seq,
                      tCapture, tEncoded, echo ? probe::FlagEchoRequest : 0);
  b->BroadcastAudio(std::span<const uint8_t>(sendPacket).first(opusBytes + probe::TrailerSize));
  const int64_t tSent = NowNanos();

  probe.RecordSend(probe::SendRow{
      .Seq = seq,
      .TCaptureNs = tCapture,
      .TDSPStartNs = tVad,
      .TEncodedNs = tEncoded,
      .TSentNs = tSent,
      .AECDurNs = t1 - t0,
      .NSDurNs = t2 - t1,
      .DereverbDurNs = t3 - t2,
      .AGCDurNs = t4 - t3,
      .VADDurNs = tVad - tVadStart,
      .VADOnsetFrames = onset,
      .FrameBytes = static_cast<uint32_t>(opusBytes),
  });
}

// ---- reception ----

namespace {

// A reply to a probe request. Replies go to every peer of the mesh, and each
// member numbers its own requests, so in a room of three or more the sequence
// alone also matches other members' requests: a reply therefore carries the
// request's own first time stamp back, and the asking member accepts only a
// reply whose stamp is the one it sent.
std::array<uint8_t, probe::TrailerSize> ReplyTo(const probe::SplitResult& request, uint32_t flag) {
  std::array<uint8_t, probe::TrailerSize> m{};
  probe::WriteTrailer(m, request.Seq, request.T1, NowNanos(), flag);
  return m;
}

}  // namespace

namespace {

// The header the mesh handed over for the packet this thread receives next.
struct PendingHeader {
  bool valid = false;
  audio::ReceiveStream::Packet packet;
};
thread_local PendingHeader pendingHeader;

}  // namespace

void Engine::Impl::notePacketHeader(const webrtc::PacketInfo& info) {
  pendingHeader = {true, {info.Sequence, info.Timestamp, info.ArrivalNanos}};
}

std::shared_ptr<audio::ReceiveStream> Engine::Impl::receiverFor(const std::string& peer) const {
  const std::shared_ptr<const ReceiverTable> table = receivers.load();
  auto it = table->find(peer);
  return it == table->end() ? nullptr : it->second;
}

void Engine::Impl::publishReceiversLocked() {
  const std::shared_ptr<const ReceiverTable> old = receivers.load();
  auto table = std::make_shared<ReceiverTable>();
  for (const auto& [peer, dec] : decoder) {
    auto it = old->find(peer);
    if (it != old->end() && it->second->Decoder() == dec.get()) {
      table->emplace(peer, it->second);
      continue;
    }
    // A new connection: the stream starts afresh with its decoder. The
    // playback thread decodes the peer's frames when it needs them; comfort
    // noise learns from what is played.
    auto rs = std::make_shared<audio::ReceiveStream>(dec, opts.Receive, [this](std::span<const int16_t> pcm) {
      thread_local std::array<uint8_t, audio::kFrameBytes> bytes;
      const size_t n = std::min(pcm.size(), bytes.size() / 2);
      for (size_t i = 0; i < n; ++i) WriteSample(&bytes[2 * i], pcm[i]);
      cng.LearnNoiseProfile(std::span<const uint8_t>(bytes).first(2 * n));
    });
    if (pullsPeerAudio()) mixer.SetStreamSource(peer, rs);
    table->emplace(peer, std::move(rs));
  }
  // Streams of peers gone are let go with the old table (by the last thread
  // still using it).
  receivers.store(std::move(table));
}

bool Engine::Impl::pullsPeerAudio() const {
  return opts.Receive.Conceal || opts.Receive.FEC || opts.Receive.Adapt;
}

void Engine::Impl::handlePeerAudio(const std::string& peer, std::span<const uint8_t> data) {
  const int64_t tRecv = NowNanos();
  const PendingHeader header = std::exchange(pendingHeader, PendingHeader{});
  const probe::SplitResult tr = probe::SplitTrailer(data);
  const std::span<const uint8_t> payload = tr.Found ? tr.Payload : data;
  const std::shared_ptr<audio::ReceiveStream> stream = receiverFor(peer);
  // A packet without audio still takes its place in the sequence.
  auto noAudio = [&] {
    if (stream && header.valid) stream->Skip(header.packet);
  };

  if (tr.Found) {
    if (tr.Flags & probe::FlagEchoReply) {
      noAudio();
      if (auto sent = pendingEchoes.Load(tr.Seq); sent && *sent == tr.T1) {
        probe.RecordEcho(probe::EchoRow{tr.Seq, peer, *sent, tRecv, tRecv - *sent});
      }
      return;
    }
    if (tr.Flags & probe::FlagPingRequest) {
      noAudio();
      if (auto b = broadcaster.load()) {
        const auto reply = ReplyTo(tr, probe::FlagPingReply);
        b->BroadcastAudio(reply);
      }
      return;
    }
    if (tr.Flags & probe::FlagPingReply) {
      noAudio();
      // Only the first answer carrying our stamp counts.
      if (pendingDCPings.DeleteIfEqual(tr.Seq, tr.T1)) {
        probe.RecordDCPing(probe::DCPingRow{tr.Seq, tr.T1, tRecv, tRecv - tr.T1});
      }
      return;
    }
  }
  // Nothing to decode (a bare trailer without a control flag).
  if (payload.empty()) {
    noAudio();
    return;
  }
  if (!stream) return;

  // Into the peer's window, decoded when the playback needs it; with every
  // receive option off, decoded and queued at once.
  size_t n = 0;
  int64_t l0 = 0, l1 = 0;
  if (pullsPeerAudio()) {
    n = (header.valid ? stream->Push(header.packet, payload) : stream->PushUnordered(payload, tRecv)) ? 1 : 0;
  } else {
    // Each peer has its own receive thread, so per-thread scratch suffices.
    thread_local std::vector<int16_t> samples(audio::kMaxDecodedSamples);
    thread_local std::vector<uint8_t> pcm(audio::kMaxDecodedSamples * 2);
    n = stream->ReceiveUnordered(payload, samples);
    if (n > 0) {
      pcm.resize(n * 2);
      for (size_t i = 0; i < n; ++i) WriteSample(&pcm[2 * i], samples[i]);
      mixer.WriteStream(peer, pcm);
      l0 = NowNanos();
      cng.LearnNoiseProfile(pcm);
      l1 = NowNanos();
    }
  }
  const int64_t tDecoded = NowNanos();
  const int64_t tQueued = tDecoded;

  if (n > 0 && tr.Found && probeOn()) {
    probe.RecordRecv(probe::RecvRow{
        .Seq = tr.Seq,
        .TReceivedNs = tRecv,
        .TDecodedNs = tDecoded,
        .TQueuedNs = tQueued,
        .TPlayedNs = 0,
        .CNGLearnDurNs = l1 - l0,
        .JitterDepth = static_cast<uint32_t>(mixer.PeerQueueDepth(peer)),
        .FrameBytes = static_cast<uint32_t>(payload.size()),
        .PeerID = peer,
        .TSenderCaptureNs = tr.T1,
        .TSenderEncodedNs = tr.T2,
    });
  }

  if (tr.Found && (tr.Flags & probe::FlagEchoRequest)) {
    if (auto b = broadcaster.load()) {
      const auto reply = ReplyTo(tr, probe::FlagEchoReply);
      b->BroadcastAudio(reply);
    }
  }
}

// ---- playback ----

size_t Engine::Impl::mixForOutput(uint32_t frameCount, std::span<uint8_t> out) {
  const size_t bytes = std::min(out.size(), static_cast<size_t>(frameCount) * 2) & ~size_t{1};
  const std::span<uint8_t> block = out.first(bytes);

  const int64_t m0 = NowNanos();
  mixer.MixInto(block);
  const int64_t m1 = NowNanos();

  if (cng.Enabled() && audio::CalculateRMS(block) < kComfortNoiseBelowRMS) cng.GenerateInto(block);

  size_t mon = 0;
  if (monitorEnabled.load(std::memory_order_relaxed)) {
    mon = monitorRing.Read(std::span<uint8_t>(monitorScratch).first(std::min(bytes, monitorScratch.size())));
  }
  // The monitor buffer is zero past `mon`, so only its first bytes change
  // the signal; an odd last byte pairs with a zero high byte.
  for (size_t i = 0; i < mon; i += 2) {
    const int16_t m = static_cast<int16_t>(
        static_cast<uint16_t>(monitorScratch[i]) |
        (i + 1 < mon ? static_cast<uint16_t>(monitorScratch[i + 1]) << 8 : 0));
    const int32_t sum = static_cast<int32_t>(ReadSample(&block[i])) + m;
    WriteSample(&block[i], static_cast<int16_t>(std::clamp(sum, -32768, 32767)));
  }

  const int64_t r0 = NowNanos();
  aec.WriteReference(block);
  const int64_t r1 = NowNanos();

  if (probeOn()) probe.RecordPlayed(probe::PlayedRow{NowNanos(), m1 - m0, r1 - r0, frameCount});
  return bytes;
}

// ---- what the loops do ----

void Engine::Impl::startLoops() { loops.Start(DCPingPeriod(probe.DCPingHz()), probe.Present()); }

void Engine::Impl::levelTick() {
  std::string id;
  double self = 0;
  std::shared_ptr<AudioInput> in;
  std::shared_ptr<AudioOutput> out;
  self = selfLevel.exchange(0, std::memory_order_relaxed);
  {
    std::lock_guard lk(mu);
    id = peerID;
    in = input;
    out = output;
  }
  // The echo canceller starts from the latencies the devices report.
  aec.SetDeviceLatency(in ? in->Latency().count() : 0, out ? out->Latency().count() : 0);
  std::map<std::string, double> levels;
  if (!id.empty()) levels[id] = std::min(self, 1.0);
  // The far ends' loss reports set how much FEC the encoder spends, never
  // less than the floor.
  if (auto m = mesh.load()) {
    expectedLossPercent.store(
        std::max(audio::kMinExpectedLoss, static_cast<int>(std::lround(m->RemoteLossFraction() * 100))));
  }
  for (const auto& [peer, level] : mixer.PeerLevels()) levels[peer] = std::min(level, 1.0);
  if (levels.empty()) return;
  if (opts.Callbacks.OnAudioLevels) opts.Callbacks.OnAudioLevels(levels);
}

void Engine::Impl::dcPingTick(int64_t now) {
  auto b = broadcaster.load();
  if (!b) return;
  const uint64_t seq = dcPingSeq.fetch_add(1);
  pendingDCPings.Store(seq, now);
  b->BroadcastAudio(probe::ControlMessage(seq, now, probe::FlagPingRequest));
}

// Echo requests and control pings that were never answered (a peer that
// left, a lost packet) go after the same age.
void Engine::Impl::echoReaperTick(int64_t now) {
  const int64_t cutoff = now - kEchoMaxAgeNs;
  pendingEchoes.DeleteIf([cutoff](uint64_t, int64_t stored) { return stored < cutoff; });
  pendingDCPings.DeleteIf([cutoff](uint64_t, int64_t stored) { return stored < cutoff; });
}

}  // namespace talvox::engine

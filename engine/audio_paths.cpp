#include "engine/audio_paths.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "engine/audio/level.h"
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

AudioPaths::AudioPaths(const Options& opts, const Clock& clock) : opts_(opts), clock_(clock) {
  auto made = audio::NewAGC();
  agc = made ? std::move(*made) : std::make_unique<audio::AGC>();
  // The probe: a recorder from the given settings (zero settings when none
  // were given, so the page can still switch it on). A recorder that cannot
  // be built leaves the engine without one.
  const probe::Options probeOpts = opts_.Probe ? *opts_.Probe : probe::Options{};
  if (auto rec = probe::Recorder::New(probeOpts)) probe = std::move(*rec);
  captureSamples_.reserve(audio::kFrameSamples);
  sendPacket_.reserve(audio::kMaxPacketBytes + probe::TrailerSize);
}

// ---- devices ----

std::unique_lock<std::mutex> AudioPaths::DeviceChange() { return std::unique_lock(devicesMu_); }

Status AudioPaths::StartDevices() {
  // Checked under mu_: a teardown takes the devices (under mu_) after it
  // withdrew the sending operation, so devices are never left open after it.
  std::unique_lock lk(mu_);
  if (!Sending() || input_ || output_) return {};
  if (!opts_.CreateAudioInput || !opts_.CreateAudioOutput) {
    return Fail("audio I/O factories not configured");
  }
  auto enc = audio::NewOpusEncoder();
  if (!enc) return Fail("mic not available");
  if (!opts_.Receive.FEC) (*enc)->SetFEC(false);
  encoder_.store(std::shared_ptr<audio::OpusEncoder>(std::move(*enc)));

  auto in = opts_.CreateAudioInput(inputDeviceID_);
  if (!in || !*in) return Fail("mic not available");
  input_ = *in;
  input_->SetOnFrame([this](std::span<uint8_t> frame) { ProcessCapturedFrame(frame); });
  // New devices get the user's last settings: a muted user stays muted.
  input_->SetMuted(muted_);
  input_->SetVolume(micVolume_);

  auto out = opts_.CreateAudioOutput(outputDeviceID_);
  if (!out || !*out) {
    auto i = std::move(input_);
    input_.reset();
    lk.unlock();
    i->Close();
    return Fail("audio output not available");
  }
  output_ = *out;
  output_->SetOnNeedData(
      [this](uint32_t frameCount, std::span<uint8_t> buf) { return MixForOutput(frameCount, buf); });
  output_->SetVolume(speakerVolume_);

  // After a failed start the devices are stopped and closed with mu_
  // released.
  auto dropBoth = [&](bool stopInput) {
    auto i = std::move(input_);
    auto o = std::move(output_);
    input_.reset();
    output_.reset();
    lk.unlock();
    if (stopInput) (void)i->Stop();
    i->Close();
    o->Close();
  };
  if (!input_->Start()) {
    dropBoth(false);
    return Fail("mic not available");
  }
  if (!output_->Start()) {
    dropBoth(true);
    return Fail("audio output not available");
  }
  return {};
}

AudioPaths::Held AudioPaths::TakeDevices() {
  std::lock_guard lk(mu_);
  Held h{std::move(input_), std::move(output_)};
  input_.reset();
  output_.reset();
  return h;
}

void AudioPaths::Held::StopAndClose() {
  if (input) {
    (void)input->Stop();
    input->Close();
  }
  if (output) {
    (void)output->Stop();
    output->Close();
  }
}

Status AudioPaths::RestartDevices() {
  auto change = DeviceChange();
  Held old = TakeDevices();
  if (!old.input && !old.output && !Sending()) return {};
  old.StopAndClose();
  old = {};
  // A teardown may have ended the session meanwhile: StartDevices then
  // opens nothing.
  return StartDevices();
}

void AudioPaths::SetDeviceID(bool isInput, const std::string& id) {
  std::lock_guard lk(mu_);
  (isInput ? inputDeviceID_ : outputDeviceID_) = id;
}

std::pair<bool, bool> AudioPaths::Relist() {
  auto ins = opts_.DeviceManager->ListInputDevices();
  auto outs = opts_.DeviceManager->ListOutputDevices();
  // A listing that failed says nothing about the chosen device: it stays.
  auto update = [](const Result<std::vector<DeviceInfo>>& ds, std::set<std::string>& listed, const std::string& id) {
    if (!ds) return false;
    std::set<std::string> now;
    for (const DeviceInfo& d : *ds) now.insert(d.ID);
    const bool gone = !id.empty() && listed.contains(id) && !now.contains(id);
    listed = std::move(now);
    return gone;
  };
  std::lock_guard lk(mu_);
  return {update(ins, listedInputIDs_, inputDeviceID_), update(outs, listedOutputIDs_, outputDeviceID_)};
}

void AudioPaths::DevicesChanged(const DeviceEvent& e) {
  auto [inputLost, outputLost] = Relist();
  bool reopen = false;
  {
    std::lock_guard lk(mu_);
    if (inputLost) inputDeviceID_.clear();
    if (outputLost) outputDeviceID_.clear();
    // The sound server may move streams by itself; reopening makes the
    // outcome the same on every server.
    reopen = inputLost || outputLost || (inputDeviceID_.empty() && e.DefaultInputChanged) ||
             (outputDeviceID_.empty() && e.DefaultOutputChanged);
  }
  if (reopen) (void)RestartDevices();
  if (opts_.Callbacks.OnDevicesChanged) opts_.Callbacks.OnDevicesChanged(inputLost, outputLost);
}

void AudioPaths::SetMuted(bool muted) {
  std::lock_guard lk(mu_);
  muted_ = muted;
  if (input_) input_->SetMuted(muted);
}

void AudioPaths::SetSpeakerVolume(double volume) {
  std::lock_guard lk(mu_);
  speakerVolume_ = volume;
  if (output_) output_->SetVolume(volume);
}

void AudioPaths::SetMicVolume(double volume) {
  std::lock_guard lk(mu_);
  micVolume_ = volume;
  if (input_) input_->SetVolume(volume);
}

void AudioPaths::UpdateDeviceLatency() {
  std::shared_ptr<AudioInput> in;
  std::shared_ptr<AudioOutput> out;
  {
    std::lock_guard lk(mu_);
    in = input_;
    out = output_;
  }
  // The echo canceller starts from the latencies the devices report.
  aec.SetDeviceLatency(in ? in->Latency().count() : 0, out ? out->Latency().count() : 0);
}

AudioPaths::Settings AudioPaths::CurrentSettings() const {
  std::lock_guard lk(mu_);
  return Settings{.muted = muted_,
                  .speakerVolume = speakerVolume_,
                  .micVolume = micVolume_,
                  .inputDeviceID = inputDeviceID_,
                  .outputDeviceID = outputDeviceID_,
                  .inputOpen = input_ != nullptr,
                  .outputOpen = output_ != nullptr};
}

// ---- a session's sending side ----

void AudioPaths::SetBroadcaster(std::shared_ptr<AudioBroadcaster> b) { broadcaster_.store(std::move(b)); }

void AudioPaths::StopSending() {
  broadcaster_.store(nullptr);
  encoder_.store(nullptr);
}

void AudioPaths::SetRemoteLoss(double fraction) {
  // Never less than the floor.
  expectedLossPercent_.store(std::max(audio::kMinExpectedLoss, static_cast<int>(std::lround(fraction * 100))));
}

// ---- peers ----

bool AudioPaths::HasDecoder(const std::string& peer) const {
  std::lock_guard lk(mu_);
  return decoders_.contains(peer);
}

std::vector<std::string> AudioPaths::DecoderPeers() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, dec] : decoders_) ids.push_back(id);
  return ids;
}

bool AudioPaths::AddPeer(const std::string& peer, std::shared_ptr<audio::OpusDecoder> dec) {
  std::lock_guard lk(mu_);
  if (decoders_.contains(peer)) return false;
  mixer.AddStream(peer);
  decoders_[peer] = std::move(dec);
  publishReceiversLocked();
  return true;
}

std::shared_ptr<audio::OpusDecoder> AudioPaths::RemoveDecoder(const std::string& peer) {
  std::lock_guard lk(mu_);
  auto it = decoders_.find(peer);
  if (it == decoders_.end()) return nullptr;
  std::shared_ptr<audio::OpusDecoder> gone = std::move(it->second);
  decoders_.erase(it);
  publishReceiversLocked();
  return gone;
}

std::map<std::string, std::shared_ptr<audio::OpusDecoder>> AudioPaths::TakeDecoders() {
  std::lock_guard lk(mu_);
  std::map<std::string, std::shared_ptr<audio::OpusDecoder>> all;
  all.swap(decoders_);
  publishReceiversLocked();
  return all;
}

std::shared_ptr<audio::ReceiveStream> AudioPaths::ReceiverFor(const std::string& peer) const {
  const std::shared_ptr<const ReceiverTable> table = receivers_.load();
  auto it = table->find(peer);
  return it == table->end() ? nullptr : it->second;
}

void AudioPaths::publishReceiversLocked() {
  const std::shared_ptr<const ReceiverTable> old = receivers_.load();
  auto table = std::make_shared<ReceiverTable>();
  for (const auto& [peer, dec] : decoders_) {
    auto it = old->find(peer);
    if (it != old->end() && it->second->Decoder() == dec.get()) {
      table->emplace(peer, it->second);
      continue;
    }
    // A new connection: the stream starts afresh with its decoder. The
    // playback thread decodes the peer's frames when it needs them; comfort
    // noise learns from what is played.
    auto rs = std::make_shared<audio::ReceiveStream>(dec, opts_.Receive, [this](std::span<const int16_t> pcm) {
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
  receivers_.store(std::move(table));
}

bool AudioPaths::pullsPeerAudio() const {
  return opts_.Receive.Conceal || opts_.Receive.FEC || opts_.Receive.Adapt;
}

// ---- capture ----

void AudioPaths::ProcessCapturedFrame(std::span<uint8_t> frame) {
  std::shared_ptr<AudioBroadcaster> b = broadcaster_.load();
  std::shared_ptr<audio::OpusEncoder> enc = encoder_.load();
  if (!b || !enc) return;

  const int64_t tCapture = clock_.WallNanos();
  // Keep the newest raw bytes: a full ring drops its oldest first.
  if (monitorEnabled_.load(std::memory_order_relaxed)) (void)monitorRing_.Write(frame);

  const int64_t t0 = clock_.WallNanos();
  aec.Process(frame);
  const int64_t t1 = clock_.WallNanos();
  noiseSuppressor.Process(frame);
  const int64_t t2 = clock_.WallNanos();
  dereverb.Process(frame);
  const int64_t t3 = clock_.WallNanos();
  agc->Process(frame);
  const int64_t t4 = clock_.WallNanos();

  const double rms = audio::CalculateRMS(frame);
  selfLevel_.store(rms, std::memory_order_relaxed);

  const int64_t tVadStart = clock_.WallNanos();
  const bool speech = vad.IsSpeech(frame);
  const int64_t tVad = clock_.WallNanos();
  const bool on = probeOn();

  if (!speech) {
    vadNonSpeechRun_.fetch_add(1);
    if (on) probe.RecordVAD(probe::VADRow{tVad, probe::VADEventNonSpeech, 0, RmsX1000(rms)});
    return;
  }

  const uint32_t onset = vadNonSpeechRun_.exchange(0);
  const bool hangover = vad.LastWasHangover();
  if (on) {
    if (onset > 0) {
      probe.RecordVAD(probe::VADRow{tVad, probe::VADEventOnset, onset, RmsX1000(rms)});
    } else if (hangover) {
      probe.RecordVAD(probe::VADRow{tVad, probe::VADEventHangover, 0, RmsX1000(rms)});
    }
  }

  const size_t n = frame.size() / 2;
  captureSamples_.resize(n);
  for (size_t i = 0; i < n; ++i) captureSamples_[i] = ReadSample(&frame[2 * i]);

  if (const int loss = expectedLossPercent_.load(std::memory_order_relaxed); loss != appliedLossPercent_) {
    enc->SetExpectedLoss(loss);
    appliedLossPercent_ = loss;
  }
  sendPacket_.resize(audio::kMaxPacketBytes + probe::TrailerSize);
  auto encoded = enc->EncodeInto(captureSamples_, std::span<uint8_t>(sendPacket_).first(audio::kMaxPacketBytes));
  if (!encoded) return;
  const size_t opusBytes = *encoded;
  const int64_t tEncoded = clock_.WallNanos();

  if (!on) {
    b->BroadcastAudio(std::span<const uint8_t>(sendPacket_).first(opusBytes));
    return;
  }

  const uint64_t seq = sendSeq_.fetch_add(1);
  const uint64_t every = probe.EchoEvery();
  const bool echo = every > 0 && seq % every == 0;
  if (echo) pendingEchoes_.Store(seq, tCapture);
  probe::WriteTrailer(std::span<uint8_t>(sendPacket_).subspan(opusBytes).first<probe::TrailerSize>(), seq,
                      tCapture, tEncoded, echo ? probe::FlagEchoRequest : 0);
  b->BroadcastAudio(std::span<const uint8_t>(sendPacket_).first(opusBytes + probe::TrailerSize));
  const int64_t tSent = clock_.WallNanos();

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
std::array<uint8_t, probe::TrailerSize> ReplyTo(const probe::SplitResult& request, uint32_t flag, int64_t now) {
  std::array<uint8_t, probe::TrailerSize> m{};
  probe::WriteTrailer(m, request.Seq, request.T1, now, flag);
  return m;
}

// The header the mesh handed over for the packet this thread receives next.
struct PendingHeader {
  bool valid = false;
  audio::ReceiveStream::Packet packet;
};
thread_local PendingHeader pendingHeader;

}  // namespace

void AudioPaths::NotePacketHeader(const webrtc::PacketInfo& info) {
  pendingHeader = {true, {info.Sequence, info.Timestamp, info.ArrivalNanos}};
}

void AudioPaths::HandlePeerAudio(const std::string& peer, std::span<const uint8_t> data) {
  const int64_t tRecv = clock_.WallNanos();
  const PendingHeader header = std::exchange(pendingHeader, PendingHeader{});
  const probe::SplitResult tr = probe::SplitTrailer(data);
  const std::span<const uint8_t> payload = tr.Found ? tr.Payload : data;
  const std::shared_ptr<audio::ReceiveStream> stream = ReceiverFor(peer);
  // A packet without audio still takes its place in the sequence.
  auto noAudio = [&] {
    if (stream && header.valid) stream->Skip(header.packet);
  };

  if (tr.Found) {
    if (tr.Flags & probe::FlagEchoReply) {
      noAudio();
      if (auto sent = pendingEchoes_.Load(tr.Seq); sent && *sent == tr.T1) {
        probe.RecordEcho(probe::EchoRow{tr.Seq, peer, *sent, tRecv, tRecv - *sent});
      }
      return;
    }
    if (tr.Flags & probe::FlagPingRequest) {
      noAudio();
      if (auto b = broadcaster_.load()) {
        const auto reply = ReplyTo(tr, probe::FlagPingReply, clock_.WallNanos());
        b->BroadcastAudio(reply);
      }
      return;
    }
    if (tr.Flags & probe::FlagPingReply) {
      noAudio();
      // Only the first answer carrying our stamp counts.
      if (pendingDCPings_.DeleteIfEqual(tr.Seq, tr.T1)) {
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
      l0 = clock_.WallNanos();
      cng.LearnNoiseProfile(pcm);
      l1 = clock_.WallNanos();
    }
  }
  const int64_t tDecoded = clock_.WallNanos();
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
    if (auto b = broadcaster_.load()) {
      const auto reply = ReplyTo(tr, probe::FlagEchoReply, clock_.WallNanos());
      b->BroadcastAudio(reply);
    }
  }
}

// ---- playback ----

size_t AudioPaths::MixForOutput(uint32_t frameCount, std::span<uint8_t> out) {
  const size_t bytes = std::min(out.size(), static_cast<size_t>(frameCount) * 2) & ~size_t{1};
  const std::span<uint8_t> block = out.first(bytes);

  const int64_t m0 = clock_.WallNanos();
  const size_t pulls = mixer.MixInto(block);
  const int64_t m1 = clock_.WallNanos();

  if (cng.Enabled() && audio::CalculateRMS(block) < kComfortNoiseBelowRMS) cng.GenerateInto(block);

  size_t mon = 0;
  if (monitorEnabled_.load(std::memory_order_relaxed)) {
    mon = monitorRing_.Read(std::span<uint8_t>(monitorScratch_).first(std::min(bytes, monitorScratch_.size())));
  }
  // The monitor buffer is zero past `mon`, so only its first bytes change
  // the signal; an odd last byte pairs with a zero high byte.
  for (size_t i = 0; i < mon; i += 2) {
    const int16_t m = static_cast<int16_t>(
        static_cast<uint16_t>(monitorScratch_[i]) |
        (i + 1 < mon ? static_cast<uint16_t>(monitorScratch_[i + 1]) << 8 : 0));
    const int32_t sum = static_cast<int32_t>(ReadSample(&block[i])) + m;
    WriteSample(&block[i], static_cast<int16_t>(std::clamp(sum, -32768, 32767)));
  }

  const int64_t r0 = clock_.WallNanos();
  aec.WriteReference(block);
  const int64_t r1 = clock_.WallNanos();

  // A device that asks in pieces shorter than a frame takes a peer's frame
  // from its window only every so many pieces: the probe's play times are
  // those of the blocks that took audio from a window (every block when the
  // peers' audio is queued as it comes).
  if (probeOn() && (pulls > 0 || !pullsPeerAudio())) {
    probe.RecordPlayed(probe::PlayedRow{clock_.WallNanos(), m1 - m0, r1 - r0, frameCount});
  }
  return bytes;
}

void AudioPaths::SetMonitorEnabled(bool on) {
  monitorEnabled_.store(on);
  monitorRing_.Clear();
}

// ---- what the loops do ----

std::map<std::string, double> AudioPaths::TakeLevels(const std::string& self) {
  const double own = selfLevel_.exchange(0, std::memory_order_relaxed);
  std::map<std::string, double> levels;
  if (!self.empty()) levels[self] = std::min(own, 1.0);
  for (const auto& [peer, level] : mixer.PeerLevels()) levels[peer] = std::min(level, 1.0);
  return levels;
}

void AudioPaths::SendDCPing(int64_t now) {
  auto b = broadcaster_.load();
  if (!b) return;
  const uint64_t seq = dcPingSeq_.fetch_add(1);
  pendingDCPings_.Store(seq, now);
  b->BroadcastAudio(probe::ControlMessage(seq, now, probe::FlagPingRequest));
}

// Echo requests and control pings that were never answered (a peer that
// left, a lost packet) go after the same age.
void AudioPaths::ReapEchoes(int64_t now) {
  const int64_t cutoff = now - kEchoMaxAgeNs;
  pendingEchoes_.DeleteIf([cutoff](uint64_t, int64_t stored) { return stored < cutoff; });
  pendingDCPings_.DeleteIf([cutoff](uint64_t, int64_t stored) { return stored < cutoff; });
}

}  // namespace talvox::engine

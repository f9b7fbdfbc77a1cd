#pragma once

// The engine's audio: the capture path (device frame -> stages -> detector ->
// Opus -> the session's sending operation), the receive path (peer packet ->
// the peer's receive stream -> mixer queue), the playback path (mixer ->
// device), with their scratch, the encoder, the peers' decoders and receive
// streams, the devices and what the user chose for them, and the probe's
// bookkeeping of pings and echo requests. Engine-internal.
//
// Locking:
// - The audio paths (ProcessCapturedFrame on the capture thread,
//   HandlePeerAudio on each peer's receive thread, MixForOutput on the
//   playback thread) never take `mu_` or `devicesMu_`: they read atomics,
//   the sending operation and the encoder through atomic shared pointers,
//   the receive streams as a whole table published by pointer swap
//   (`receivers_`), and single-producer rings (the monitor ring, the
//   mixer's buffers, the echo reference).
// - `mu_` guards the devices held, the decoders, the chosen device ids and
//   the device settings; it is held for the map and pointer work only, and
//   while a session's devices are opened and started (StartDevices), never
//   while devices are stopped or closed.
// - `devicesMu_` (DeviceChange) serialises every change of devices (a
//   session's start, a device switch, a device manager's report): the
//   devices of one kind are stopped, their threads joined, before the next
//   are started, so two callbacks of one kind never overlap.
// - Order: devicesMu_, then the session's lock, then mu_.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/aec.h"
#include "engine/audio/agc.h"
#include "engine/audio/byte_ring.h"
#include "engine/audio/cng.h"
#include "engine/audio/dereverb.h"
#include "engine/audio/mixer.h"
#include "engine/audio/noise_suppressor.h"
#include "engine/audio/opus_decoder.h"
#include "engine/audio/opus_encoder.h"
#include "engine/audio/receive_stream.h"
#include "engine/audio/vad.h"
#include "engine/clock.h"
#include "engine/concurrent_map.h"
#include "engine/error.h"
#include "engine/options.h"
#include "engine/probe/recorder.h"
#include "engine/webrtc/mesh.h"

namespace talvox::engine {

// Monitor ring: 160 ms of 48 kHz mono 16-bit audio.
inline constexpr size_t kMonitorRingBytes = 15360;
// Echo requests and control pings unanswered for this long are dropped.
inline constexpr int64_t kEchoMaxAgeNs = 5'000'000'000;
// A mix quieter than this is replaced by comfort noise (when enabled).
inline constexpr double kComfortNoiseBelowRMS = 0.001;

class AudioPaths {
 public:
  // `opts` (the engine's, which outlive this) give the device factories and
  // manager, the receive options, the probe's settings and the callbacks.
  AudioPaths(const Options& opts, const Clock& clock);
  AudioPaths(const AudioPaths&) = delete;
  AudioPaths& operator=(const AudioPaths&) = delete;

  // ---- the stages: each safe to use from any thread; the controls set them ----
  audio::Mixer mixer;
  audio::AEC aec;
  audio::NoiseSuppressor noiseSuppressor;
  audio::DeReverb dereverb;
  std::unique_ptr<audio::AGC> agc;
  audio::VAD vad;
  audio::CNG cng;
  probe::Recorder probe;  // a missing recorder when construction failed

  // ---- devices ----

  // Held across a change of devices (see the top of this file).
  [[nodiscard]] std::unique_lock<std::mutex> DeviceChange();
  // Makes the encoder and opens and starts both devices with the chosen ids
  // and settings; with DeviceChange held. Nothing happens outside a session
  // (no sending operation) or while devices are held. On failure nothing
  // stays open.
  Status StartDevices();
  // The devices held, taken out (none held afterwards); the caller stops
  // and closes them with no lock held.
  struct Held {
    std::shared_ptr<AudioInput> input;
    std::shared_ptr<AudioOutput> output;
    void StopAndClose();
  };
  Held TakeDevices();
  // Reopens both devices with the chosen ids. Outside a session only the
  // ids change. A session left without devices by an earlier failed change
  // opens them again.
  Status RestartDevices();
  void SetDeviceID(bool input, const std::string& id);
  // A report of the device manager: a chosen device that is gone gives way
  // to the default, and a session on a default that changed follows it.
  void DevicesChanged(const DeviceEvent& e);
  // Lists the devices; returns which chosen ones went since the last listing.
  std::pair<bool, bool> Relist();
  // Remembered and applied to every device opened from now on.
  void SetMuted(bool muted);
  void SetSpeakerVolume(double volume);
  void SetMicVolume(double volume);
  // The devices' reported latencies to the echo canceller.
  void UpdateDeviceLatency();

  // ---- a session's sending side ----

  // The session's one sending operation; null outside a session. A session
  // is on while it is set.
  void SetBroadcaster(std::shared_ptr<AudioBroadcaster> b);
  bool Sending() const { return broadcaster_.load() != nullptr; }
  // Ends the sending side: no broadcaster, no encoder.
  void StopSending();
  // The far ends' reported loss (0..1) sets how much FEC the encoder spends.
  void SetRemoteLoss(double fraction);

  // ---- peers ----

  bool HasDecoder(const std::string& peer) const;
  std::vector<std::string> DecoderPeers() const;
  // A peer whose connection came up: a mixer stream and a decoder; false
  // when the peer has a decoder already.
  bool AddPeer(const std::string& peer, std::shared_ptr<audio::OpusDecoder> dec);
  // The peer's decoder and receive stream go (its mixer stream stays until
  // RemoveStream); returns the decoder to be let go without a lock held.
  std::shared_ptr<audio::OpusDecoder> RemoveDecoder(const std::string& peer);
  // Every decoder goes (a session's end or a new mesh); returns them.
  std::map<std::string, std::shared_ptr<audio::OpusDecoder>> TakeDecoders();
  using ReceiverTable = std::map<std::string, std::shared_ptr<audio::ReceiveStream>, std::less<>>;
  std::shared_ptr<const ReceiverTable> Receivers() const { return receivers_.load(); }
  std::shared_ptr<audio::ReceiveStream> ReceiverFor(const std::string& peer) const;

  // ---- the audio paths ----

  void ProcessCapturedFrame(std::span<uint8_t> frame);
  void HandlePeerAudio(const std::string& peer, std::span<const uint8_t> data);
  // The RTP header of the packet the calling thread hands to HandlePeerAudio next.
  static void NotePacketHeader(const webrtc::PacketInfo& info);
  // Writes the mixed block of frameCount samples into out (2 × frameCount
  // bytes); returns the bytes written.
  size_t MixForOutput(uint32_t frameCount, std::span<uint8_t> out);
  // Whatever the ring held is discarded, also when switched on again.
  void SetMonitorEnabled(bool on);
  bool MonitorEnabled() const { return monitorEnabled_.load(); }

  // ---- what the loops do ----

  // The own level since the last call (to `self`, when not empty) and every
  // peer's, each capped at 1.
  std::map<std::string, double> TakeLevels(const std::string& self);
  // A probe ping stamped `now` to every peer (inside a session).
  void SendDCPing(int64_t now);
  // Drops echo requests and pings older than kEchoMaxAgeNs at `now`.
  void ReapEchoes(int64_t now);

  // What the device settings are (for the test seam).
  struct Settings {
    bool muted = false;
    double speakerVolume = 1.0, micVolume = 1.0;
    std::string inputDeviceID, outputDeviceID;
    bool inputOpen = false, outputOpen = false;
  };
  Settings CurrentSettings() const;

 private:
  friend struct AudioPathsTestAccess;
  friend class EngineTestAccess;

  bool probeOn() const { return probe.Enabled(); }
  bool pullsPeerAudio() const;  // a receive option is on: the playback decodes
  // With mu_ held, never on an audio thread.
  void publishReceiversLocked();

  const Options& opts_;
  const Clock& clock_;

  mutable std::mutex mu_;
  std::mutex devicesMu_;
  std::shared_ptr<AudioInput> input_;    // under mu_
  std::shared_ptr<AudioOutput> output_;  // under mu_
  std::map<std::string, std::shared_ptr<audio::OpusDecoder>> decoders_;  // under mu_
  std::string inputDeviceID_, outputDeviceID_;  // under mu_
  // What the device manager listed last (under mu_). Only a device it listed
  // before and lists no more has gone: it does not list every device that
  // can be opened (monitors of outputs, for one).
  std::set<std::string> listedInputIDs_, listedOutputIDs_;
  bool muted_ = false;  // under mu_
  double speakerVolume_ = 1.0, micVolume_ = 1.0;  // under mu_

  std::atomic<std::shared_ptr<AudioBroadcaster>> broadcaster_;
  std::atomic<std::shared_ptr<audio::OpusEncoder>> encoder_;
  // Reorder window, concealment and playout per peer with a decoder: filled
  // by that peer's receive thread, played by the playback thread (the mixer
  // pulls from it). Rebuilt under mu_ whenever `decoders_` changes and
  // swapped in whole; the receive threads only load it.
  std::atomic<std::shared_ptr<const ReceiverTable>> receivers_{std::make_shared<const ReceiverTable>()};
  // Expected loss (percent) for the encoder's FEC; the capture thread
  // applies a change before its next frame.
  std::atomic<int> expectedLossPercent_{audio::kMinExpectedLoss};
  int appliedLossPercent_ = -1;  // capture thread only

  // Raw captured bytes for the playback (monitoring): the capture thread
  // writes, the playback thread reads.
  std::atomic<bool> monitorEnabled_{false};
  audio::ByteRing monitorRing_{kMonitorRingBytes};
  // The capture's last level, taken (and zeroed) by the level loop.
  std::atomic<double> selfLevel_{0};
  std::atomic<uint64_t> sendSeq_{0};
  std::atomic<uint64_t> dcPingSeq_{0};
  ConcurrentMap<uint64_t, int64_t> pendingEchoes_;
  ConcurrentMap<uint64_t, int64_t> pendingDCPings_;
  // Capture thread only (atomic so a restart on another thread stays clean).
  std::atomic<uint32_t> vadNonSpeechRun_{0};

  // Capture-thread scratch (one capture thread at a time).
  std::vector<int16_t> captureSamples_;
  std::vector<uint8_t> sendPacket_;
  // Playback-thread scratch (one playback thread at a time).
  std::array<uint8_t, kMonitorRingBytes> monitorScratch_{};
};

}  // namespace talvox::engine

#include "devices/pulse/pulse_input.h"

#include <array>
#include <atomic>
#include <chrono>
#include <shared_mutex>

#include "devices/pulse/device_worker.h"
#include "devices/pulse/pcm_volume.h"
#include "devices/pulse/pulse_device_id.h"
#include "devices/pulse/pulse_stream.h"
#include "engine/audio/byte_ring.h"

namespace talvox::devices::pulse {
namespace {

constexpr std::size_t kFrameBytes = 960 * 2;
// Room for half a second of captured audio while the engine's callback lags;
// beyond that the oldest audio goes first.
constexpr std::size_t kRingBytes = kFrameBytes * 25;

}  // namespace

struct PulseInput::Core {
  // Settings, read by the delivering thread for each frame.
  std::shared_mutex settingsMu;
  std::shared_ptr<const engine::FrameCallback> onFrame;
  bool muted = false;
  double volume = 1.0;

  // The delivering thread; the ring is under its lock (the server thread
  // writes, the delivering thread reads).
  DeviceWorker worker;
  audio::ByteRing ring{kRingBytes};
  std::array<uint8_t, kFrameBytes> frame{};  // delivering thread only

  // Latency figures for Latency(): the server's, and the captured audio still
  // in the ring behind the frame being delivered.
  std::atomic<int64_t> serverLatencyNs{0};
  std::atomic<int64_t> ringLatencyNs{0};

  // The stream; never locked by the server's thread.
  std::mutex streamMu;
  std::unique_ptr<PulseStream> stream;

  // Server thread: captured bytes, in the server's sizes.
  void onData(std::span<const uint8_t> data) {
    worker.Post([&] {
      (void)ring.Write(data);
      return ring.Size() >= kFrameBytes;
    });
  }

  void onFailed() {
    worker.Halt([&] { ring.Clear(); });
  }

  void deliver(std::span<uint8_t> samples) {
    std::shared_ptr<const engine::FrameCallback> cb;
    bool isMuted;
    double vol;
    {
      std::shared_lock lk(settingsMu);
      cb = onFrame;
      isMuted = muted;
      vol = volume;
    }
    if (isMuted || !cb || !*cb) return;
    if (vol != 1.0) ScaleSamples(samples, vol);
    (*cb)(samples);
  }

  // The delivering thread cuts the captured stream into 960-sample frames.
  DeviceWorker::Steps steps() {
    return {
        .ready = [this] { return ring.Size() >= kFrameBytes; },
        .take =
            [this] {
              (void)ring.Read(frame);
              ringLatencyNs.store(static_cast<int64_t>(ring.Size() / 2) * 1'000'000'000 / 48000,
                                  std::memory_order_relaxed);
            },
        .pass = [this] { deliver(frame); },
    };
  }
};

Result<std::shared_ptr<engine::AudioInput>> NewPulseInput(const std::string& deviceID) {
  auto core = std::make_shared<PulseInput::Core>();
  PulseStream::Hooks hooks;
  PulseInput::Core* c = core.get();
  hooks.OnData = [c](std::span<const uint8_t> data) { c->onData(data); };
  hooks.OnFailed = [c] { c->onFailed(); };
  hooks.OnLatency = [c](int64_t ns) { c->serverLatencyNs.store(ns, std::memory_order_relaxed); };
  auto stream = PulseStream::Open(PulseStream::Direction::kCapture, parsePulseDeviceID(deviceID),
                                  std::move(hooks));
  if (!stream) return std::unexpected(stream.error());
  core->stream = std::move(*stream);

  std::shared_ptr<PulseInput> in(new PulseInput());
  in->core_ = core;
  core->worker.Launch(core, core->steps());
  return in;
}

PulseInput::~PulseInput() { Close(); }

void PulseInput::Close() {
  core_->worker.Close([&] {
    std::lock_guard lk(core_->streamMu);
    core_->stream.reset();
  });
}

void PulseInput::SetMuted(bool muted) {
  std::unique_lock lk(core_->settingsMu);
  core_->muted = muted;
}

void PulseInput::SetOnFrame(engine::FrameCallback onFrame) {
  auto cb = std::make_shared<const engine::FrameCallback>(std::move(onFrame));
  std::unique_lock lk(core_->settingsMu);
  core_->onFrame = std::move(cb);
}

void PulseInput::SetVolume(double volume) {
  if (!IsUsableVolume(volume)) return;
  std::unique_lock lk(core_->settingsMu);
  core_->volume = ClampVolume(volume);
}

Status PulseInput::Start() {
  {
    std::lock_guard lk(core_->streamMu);
    if (!core_->stream) return Fail("device is closed");
    if (auto st = core_->stream->SetCorked(false); !st) return st;
  }
  core_->worker.Start([&] { core_->ring.Clear(); });
  return {};
}

std::chrono::nanoseconds PulseInput::Latency() const {
  return std::chrono::nanoseconds(core_->serverLatencyNs.load(std::memory_order_relaxed) +
                                  core_->ringLatencyNs.load(std::memory_order_relaxed));
}

Status PulseInput::Stop() {
  // A handshake: a frame being delivered is finished before Stop returns
  // (unless Stop is called from inside it).
  core_->worker.Stop([&] { core_->ring.Clear(); });
  std::lock_guard lk(core_->streamMu);
  if (!core_->stream) return Fail("device is closed");
  return core_->stream->SetCorked(true);
}

}  // namespace talvox::devices::pulse

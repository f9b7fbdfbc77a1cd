#include "devices/pulse/pulse_input.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <shared_mutex>

#include "devices/pulse/pcm_volume.h"
#include "devices/pulse/pulse_device_id.h"
#include "devices/pulse/pulse_stream.h"
#include "devices/pulse/thread_priority.h"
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

  // Flow between the server's thread, the delivering thread and the callers.
  std::mutex mu;
  std::condition_variable cv;
  audio::ByteRing ring{kRingBytes};  // server thread writes, delivering thread reads
  bool running = false;
  bool closing = false;
  bool inCallback = false;
  bool workerDone = false;
  std::thread::id workerID;

  // Latency figures for Latency(): the server's, and the captured audio still
  // in the ring behind the frame being delivered.
  std::atomic<int64_t> serverLatencyNs{0};
  std::atomic<int64_t> ringLatencyNs{0};

  // The stream; never locked by the server's thread.
  std::mutex streamMu;
  std::unique_ptr<PulseStream> stream;

  // Server thread: captured bytes, in the server's sizes.
  void onData(std::span<const uint8_t> data) {
    {
      std::lock_guard lk(mu);
      if (!running) return;
      (void)ring.Write(data);
      if (ring.Size() < kFrameBytes) return;
    }
    cv.notify_one();
  }

  void onFailed() {
    {
      std::lock_guard lk(mu);
      running = false;
      ring.Clear();
    }
    cv.notify_all();
  }

  void deliver(std::span<uint8_t> frame) {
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
    if (vol != 1.0) ScaleSamples(frame, vol);
    (*cb)(frame);
  }

  // The delivering thread: cuts the captured stream into 960-sample frames.
  void run() {
    std::array<uint8_t, kFrameBytes> frame{};
    RaiseAudioThreadPriority();
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return closing || (running && ring.Size() >= kFrameBytes); });
      if (closing) break;
      (void)ring.Read(frame);
      ringLatencyNs.store(static_cast<int64_t>(ring.Size() / 2) * 1'000'000'000 / 48000,
                          std::memory_order_relaxed);
      inCallback = true;
      lk.unlock();
      deliver(frame);
      lk.lock();
      inCallback = false;
      cv.notify_all();
    }
    workerDone = true;
    cv.notify_all();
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
  {
    std::lock_guard lk(core->mu);
    in->worker_ = std::thread([core] { core->run(); });
    core->workerID = in->worker_.get_id();
  }
  return in;
}

PulseInput::~PulseInput() { Close(); }

void PulseInput::Close() {
  std::lock_guard closeLock(closeMu_);
  if (closed_ || !core_) return;
  closed_ = true;
  const bool onWorker = std::this_thread::get_id() == worker_.get_id();
  {
    std::lock_guard lk(core_->mu);
    core_->closing = true;
    core_->running = false;
    core_->cv.notify_all();
  }
  // The engine's callbacks never wait for the thread that closes a device, so
  // the delivering thread always ends: it is joined. Only a close from inside
  // the callback cannot join its own thread; that thread ends by itself right
  // after and holds its share of the core.
  if (onWorker) {
    worker_.detach();
  } else {
    worker_.join();
  }
  std::lock_guard lk(core_->streamMu);
  core_->stream.reset();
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
  std::lock_guard lk(core_->mu);
  core_->ring.Clear();
  core_->running = true;
  return {};
}

std::chrono::nanoseconds PulseInput::Latency() const {
  return std::chrono::nanoseconds(core_->serverLatencyNs.load(std::memory_order_relaxed) +
                                  core_->ringLatencyNs.load(std::memory_order_relaxed));
}

Status PulseInput::Stop() {
  {
    std::unique_lock lk(core_->mu);
    core_->running = false;
    core_->ring.Clear();
    // A handshake: a frame being delivered is finished before Stop returns
    // (unless Stop is called from inside it).
    if (std::this_thread::get_id() != core_->workerID) {
      core_->cv.wait(lk, [&] { return !core_->inCallback; });
    }
  }
  std::lock_guard lk(core_->streamMu);
  if (!core_->stream) return Fail("device is closed");
  return core_->stream->SetCorked(true);
}

}  // namespace talvox::devices::pulse

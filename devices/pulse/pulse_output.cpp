#include "devices/pulse/pulse_output.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <shared_mutex>

#include "devices/pulse/device_worker.h"
#include "devices/pulse/pcm_volume.h"
#include "devices/pulse/pulse_device_id.h"
#include "devices/pulse/pulse_stream.h"
#include "engine/audio/level.h"

namespace talvox::devices::pulse {
namespace {

// The engine is asked for 10 ms at a time (the server's period): a received
// frame starts to play at the next 10 ms boundary of the device rather than
// at the next 20 ms one. Shorter blocks would leave the echo canceller too
// little of the reference ahead of the capture when the echo is short.
constexpr uint32_t kFrameSamples = 480;
constexpr std::size_t kFrameBytes = kFrameSamples * 2;

}  // namespace

struct PulseOutput::Core {
  // Settings, read by the producing thread for each frame.
  std::shared_mutex settingsMu;
  std::shared_ptr<const engine::NeedDataCallback> onNeedData;
  double volume = 1.0;

  // The producing thread; the requests are under its lock.
  DeviceWorker worker;
  bool dropPending = false;  // the next pass forgets the partly written frame
  uint64_t requests = 0;     // server requests not yet served

  // The server's latency for Latency(), from its last request for data.
  std::atomic<int64_t> serverLatencyNs{0};

  // The stream; never locked by the server's thread.
  std::mutex streamMu;
  std::unique_ptr<PulseStream> stream;
  uint64_t underflowsAtClose = 0;
  uint64_t heardUnderflowsAtClose = 0;

  // Producing thread only: the frame being handed to the server.
  std::array<uint8_t, kFrameBytes> frame{};
  std::size_t framePos = kFrameBytes;  // bytes of frame already written
  bool frameAudible = false;           // whether the frame is louder than comfort noise

  void onWritable() {
    worker.Post([&] {
      ++requests;
      return true;
    });
  }

  void onFailed() {
    worker.Halt([] {});
  }

  void produce() {
    std::shared_ptr<const engine::NeedDataCallback> cb;
    double vol;
    {
      std::shared_lock lk(settingsMu);
      cb = onNeedData;
      vol = volume;
    }
    std::size_t n = 0;
    if (cb && *cb) n = std::min((*cb)(kFrameSamples, std::span<uint8_t>(frame)), kFrameBytes);
    std::memset(frame.data() + n, 0, kFrameBytes - n);
    if (vol != 1.0) ScaleSamples(frame, vol);
    frameAudible = false;
    for (std::size_t i = 0; i < n / 2; ++i) {
      const int s = audio::SampleAt(frame, i);
      if (s >= PlaybackBufferPolicy::kAudiblePeak || s <= -PlaybackBufferPolicy::kAudiblePeak) {
        frameAudible = true;
        break;
      }
    }
    framePos = 0;
  }

  // Hands the server as many bytes as it asks for, in 480-sample blocks from
  // the engine; a block the server takes only partly is finished next time.
  void fill() {
    for (;;) {
      std::size_t want;
      {
        std::lock_guard lk(streamMu);
        if (!stream) return;
        want = stream->WritableSize() & ~std::size_t{1};
      }
      if (want == 0) return;
      while (want > 0) {
        if (!worker.Running()) return;
        if (framePos == kFrameBytes) produce();
        const std::size_t n = std::min(want, kFrameBytes - framePos);
        {
          std::lock_guard lk(streamMu);
          if (!stream || !stream->Write(std::span<const uint8_t>(frame).subspan(framePos, n), frameAudible)) return;
        }
        framePos += n;
        want -= n;
      }
    }
  }

  DeviceWorker::Steps steps() {
    return {
        .ready = [this] { return requests > 0; },
        .take =
            [this] {
              requests = 0;
              if (dropPending) {
                framePos = kFrameBytes;
                dropPending = false;
              }
            },
        .pass = [this] { fill(); },
    };
  }
};

Result<std::shared_ptr<engine::AudioOutput>> NewPulseOutput(const std::string& deviceID) {
  auto core = std::make_shared<PulseOutput::Core>();
  PulseStream::Hooks hooks;
  PulseOutput::Core* c = core.get();
  hooks.OnWritable = [c] { c->onWritable(); };
  hooks.OnFailed = [c] { c->onFailed(); };
  hooks.OnLatency = [c](int64_t ns) { c->serverLatencyNs.store(ns, std::memory_order_relaxed); };
  auto stream = PulseStream::Open(PulseStream::Direction::kPlayback, parsePulseDeviceID(deviceID),
                                  std::move(hooks));
  if (!stream) return std::unexpected(stream.error());
  core->stream = std::move(*stream);

  std::shared_ptr<PulseOutput> out(new PulseOutput());
  out->core_ = core;
  core->worker.Launch(core, core->steps());
  return out;
}

PulseOutput::~PulseOutput() { Close(); }

void PulseOutput::Close() {
  // The producing thread ends before the stream goes: a close from inside
  // the callback leaves that pass to find the stream gone.
  core_->worker.Close([&] {
    std::lock_guard lk(core_->streamMu);
    if (core_->stream) {
      core_->underflowsAtClose = core_->stream->Underflows();
      core_->heardUnderflowsAtClose = core_->stream->HeardUnderflows();
    }
    core_->stream.reset();
  });
}

void PulseOutput::SetOnNeedData(engine::NeedDataCallback onNeedData) {
  auto cb = std::make_shared<const engine::NeedDataCallback>(std::move(onNeedData));
  std::unique_lock lk(core_->settingsMu);
  core_->onNeedData = std::move(cb);
}

void PulseOutput::SetVolume(double volume) {
  if (!IsUsableVolume(volume)) return;
  std::unique_lock lk(core_->settingsMu);
  core_->volume = ClampVolume(volume);
}

Status PulseOutput::Start() {
  {
    std::lock_guard lk(core_->streamMu);
    if (!core_->stream) return Fail("device is closed");
    if (auto st = core_->stream->SetCorked(false); !st) return st;
  }
  // The server may have asked already while corked.
  core_->worker.Start([&] { ++core_->requests; });
  return {};
}

std::chrono::nanoseconds PulseOutput::Latency() const {
  // A frame is handed over whole when the server asks: nothing of ours waits
  // in front of it beyond what the server already holds.
  return std::chrono::nanoseconds(core_->serverLatencyNs.load(std::memory_order_relaxed));
}

uint64_t PulseOutput::Underflows() const {
  std::lock_guard lk(core_->streamMu);
  return core_->stream ? core_->stream->Underflows() : core_->underflowsAtClose;
}

uint64_t PulseOutput::HeardUnderflows() const {
  std::lock_guard lk(core_->streamMu);
  return core_->stream ? core_->stream->HeardUnderflows() : core_->heardUnderflowsAtClose;
}

Status PulseOutput::Stop() {
  // A handshake: a fill pass under way ends (it checks Running() between
  // frames) before Stop returns, unless Stop is called from inside it.
  core_->worker.Stop([&] { core_->dropPending = true; });
  std::lock_guard lk(core_->streamMu);
  if (!core_->stream) return Fail("device is closed");
  auto st = core_->stream->SetCorked(true);
  core_->stream->Flush();
  return st;
}

}  // namespace talvox::devices::pulse

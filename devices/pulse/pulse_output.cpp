#include "devices/pulse/pulse_output.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <shared_mutex>

#include "devices/pulse/pcm_volume.h"
#include "devices/pulse/pulse_device_id.h"
#include "devices/pulse/pulse_stream.h"
#include "devices/pulse/thread_priority.h"

namespace talvox::devices::pulse {
namespace {

constexpr uint32_t kFrameSamples = 960;
constexpr std::size_t kFrameBytes = kFrameSamples * 2;

}  // namespace

struct PulseOutput::Core {
  // Settings, read by the producing thread for each frame.
  std::shared_mutex settingsMu;
  std::shared_ptr<const engine::NeedDataCallback> onNeedData;
  double volume = 1.0;

  // Flow between the server's thread, the producing thread and the callers.
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  bool closing = false;
  bool inCallback = false;
  bool workerDone = false;
  bool dropPending = false;  // the next pass forgets the partly written frame
  uint64_t requests = 0;     // server requests not yet served
  std::thread::id workerID;
  std::atomic<bool> runningFlag{false};  // lets a fill pass end early on Stop

  // The server's latency for Latency(), from its last request for data.
  std::atomic<int64_t> serverLatencyNs{0};

  // The stream; never locked by the server's thread.
  std::mutex streamMu;
  std::unique_ptr<PulseStream> stream;
  uint64_t underflowsAtClose = 0;

  // Producing thread only: the frame being handed to the server.
  std::array<uint8_t, kFrameBytes> frame{};
  std::size_t framePos = kFrameBytes;  // bytes of frame already written

  void onWritable() {
    {
      std::lock_guard lk(mu);
      ++requests;
    }
    cv.notify_one();
  }

  void onFailed() {
    {
      std::lock_guard lk(mu);
      running = false;
      runningFlag.store(false);
    }
    cv.notify_all();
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
    framePos = 0;
  }

  // Hands the server as many bytes as it asks for, in 960-sample frames from
  // the engine; a frame the server takes only partly is finished next time.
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
        if (!runningFlag.load()) return;
        if (framePos == kFrameBytes) produce();
        const std::size_t n = std::min(want, kFrameBytes - framePos);
        {
          std::lock_guard lk(streamMu);
          if (!stream || !stream->Write(std::span<const uint8_t>(frame).subspan(framePos, n))) return;
        }
        framePos += n;
        want -= n;
      }
    }
  }

  void run() {
    RaiseAudioThreadPriority();
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return closing || (running && requests > 0); });
      if (closing) break;
      requests = 0;
      if (dropPending) {
        framePos = kFrameBytes;
        dropPending = false;
      }
      inCallback = true;
      lk.unlock();
      fill();
      lk.lock();
      inCallback = false;
      cv.notify_all();
    }
    workerDone = true;
    cv.notify_all();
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
  {
    std::lock_guard lk(core->mu);
    out->worker_ = std::thread([core] { core->run(); });
    core->workerID = out->worker_.get_id();
  }
  return out;
}

PulseOutput::~PulseOutput() { Close(); }

void PulseOutput::Close() {
  std::lock_guard closeLock(closeMu_);
  if (closed_ || !core_) return;
  closed_ = true;
  const bool onWorker = std::this_thread::get_id() == worker_.get_id();
  {
    std::lock_guard lk(core_->mu);
    core_->closing = true;
    core_->running = false;
    core_->runningFlag.store(false);
    core_->cv.notify_all();
  }
  // The engine's callbacks never wait for the thread that closes a device, so
  // the producing thread always ends: it is joined. Only a close from inside
  // the callback cannot join its own thread; that thread ends by itself right
  // after, holds its share of the core and finds the stream gone.
  if (onWorker) {
    worker_.detach();
  } else {
    worker_.join();
  }
  std::lock_guard lk(core_->streamMu);
  if (core_->stream) core_->underflowsAtClose = core_->stream->Underflows();
  core_->stream.reset();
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
  {
    std::lock_guard lk(core_->mu);
    core_->running = true;
    core_->runningFlag.store(true);
    ++core_->requests;  // the server may have asked already while corked
  }
  core_->cv.notify_all();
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

Status PulseOutput::Stop() {
  {
    std::unique_lock lk(core_->mu);
    core_->running = false;
    core_->runningFlag.store(false);
    core_->dropPending = true;
    // A handshake: a fill pass under way ends (it checks runningFlag between
    // frames) before Stop returns, unless Stop is called from inside it.
    if (std::this_thread::get_id() != core_->workerID) {
      core_->cv.wait(lk, [&] { return !core_->inCallback; });
    }
  }
  std::lock_guard lk(core_->streamMu);
  if (!core_->stream) return Fail("device is closed");
  auto st = core_->stream->SetCorked(true);
  core_->stream->Flush();
  return st;
}

}  // namespace talvox::devices::pulse

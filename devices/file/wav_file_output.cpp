#include "devices/file/wav_file_output.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <span>

namespace talvox::devices::file {
namespace {

constexpr int kRate = 48000;
constexpr uint32_t kFrameSamples = 960;
// The header's lengths are rewritten this often (in frames of 20 ms: once a
// second), so a process killed while recording leaves a playable file that
// lacks at most the last second.
constexpr uint32_t kFramesPerHeaderUpdate = 50;

}  // namespace

struct WavFileOutput::Core {
  explicit Core(SNDFILE* f) : file(f) {}
  ~Core() { CloseFile(); }

  std::shared_mutex mu;  // guards onNeedData, volume
  engine::NeedDataCallback onNeedData;
  double volume = 1.0;

  std::mutex fileMu;  // guards file, framesSinceHeader
  SNDFILE* file = nullptr;
  uint32_t framesSinceHeader = 0;

  void CloseFile() {
    std::lock_guard lock(fileMu);
    if (file) sf_close(file);
    file = nullptr;
  }

  // Worker thread: one frame.
  void Step() {
    std::array<uint8_t, kFrameSamples * 2> out{};
    std::array<int16_t, kFrameSamples> samples{};
    engine::NeedDataCallback cb;
    double vol;
    {
      std::shared_lock lock(mu);
      cb = onNeedData;
      vol = volume;
    }
    size_t written = 0;
    if (cb) written = std::min(cb(kFrameSamples, std::span<uint8_t>(out.data(), out.size())), out.size());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(written & ~size_t{1}), out.end(), uint8_t{0});
    for (size_t i = 0; i < kFrameSamples; ++i) {
      auto s = static_cast<int16_t>(static_cast<uint16_t>(out[2 * i] | (out[2 * i + 1] << 8)));
      if (vol != 1.0) s = static_cast<int16_t>(std::trunc(static_cast<double>(s) * vol));
      samples[i] = s;
    }
    std::lock_guard lock(fileMu);
    if (!file) return;  // a discarding device, or closed from inside the callback
    sf_write_short(file, samples.data(), kFrameSamples);
    if (++framesSinceHeader >= kFramesPerHeaderUpdate) {
      framesSinceHeader = 0;
      sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    }
  }
};

WavFileOutput::WavFileOutput(SNDFILE* file) : core_(std::make_shared<Core>(file)) {}

Result<std::shared_ptr<WavFileOutput>> WavFileOutput::Create(const std::string& path) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return Fail("writing " + path + ": " + sf_strerror(nullptr));
  return std::shared_ptr<WavFileOutput>(new WavFileOutput(f));
}

std::shared_ptr<WavFileOutput> WavFileOutput::Discard() {
  return std::shared_ptr<WavFileOutput>(new WavFileOutput(nullptr));
}

WavFileOutput::~WavFileOutput() { Close(); }

void WavFileOutput::Close() {
  {
    // A Start after this fails; one before it has started the worker, which
    // is stopped here.
    std::lock_guard lock(runMu_);
    if (closed_) return;
    closed_ = true;
  }
  // Waits for a step under way, except from inside the callback: that step
  // then finds the file complete and writes nothing more.
  worker_.Stop();
  core_->CloseFile();
}

void WavFileOutput::SetOnNeedData(engine::NeedDataCallback onNeedData) {
  std::unique_lock lock(core_->mu);
  core_->onNeedData = std::move(onNeedData);
}

void WavFileOutput::SetVolume(double volume) {
  std::unique_lock lock(core_->mu);
  core_->volume = std::clamp(volume, 0.0, 1.0);
}

Status WavFileOutput::Start() {
  std::lock_guard lock(runMu_);
  if (closed_) return Fail("device is closed");
  worker_.Start([core = core_] { core->Step(); });
  return {};
}

Status WavFileOutput::Stop() {
  worker_.Stop();
  return {};
}

}  // namespace talvox::devices::file

#include "devices/file/wav_file_output.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>

namespace talvox::devices::file {
namespace {

constexpr int kRate = 48000;
constexpr uint32_t kFrameSamples = 960;
// The header's lengths are rewritten this often (in frames of 20 ms: once a
// second), so a process killed while recording leaves a playable file that
// lacks at most the last second.
constexpr uint32_t kFramesPerHeaderUpdate = 50;

}  // namespace

WavFileOutput::WavFileOutput(SNDFILE* file) : file_(file) {}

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
  (void)Stop();
  std::lock_guard lock(runMu_);
  if (file_) {
    sf_close(file_);
    file_ = nullptr;
  }
}

void WavFileOutput::SetOnNeedData(engine::NeedDataCallback onNeedData) {
  std::unique_lock lock(mu_);
  onNeedData_ = std::move(onNeedData);
}

void WavFileOutput::SetVolume(double volume) {
  std::unique_lock lock(mu_);
  volume_ = std::clamp(volume, 0.0, 1.0);
}

Status WavFileOutput::Start() {
  SNDFILE* file;
  {
    std::lock_guard lock(runMu_);
    file = file_;
  }
  worker_.Start([this, file] { Step(file); });
  return {};
}

Status WavFileOutput::Stop() {
  worker_.Stop();
  return {};
}

void WavFileOutput::Step(SNDFILE* file) {
  std::array<uint8_t, kFrameSamples * 2>& out = out_;
  std::array<int16_t, kFrameSamples>& samples = samples_;
  {
    engine::NeedDataCallback cb;
    double volume;
    {
      std::shared_lock lock(mu_);
      cb = onNeedData_;
      volume = volume_;
    }
    size_t written = 0;
    if (cb) written = std::min(cb(kFrameSamples, std::span<uint8_t>(out.data(), out.size())), out.size());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(written & ~size_t{1}), out.end(), uint8_t{0});
    for (size_t i = 0; i < kFrameSamples; ++i) {
      auto s = static_cast<int16_t>(static_cast<uint16_t>(out[2 * i] | (out[2 * i + 1] << 8)));
      if (volume != 1.0) s = static_cast<int16_t>(std::trunc(static_cast<double>(s) * volume));
      samples[i] = s;
    }
    if (file) {
      sf_write_short(file, samples.data(), kFrameSamples);
      if (++framesSinceHeader_ >= kFramesPerHeaderUpdate) {
        framesSinceHeader_ = 0;
        sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
      }
    }
  }
}

}  // namespace talvox::devices::file

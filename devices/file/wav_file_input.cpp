/*
 * Decodes sound files into 48 kHz mono 16-bit samples and plays them into the engine as a capture
 * device. ReadSoundFile averages the channels per frame, refuses very long files and resamples
 * other rates linearly. Each WavFileInput holds its samples read-only; its PacedWorker calls Step
 * every 20 ms, which fills a frame from the read position, copies the hook, mute flag and volume
 * under a shared lock, scales and hands the frame over.
 */
#include "devices/file/wav_file_input.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

namespace talvox::devices::file {
namespace {

constexpr int kRate = 48000;
constexpr size_t kFrameSamples = 960;

int16_t ToSample(double v) {
  // Scaling by 32768 and clamping maps 1.0 to 32767 and -1.0 to -32768; lrint then rounds to
  // nearest, so 0.5 gives 16384.
  const double s = std::clamp(v * 32768.0, -32768.0, 32767.0);
  return static_cast<int16_t>(std::lrint(s));
}

}  // namespace

Result<std::vector<int16_t>> ReadSoundFile(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return Fail("reading " + path + ": " + sf_strerror(nullptr));
  if (info.channels <= 0 || info.samplerate <= 0) {
    sf_close(f);
    return Fail("reading " + path + ": no audio in the file");
  }
  // The cap is 48000 × 3600 = 172,800,000 frames, compared before the buffers are sized from
  // info.frames.
  if (info.frames > static_cast<sf_count_t>(kRate) * 3600) {
    sf_close(f);
    return Fail("reading " + path + ": longer than an hour");
  }
  std::vector<double> mono;
  mono.reserve(static_cast<size_t>(info.frames));
  std::vector<double> block(4096 * static_cast<size_t>(info.channels));
  for (;;) {
    const sf_count_t got = sf_readf_double(f, block.data(), 4096);
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; ++i) {
      double sum = 0;
      // Channels are averaged: a stereo frame of 8000 and 4000 becomes 6000.
      for (int c = 0; c < info.channels; ++c) sum += block[static_cast<size_t>(i * info.channels + c)];
      mono.push_back(sum / info.channels);
    }
  }
  // The loop ends on 0 both at the end of the file and on a read error; sf_error tells them apart.
  const int err = sf_error(f);
  sf_close(f);
  if (err != SF_ERR_NO_ERROR) return Fail("reading " + path + ": " + sf_error_number(err));

  std::vector<int16_t> out;
  if (info.samplerate == kRate) {
    out.reserve(mono.size());
    for (double v : mono) out.push_back(ToSample(v));
    return out;
  }
  // Linear interpolation to 48 kHz.
  const double step = static_cast<double>(info.samplerate) / kRate;
  // The last position never passes the last input sample: 2400 samples at 24 kHz give step 0.5 and
  // floor(2399 / 0.5) + 1 = 4799 samples.
  const size_t n = mono.empty() ? 0 : static_cast<size_t>(std::floor((mono.size() - 1) / step)) + 1;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const double pos = i * step;
    const size_t k = static_cast<size_t>(pos);
    const double frac = pos - k;
    const double a = mono[k];
    // At the last input sample there is nothing to interpolate towards, so it is held.
    const double b = k + 1 < mono.size() ? mono[k + 1] : a;
    out.push_back(ToSample(a + (b - a) * frac));
  }
  return out;
}

WavFileInput::WavFileInput(std::vector<int16_t> samples, bool loop) : samples_(std::move(samples)), loop_(loop) {}

Result<std::shared_ptr<WavFileInput>> WavFileInput::Open(const std::string& path, bool loop) {
  auto samples = ReadSoundFile(path);
  if (!samples) return std::unexpected(samples.error());
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<WavFileInput>(new WavFileInput(std::move(*samples), loop));
}

std::shared_ptr<WavFileInput> WavFileInput::Silence() {
  return std::shared_ptr<WavFileInput>(new WavFileInput({}, false));
}

WavFileInput::~WavFileInput() { Close(); }

void WavFileInput::Close() { (void)Stop(); }

void WavFileInput::SetMuted(bool muted) {
  std::unique_lock lock(mu_);
  muted_ = muted;
}

void WavFileInput::SetOnFrame(engine::FrameCallback onFrame) {
  std::unique_lock lock(mu_);
  onFrame_ = std::move(onFrame);
}

void WavFileInput::SetVolume(double volume) {
  std::unique_lock lock(mu_);
  volume_ = std::clamp(volume, 0.0, 1.0);
}

Status WavFileInput::Start() {
  worker_.Start([this] { Step(); });
  return {};
}

Status WavFileInput::Stop() {
  worker_.Stop();
  return {};
}

void WavFileInput::Step() {
  // The frame buffer is reused from step to step and only the worker thread touches it.
  std::array<uint8_t, kFrameSamples * 2>& frame = frame_;
  {
    // Next frame of the file, or silence once it has run out.
    for (size_t i = 0; i < kFrameSamples; ++i) {
      int16_t s = 0;
      if (!samples_.empty()) {
        // With looping, the position wraps to the start; without it, the position stays at the end
        // and silence follows. A device with no samples always gives silence.
        if (position_ >= samples_.size() && loop_) position_ = 0;
        if (position_ < samples_.size()) s = samples_[position_++];
      }
      const auto u = static_cast<uint16_t>(s);
      frame[2 * i] = static_cast<uint8_t>(u & 0xff);
      frame[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
    engine::FrameCallback cb;
    bool muted;
    double volume;
    {
      // The values are copied so the callback runs without mu_ held; a callback calling a setter
      // would otherwise wait on the lock its own thread holds.
      std::shared_lock lock(mu_);
      cb = onFrame_;
      muted = muted_;
      volume = volume_;
    }
    // A muted step still advances the position, so the file goes on playing while muted; only the
    // frame is dropped.
    if (!muted && cb) {
      if (volume != 1.0) {
        for (size_t i = 0; i < kFrameSamples; ++i) {
          const auto s = static_cast<int16_t>(static_cast<uint16_t>(frame[2 * i] | (frame[2 * i + 1] << 8)));
          // Truncation goes toward zero: 3 × 0.5 gives 1 and -3 × 0.5 gives -1.
          const auto v = static_cast<int16_t>(std::trunc(static_cast<double>(s) * volume));
          const auto u = static_cast<uint16_t>(v);
          frame[2 * i] = static_cast<uint8_t>(u & 0xff);
          frame[2 * i + 1] = static_cast<uint8_t>(u >> 8);
        }
      }
      cb(std::span<uint8_t>(frame.data(), frame.size()));
    }
  }
}

}  // namespace talvox::devices::file

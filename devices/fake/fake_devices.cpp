/*
 * Fake audio input and output devices that tick on their own threads instead of touching hardware,
 * plus a holder that builds and tracks them. FakeInput's thread wakes once per period, zero-fills
 * a frame, lets the configured source write into it, packs it as little-endian 16-bit bytes,
 * applies mute and volume and passes it to the frame callback. FakeOutput's thread calls Pull once
 * per period: the need-data callback fills a buffer, any unfilled tail is zeroed, the volume is
 * applied and the samples are appended to a played record. FakeDevices hands out factories that
 * read its config under its lock and keep each device they create, so tests can inspect it or wait
 * on it. Start and Stop in both devices share one pattern: runMu_ guards the stopping flag and the
 * thread handle, and Stop joins the thread outside that lock.
 */
#include "devices/fake/fake_devices.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace talvox::devices::fake {
namespace {

// Truncates toward zero, so at volume 0.5 a sample of -3 becomes -1 (from -1.5), not -2. The
// setters clamp volume to [0, 1], so the result never grows past the input.
int16_t Scale(int16_t s, double volume) {
  return static_cast<int16_t>(std::trunc(static_cast<double>(s) * volume));
}

double Clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

}  // namespace

// ---- FakeInput ----

FakeInput::FakeInput(std::string deviceID, std::chrono::microseconds period, FrameSource source)
    : deviceID_(std::move(deviceID)), period_(period), source_(std::move(source)) {}

FakeInput::~FakeInput() { Stop(); }

void FakeInput::Close() {
  Stop();
  closed_ = true;
}

void FakeInput::SetMuted(bool muted) {
  std::lock_guard lk(mu_);
  muted_ = muted;
}

void FakeInput::SetOnFrame(engine::FrameCallback onFrame) {
  std::lock_guard lk(mu_);
  onFrame_ = std::move(onFrame);
}

void FakeInput::SetVolume(double volume) {
  std::lock_guard lk(mu_);
  volume_ = Clamp01(volume);
}

bool FakeInput::Muted() const {
  std::lock_guard lk(mu_);
  return muted_;
}

double FakeInput::Volume() const {
  std::lock_guard lk(mu_);
  return volume_;
}

// A second Start while the thread runs changes nothing and succeeds. A period of zero or less
// starts no thread, so frames arrive only through direct Deliver calls.
Status FakeInput::Start() {
  if (failStart_) return Fail("fake input refuses to start");
  std::lock_guard lk(runMu_);
  if (thread_.joinable()) return {};
  started_ = true;
  stopping_ = false;
  if (period_.count() > 0) thread_ = std::thread([this] { run(); });
  return {};
}

// The thread is moved out under runMu_ but joined after the lock is released, because run() takes
// runMu_ on every tick and would block the join. Calling Stop again is harmless, which the
// destructor relies on.
Status FakeInput::Stop() {
  std::thread t;
  {
    std::lock_guard lk(runMu_);
    stopping_ = true;
    t = std::move(thread_);
  }
  runCv_.notify_all();
  if (t.joinable()) t.join();
  started_ = false;
  return {};
}

// The callback and settings are copied under mu_ and the callback runs without the lock, so it may
// call the setters without deadlocking. Volume is applied in place on the caller's buffer, and
// delivered_ counts only frames that reached a callback.
void FakeInput::DeliverBytes(std::span<uint8_t> bytes) {
  engine::FrameCallback cb;
  bool muted;
  double volume;
  {
    std::lock_guard lk(mu_);
    cb = onFrame_;
    muted = muted_;
    volume = volume_;
  }
  if (muted || !cb) return;
  if (volume != 1.0) {
    // An odd trailing byte is left unscaled. For example, bytes 0x00,0x80 read as -32768; at
    // volume 0.5 they become -16384 and are written back as 0x00,0xC0.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      int16_t s = static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8));
      s = Scale(s, volume);
      bytes[i] = static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xff);
      bytes[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
    }
  }
  delivered_++;
  cb(bytes);
}

void FakeInput::Deliver(std::span<const int16_t> samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto u = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<uint8_t>(u & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
  DeliverBytes(bytes);
}

void FakeInput::run() {
  std::vector<int16_t> samples(kFakeFrameSamples);
  uint64_t index = 0;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lk(runMu_);
      // The predicate makes wait_until return true only once stopping_ is set, so Stop ends the
      // loop at once; otherwise the wait times out at next.
      if (runCv_.wait_until(lk, next, [this] { return stopping_; })) return;
    }
    // next advances from the last deadline, not from now, so the pacing does not drift; after a
    // late tick the next waits return at once until the schedule catches up.
    next += period_;
    // A source that writes nothing leaves a frame of silence.
    std::fill(samples.begin(), samples.end(), 0);
    if (source_) source_(index, samples);
    ++index;
    Deliver(samples);
  }
}

// ---- FakeOutput ----

FakeOutput::FakeOutput(std::string deviceID, std::chrono::microseconds period)
    : deviceID_(std::move(deviceID)), period_(period) {}

FakeOutput::~FakeOutput() { Stop(); }

void FakeOutput::Close() {
  Stop();
  closed_ = true;
}

void FakeOutput::SetOnNeedData(engine::NeedDataCallback onNeedData) {
  std::lock_guard lk(mu_);
  onNeedData_ = std::move(onNeedData);
}

void FakeOutput::SetVolume(double volume) {
  std::lock_guard lk(mu_);
  volume_ = Clamp01(volume);
}

double FakeOutput::Volume() const {
  std::lock_guard lk(mu_);
  return volume_;
}

Status FakeOutput::Start() {
  if (failStart_) return Fail("fake output refuses to start");
  std::lock_guard lk(runMu_);
  if (thread_.joinable()) return {};
  started_ = true;
  stopping_ = false;
  if (period_.count() > 0) thread_ = std::thread([this] { run(); });
  return {};
}

Status FakeOutput::Stop() {
  std::thread t;
  {
    std::lock_guard lk(runMu_);
    stopping_ = true;
    t = std::move(thread_);
  }
  runCv_.notify_all();
  if (t.joinable()) t.join();
  started_ = false;
  return {};
}

std::vector<uint8_t> FakeOutput::Pull(uint32_t frameCount) {
  engine::NeedDataCallback cb;
  double volume;
  {
    std::lock_guard lk(mu_);
    cb = onNeedData_;
    volume = volume_;
  }
  // Each frame takes two bytes. The callback's count is capped at the buffer size and the rest is
  // zeroed: with frameCount 480 and a return of 100, bytes 100 to 959 stay zero.
  std::vector<uint8_t> out(static_cast<size_t>(frameCount) * 2, 0);
  if (cb) {
    size_t n = cb(frameCount, out);
    n = std::min(n, out.size());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0);
  }
  std::vector<int16_t> samples(frameCount);
  for (size_t i = 0; i < samples.size(); ++i) {
    int16_t s = static_cast<int16_t>(out[2 * i] | (out[2 * i + 1] << 8));
    if (volume != 1.0) s = Scale(s, volume);
    samples[i] = s;
    out[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xff);
    out[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
  }
  {
    std::lock_guard lk(playedMu_);
    played_.insert(played_.end(), samples.begin(), samples.end());
  }
  return out;
}

std::vector<int16_t> FakeOutput::Played() const {
  std::lock_guard lk(playedMu_);
  return played_;
}

size_t FakeOutput::PlayedSamples() const {
  std::lock_guard lk(playedMu_);
  return played_.size();
}

// A value of from past the end gives an empty vector, not an error.
std::vector<int16_t> FakeOutput::PlayedSince(size_t from) const {
  std::lock_guard lk(playedMu_);
  return std::vector<int16_t>(played_.begin() + static_cast<std::ptrdiff_t>(std::min(from, played_.size())),
                              played_.end());
}

void FakeOutput::run() {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lk(runMu_);
      if (runCv_.wait_until(lk, next, [this] { return stopping_; })) return;
    }
    next += period_;
    Pull(kFakeFrameSamples);
  }
}

// ---- FakeDevices ----

FakeDevices::FakeDevices() = default;
FakeDevices::FakeDevices(Config config) : config_(std::move(config)) {}

void FakeDevices::SetConfig(Config config) {
  std::lock_guard lk(mu_);
  config_ = std::move(config);
}

FakeDevices::Config FakeDevices::GetConfig() const {
  std::lock_guard lk(mu_);
  return config_;
}

engine::AudioInputFactory FakeDevices::InputFactory() {
  // The lambda captures this, so FakeDevices must outlive the factory. The config is read at open
  // time, so SetConfig affects only devices opened later.
  return [this](const std::string& id) -> Result<std::shared_ptr<engine::AudioInput>> {
    std::lock_guard lk(mu_);
    if (config_.failOpenInput) return Fail("fake input cannot be opened");
    auto in = std::make_shared<FakeInput>(id, config_.inputPeriod, config_.source);
    in->FailStart(config_.failStartInput);
    inputs_.push_back(in);
    return in;
  };
}

engine::AudioOutputFactory FakeDevices::OutputFactory() {
  return [this](const std::string& id) -> Result<std::shared_ptr<engine::AudioOutput>> {
    std::lock_guard lk(mu_);
    if (config_.failOpenOutput) return Fail("fake output cannot be opened");
    auto out = std::make_shared<FakeOutput>(id, config_.outputPeriod);
    out->FailStart(config_.failStartOutput);
    outputs_.push_back(out);
    return out;
  };
}

std::vector<std::shared_ptr<FakeInput>> FakeDevices::Inputs() const {
  std::lock_guard lk(mu_);
  return inputs_;
}

std::vector<std::shared_ptr<FakeOutput>> FakeDevices::Outputs() const {
  std::lock_guard lk(mu_);
  return outputs_;
}

std::shared_ptr<FakeInput> FakeDevices::LastInput() const {
  std::lock_guard lk(mu_);
  return inputs_.empty() ? nullptr : inputs_.back();
}

std::shared_ptr<FakeOutput> FakeDevices::LastOutput() const {
  std::lock_guard lk(mu_);
  return outputs_.empty() ? nullptr : outputs_.back();
}

// Counts tracked devices whose Close has not been called. Destruction alone does not set closed_.
int FakeDevices::OpenCount() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& i : inputs_) n += i->Closed() ? 0 : 1;
  for (const auto& o : outputs_) n += o->Closed() ? 0 : 1;
  return n;
}

bool FakeDevices::WaitForInputFrames(uint64_t frames, std::chrono::milliseconds timeout) const {
  return testing::WaitUntil(
      [&] {
        // The newest input is looked up on every poll, so an input opened while waiting is the one
        // that gets checked.
        auto in = LastInput();
        return in && in->FramesDelivered() >= frames;
      },
      timeout);
}

}  // namespace talvox::devices::fake

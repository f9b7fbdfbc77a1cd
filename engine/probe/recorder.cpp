#include "engine/probe/recorder.h"

#include <atomic>
#include <mutex>

#include "engine/probe/writer.h"

namespace talvox::probe {

// The writer pointer is published once (by New, or by the first SetMode to a
// non-off mode) and never changes afterwards; recording calls read it with an
// acquire load and need no lock. `createMu` serialises SetMode's creation and
// Close, which run on control threads, never on audio threads.
struct Recorder::Impl {
  Options opts;
  std::atomic<int32_t> mode{ModeOff};
  std::atomic<Writer*> w{nullptr};
  std::mutex createMu;
  std::unique_ptr<Writer> owned;  // guarded by createMu
  bool closed = false;            // guarded by createMu

  // Null when recording is off or there is no writer.
  Writer* active() const noexcept {
    if (mode.load(std::memory_order_acquire) == ModeOff) return nullptr;
    return w.load(std::memory_order_acquire);
  }
};

namespace {
const Options kZeroOptions{};
}

Recorder::Recorder() noexcept = default;
Recorder::Recorder(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Recorder::Recorder(Recorder&&) noexcept = default;
Recorder& Recorder::operator=(Recorder&& other) noexcept {
  if (this != &other) {
    (void)Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Recorder::~Recorder() { (void)Close(); }

Result<Recorder> Recorder::New(const Options& opts) {
  probe::Mode m = opts.InitialMode;
  if (opts.Enabled && m == ModeOff) m = ModeFullTrace;
  if (m == ModeFullTrace && (opts.SendLogPath.empty() || opts.RecvLogPath.empty())) m = ModeStats;

  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  impl->opts.InitialMode = m;
  impl->mode.store(m);
  if (m != ModeOff) {
    auto w = Writer::newWriter(TracePaths{opts.SendLogPath, opts.RecvLogPath, opts.PlayedLogPath,
                                          opts.EchoLogPath, opts.VADLogPath, opts.DCPingLogPath});
    if (!w) return std::unexpected(w.error());
    (*w)->setMode(m);
    (*w)->start();
    impl->owned = std::move(*w);
    impl->w.store(impl->owned.get(), std::memory_order_release);
  }
  return Recorder(std::move(impl));
}

const Options& Recorder::Opts() const noexcept { return impl_ ? impl_->opts : kZeroOptions; }

probe::Mode Recorder::Mode() const noexcept {
  if (!impl_) return ModeOff;
  return static_cast<probe::Mode>(impl_->mode.load(std::memory_order_acquire));
}

void Recorder::SetMode(probe::Mode m) {
  if (!impl_) return;
  impl_->mode.store(m, std::memory_order_release);
  std::lock_guard lk(impl_->createMu);
  if (!impl_->owned && m != ModeOff && !impl_->closed) {
    // A recorder built with the probe off: start a statistics-only writer
    // that keeps every kind of row (the live view shows playback and echo
    // figures too).
    auto w = Writer::newHistoryWriter();
    w->setMode(m);
    w->start();
    impl_->owned = std::move(w);
    impl_->w.store(impl_->owned.get(), std::memory_order_release);
    return;
  }
  if (impl_->owned) impl_->owned->setMode(m);
}

bool Recorder::Enabled() const noexcept { return Mode() != ModeOff; }

uint64_t Recorder::EchoEvery() const noexcept { return Enabled() ? impl_->opts.EchoEvery : 0; }

int64_t Recorder::DCPingHz() const noexcept { return Enabled() ? impl_->opts.DCPingHz : 0; }

void Recorder::RecordSend(const SendRow& row) noexcept {
  if (!impl_) return;
  if (Writer* w = impl_->active()) w->enqueueSend(row);
}

void Recorder::RecordRecv(RecvRow row) noexcept {
  if (!impl_) return;
  if (Writer* w = impl_->active()) w->enqueueRecv(std::move(row));
}

void Recorder::RecordPlayed(const PlayedRow& row) noexcept {
  if (!impl_) return;
  if (Writer* w = impl_->active()) w->enqueuePlayed(row);
}

void Recorder::RecordEcho(EchoRow row) noexcept {
  if (!impl_) return;
  if (Writer* w = impl_->active()) w->enqueueEcho(std::move(row));
}

void Recorder::RecordVAD(const VADRow& row) noexcept {
  if (!impl_) return;
  if (Writer* w = impl_->active()) w->enqueueVAD(row);
}

void Recorder::RecordDCPing(const DCPingRow& row) noexcept {
  if (!impl_) return;
  if (Writer* w = impl_->active()) w->enqueueDCPing(row);
}

Analysis Recorder::LatencyStats() const {
  if (!impl_) return Analysis{};
  Writer* w = impl_->w.load(std::memory_order_acquire);
  if (!w) return Analysis{};
  return w->snapshotStats();
}

Status Recorder::Close() {
  if (!impl_) return {};
  Writer* w;
  {
    std::lock_guard lk(impl_->createMu);
    if (impl_->closed) return {};
    impl_->closed = true;
    w = impl_->owned.get();
  }
  if (!w) return {};
  return w->close();
}

}  // namespace talvox::probe
